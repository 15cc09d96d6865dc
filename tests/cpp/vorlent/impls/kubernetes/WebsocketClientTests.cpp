/*
 * WebsocketClientTests.cpp
 *
 * The websocket client against websocket servers over plain TCP and TLS, and the pod exec and
 * attach exchanges of the Kubernetes client built on it.
 */

#include <chrono>
#include <memory>
#include <thread>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <core/json/JsonRpc.hpp>
#include <vorlent/impls/kubernetes/KubernetesApi.hpp>
#include <vorlent/impls/kubernetes/WebsocketClient.hpp>

#include "core/StderrCapture.hpp"
#include "vorlent/impls/kubernetes/KubernetesTestServers.hpp"

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

using core::Error;
using tests::WebsocketBehaviour;
using tests::WebsocketSession;
using tests::WebsocketTestServer;
using tests::runToCompletion;
using tests::runToCompletionOnThreads;

const char* const kToken = "ws-t0ken-never-logged";

// What the four handlers of one websocket exchange saw.
struct WebsocketOutcome
{
   int opens = 0;
   int messages = 0;
   int closes = 0;
   std::vector<Error> errors;
};

std::string plainUrl(unsigned short port, const std::string& resource = "/stream?x=1")
{
   return "http://127.0.0.1:" + std::to_string(port) + resource;
}

std::string tlsUrl(unsigned short port, const std::string& resource = "/stream?x=1")
{
   return "https://localhost:" + std::to_string(port) + resource;
}

class WebsocketClientTest : public ::testing::Test
{
protected:
   // Runs one exchange; the message handler gets the client to act on.
   template <bool ssl>
   boost::shared_ptr<WebsocketClient<ssl> > run(
      const std::string& url,
      WebsocketOutcome* outcome,
      std::function<void(IWebsocketClient&)> onMessage = std::function<void(IWebsocketClient&)>(),
      std::vector<core::http::Header> headers = {{"Authorization", "Bearer token"}},
      std::function<void(IWebsocketClient&)> onClose = std::function<void(IWebsocketClient&)>())
   {
      boost::shared_ptr<WebsocketClient<ssl> > client =
         boost::make_shared<WebsocketClient<ssl> >(ioContext, url, headers);
      IWebsocketClient* raw = client.get();
      client->execute([outcome]() { ++outcome->opens; },
                      [outcome, raw, onMessage](const std::string&) {
                         ++outcome->messages;
                         if (onMessage)
                            onMessage(*raw);
                      },
                      [outcome, raw, onClose]() {
                         ++outcome->closes;
                         if (onClose)
                            onClose(*raw);
                      },
                      [outcome](const Error& error) { outcome->errors.push_back(error); });
      EXPECT_TRUE(runToCompletion(ioContext));
      return client;
   }

   boost::asio::io_context ioContext;
};

TEST_F(WebsocketClientTest, WritesOneBinaryMessageAndCloses)
{
   WebsocketTestServer<false> server;
   WebsocketOutcome outcome;
   auto client = run<false>(plainUrl(server.port()), &outcome, [](IWebsocketClient& c) {
      EXPECT_FALSE(c.write(std::string("\0hello", 6)));
      c.close();
   });

   EXPECT_EQ(1, outcome.opens);
   EXPECT_EQ(1, outcome.messages);
   EXPECT_EQ(1, outcome.closes);
   EXPECT_TRUE(outcome.errors.empty());
   EXPECT_FALSE(client->holdsHandlers());

   std::vector<WebsocketSession> sessions = server.sessions();
   ASSERT_EQ(1u, sessions.size());
   EXPECT_EQ("/stream?x=1", sessions[0].resource);
   EXPECT_EQ("Bearer token", sessions[0].authorization);
   ASSERT_EQ(1u, sessions[0].messages.size());
   EXPECT_EQ(websocketpp::frame::opcode::binary, sessions[0].messages[0].first);
   EXPECT_EQ(std::string("\0hello", 6), sessions[0].messages[0].second);

   // the Host header went after the caller's headers
   ASSERT_EQ(2u, client->headers().size());
   EXPECT_EQ("Host", client->headers()[1].name);
   EXPECT_EQ("127.0.0.1:" + std::to_string(server.port()), client->headers()[1].value);
}

TEST_F(WebsocketClientTest, KeepsAHostHeaderThatIsAlreadyThere)
{
   WebsocketTestServer<false> server;
   WebsocketOutcome outcome;
   auto client = run<false>(
      plainUrl(server.port()), &outcome, [](IWebsocketClient& c) { c.close(); },
      {{"host", "127.0.0.1"}, {"Authorization", "Bearer token"}});
   EXPECT_EQ(2u, client->headers().size());
   EXPECT_EQ(1, outcome.closes);
}

TEST_F(WebsocketClientTest, WriteAndCloseBeforeTheFirstMessageDoNothing)
{
   WebsocketBehaviour behaviour;
   behaviour.messagesOnOpen = 1;
   WebsocketTestServer<false> server(behaviour);
   WebsocketOutcome outcome;
   boost::shared_ptr<WebsocketClient<false> > client = boost::make_shared<WebsocketClient<false> >(
      ioContext, plainUrl(server.port()), std::vector<core::http::Header>());
   IWebsocketClient* raw = client.get();
   client->execute(
      [&outcome, raw]() {
         ++outcome.opens;
         EXPECT_FALSE(raw->write("early"));
         raw->close();
      },
      [&outcome, raw](const std::string&) {
         ++outcome.messages;
         raw->close();
      },
      [&outcome]() { ++outcome.closes; },
      [&outcome](const Error& error) { outcome.errors.push_back(error); });
   ASSERT_TRUE(runToCompletion(ioContext));

   EXPECT_EQ(1, outcome.messages);
   EXPECT_EQ(1, outcome.closes);
   ASSERT_EQ(1u, server.sessions().size());
   EXPECT_TRUE(server.sessions()[0].messages.empty());
}

struct RefusedUrlCase
{
   std::string url;
   bool ssl;
   int code;
   std::string description;
};

TEST_F(WebsocketClientTest, RefusesUnusableUrlsBeforeConnecting)
{
   const RefusedUrlCase cases[] = {
      {"ws://127.0.0.1:1/x", false, 22, "URL is invalid"},
      {"wss://127.0.0.1:1/x", true, 22, "URL is invalid"},
      {"http:///x", false, 22, "URL is invalid"},
      // the library takes lower-case schemes only
      {"HTTP://127.0.0.1:1/x", false, 6, ""},
      // a secure URL for the plain configuration
      {"https://127.0.0.1:1/x", false, 4, ""},
   };
   for (const RefusedUrlCase& c : cases)
   {
      SCOPED_TRACE(c.url);
      WebsocketOutcome outcome;
      if (c.ssl)
         run<true>(c.url, &outcome);
      else
         run<false>(c.url, &outcome);
      EXPECT_EQ(0, outcome.opens + outcome.messages + outcome.closes);
      ASSERT_EQ(1u, outcome.errors.size());
      EXPECT_EQ(c.code, outcome.errors[0].code().value());
      EXPECT_EQ(c.description, outcome.errors[0].getProperty("description"));
   }
}

TEST_F(WebsocketClientTest, FailedConnectionsReachOnlyTheErrorHandler)
{
   unsigned short closedPort;
   {
      boost::asio::io_context scratch;
      boost::asio::ip::tcp::acceptor acceptor(
         scratch, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
      closedPort = acceptor.local_endpoint().port();
   }
   WebsocketBehaviour refusing;
   refusing.refuse = true;
   WebsocketTestServer<false> refusingServer(refusing);
   WebsocketBehaviour otherName;
   otherName.otherName = true;
   WebsocketTestServer<true> misnamedServer(otherName);

   struct
   {
      const char* name;
      std::function<boost::shared_ptr<IWebsocketClient>(WebsocketOutcome*)> run;
   } cases[] = {
      {"connection refused",
       [&](WebsocketOutcome* o) { return run<false>(plainUrl(closedPort), o); }},
      {"upgrade refused",
       [&](WebsocketOutcome* o) { return run<false>(plainUrl(refusingServer.port()), o); }},
      {"certificate for another name",
       [&](WebsocketOutcome* o) { return run<true>(tlsUrl(misnamedServer.port()), o); }},
   };
   for (auto& c : cases)
   {
      SCOPED_TRACE(c.name);
      WebsocketOutcome outcome;
      // websocketpp's own error log stays off standard error, which a blocked reader would
      // turn into a blocked pool thread
      tests::StderrCapture capture;
      boost::shared_ptr<IWebsocketClient> client = c.run(&outcome);
      EXPECT_EQ("", capture.release());
      EXPECT_EQ(0, outcome.opens + outcome.messages + outcome.closes);
      ASSERT_EQ(1u, outcome.errors.size());
      EXPECT_TRUE(outcome.errors[0]);
      EXPECT_EQ(0u, outcome.errors[0]
                       .getProperty("description")
                       .find("Failed to establish websocket connection: "));
   }
   EXPECT_TRUE(misnamedServer.sessions().empty());
}

TEST_F(WebsocketClientTest, ServerCloseCallsOpenAndCloseOnce)
{
   WebsocketBehaviour behaviour;
   behaviour.messagesOnOpen = 1;
   behaviour.closeAfterMessages = true;
   WebsocketTestServer<true> server(behaviour);
   WebsocketOutcome outcome;
   // closing after the server has closed changes nothing and keeps the loop going
   auto client = run<true>(tlsUrl(server.port()), &outcome, nullptr,
                           {{"Authorization", "Bearer token"}},
                           [](IWebsocketClient& c) { c.close(); });
   EXPECT_EQ(1, outcome.opens);
   EXPECT_EQ(1, outcome.messages);
   EXPECT_EQ(1, outcome.closes);
   EXPECT_TRUE(outcome.errors.empty());
   EXPECT_FALSE(client->holdsHandlers());
}

struct CutWriteCase
{
   const char* name;
   // else the server reads nothing, and the write stalls
   bool serverReads;
   // the server drops the connection a little after its message; else the bound cuts it off
   bool serverCuts;
   int rounds;
   int code;  // 0: any
   std::string description;  // its start
};

// Exchanges at once on a pool of threads, as the plugin runs them, each writing a large message
// and cut off: by the server dropping the connection, while the write goes on where the machine is
// slow (the read and the write then fail at once, on two threads), or by the bound during a write
// that the server does not read. The end of the exchange shuts the TLS stream down on the
// connection's strand while the write's steps go on or end; they must take their turns on that
// strand, or they use the stream's state (its OpenSSL engine among it) at once, as
// ThreadSanitizer shows. Each exchange ends once, with its error.
TEST_F(WebsocketClientTest, ATlsWriteCutOffOnAPoolOfThreadsEndsItsExchangeOnce)
{
   const CutWriteCase cases[] = {
      {"the server drops the connection", true, true, 2, 0, "Websocket connection cut before the server closed it"},
      {"the bound passes", false, false, 1, 110, "The websocket exchange did not end within 5000 ms"},
   };
   const std::string payload(1024 * 1024, 'x');
   const int kExchanges = 5;
   for (const CutWriteCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      WebsocketBehaviour behaviour;
      behaviour.stopReading = !c.serverReads;
      behaviour.cutAfterMessages = c.serverCuts;
      WebsocketTestServer<true> server(behaviour);
      for (int round = 0; round < c.rounds; ++round)
      {
         SCOPED_TRACE("round " + std::to_string(round));
         std::vector<boost::shared_ptr<WebsocketClient<true> > > clients;
         // each outcome is touched only by its own connection's handlers, which take turns
         std::vector<WebsocketOutcome> outcomes(kExchanges);
         for (WebsocketOutcome& outcome : outcomes)
         {
            boost::shared_ptr<WebsocketClient<true> > client = boost::make_shared<WebsocketClient<true> >(
               ioContext, tlsUrl(server.port()), std::vector<core::http::Header>());
            // long enough for the exchanges to open at once on a slow machine (five TLS handshakes
            // beside a build took longer than a second)
            client->setTimeout(boost::posix_time::milliseconds(c.serverCuts ? 20000 : 5000));
            IWebsocketClient* raw = client.get();
            WebsocketOutcome* seen = &outcome;
            client->execute([seen]() { ++seen->opens; },
                            [&payload, seen, raw](const std::string&) {
                               ++seen->messages;
                               EXPECT_FALSE(raw->write(payload));
                            },
                            [seen]() { ++seen->closes; },
                            [seen](const Error& error) { seen->errors.push_back(error); });
            clients.push_back(client);
         }
         ASSERT_TRUE(runToCompletionOnThreads(ioContext, 4, std::chrono::seconds(30)));
         for (std::size_t i = 0; i < outcomes.size(); ++i)
         {
            SCOPED_TRACE("exchange " + std::to_string(i));
            EXPECT_EQ(1, outcomes[i].opens);
            EXPECT_EQ(1, outcomes[i].messages);
            EXPECT_EQ(0, outcomes[i].closes);
            ASSERT_EQ(1u, outcomes[i].errors.size());
            if (c.code != 0)
            {
               EXPECT_EQ(c.code, outcomes[i].errors[0].code().value());
            }
            EXPECT_EQ(0u, outcomes[i].errors[0].getProperty("description").find(c.description))
               << outcomes[i].errors[0].getProperty("description");
            EXPECT_FALSE(clients[i]->holdsHandlers());
         }
      }
   }
}

// ---- the strand of a TLS connection ----

// The steps that one TLS operation takes on a TCP socket, and how many of them began off the
// strand.
struct StepCount
{
   int steps = 0;
   int offStrand = 0;
};

// A TCP socket under a TLS stream that counts, as each read or write on it begins, whether it
// begins on the strand. A TLS operation's first step begins in its caller; each later one in the
// step before it.
class StrandCheckingSocket
{
public:
   typedef boost::asio::ip::tcp::socket::lowest_layer_type lowest_layer_type;
   typedef boost::asio::ip::tcp::socket::executor_type executor_type;

   StrandCheckingSocket(boost::asio::ip::tcp::socket& socket,
                        boost::asio::io_context::strand& strand,
                        StepCount& count)
      : socket_(socket), strand_(strand), count_(count)
   {
   }

   lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }
   executor_type get_executor() { return socket_.get_executor(); }

   template <typename Buffers, typename Handler>
   void async_read_some(const Buffers& buffers, Handler&& handler)
   {
      countStep();
      socket_.async_read_some(buffers, std::forward<Handler>(handler));
   }

   template <typename Buffers, typename Handler>
   void async_write_some(const Buffers& buffers, Handler&& handler)
   {
      countStep();
      socket_.async_write_some(buffers, std::forward<Handler>(handler));
   }

private:
   void countStep()
   {
      ++count_.steps;
      if (!strand_.running_in_this_thread())
         ++count_.offStrand;
   }

   boost::asio::ip::tcp::socket& socket_;
   boost::asio::io_context::strand& strand_;
   StepCount& count_;
};

// websocketpp puts every handler of a connection on the connection's strand with strand::wrap.
// Over TLS each step inside an operation (a handshake, a write of many records, a read) must run
// on that strand as well, or it uses the TLS stream's state at the same time as the connection's
// other handlers. One thread suffices to show where each step begins.
TEST(WebsocketStrandTest, EveryStepOfATlsOperationRunsOnTheStrandOfItsHandler)
{
   namespace asio = boost::asio;
   const tests::TestCertificates& certificates = tests::TestCertificates::get();
   const std::size_t size = 1024 * 1024;

   // a TLS server that sends back what it receives
   asio::io_context serverLoop;
   asio::ip::tcp::acceptor acceptor(serverLoop,
                                    asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
   std::thread server([&] {
      boost::system::error_code ec;
      asio::ssl::context context(asio::ssl::context::tls_server);
      context.use_certificate_chain_file(certificates.serverCertFile, ec);
      context.use_private_key_file(certificates.serverKeyFile, asio::ssl::context::pem, ec);
      asio::ssl::stream<asio::ip::tcp::socket> stream(serverLoop, context);
      acceptor.accept(stream.next_layer(), ec);
      stream.handshake(asio::ssl::stream_base::server, ec);
      std::string received(size, '\0');
      asio::read(stream, asio::buffer(received), ec);
      asio::write(stream, asio::buffer(received), ec);
   });

   asio::io_context loop;
   asio::io_context::strand strand(loop);
   StepCount count;
   asio::ip::tcp::socket socket(loop);
   socket.connect(acceptor.local_endpoint());
   asio::ssl::context context(asio::ssl::context::tls_client);
   asio::ssl::stream<StrandCheckingSocket> stream(StrandCheckingSocket(socket, strand, count), context);
   const std::string sent(size, 'x');
   std::string received(size, '\0');
   boost::system::error_code handshakeError, writeError, readError;
   bool done = false;
   strand.dispatch([&] {
      stream.async_handshake(
         asio::ssl::stream_base::client, strand.wrap([&](const boost::system::error_code& ec) {
            handshakeError = ec;
            if (ec)
               return;
            asio::async_write(
               stream, asio::buffer(sent),
               strand.wrap([&](const boost::system::error_code& ec, std::size_t) {
                  writeError = ec;
                  if (ec)
                     return;
                  asio::async_read(stream, asio::buffer(received),
                                   strand.wrap([&](const boost::system::error_code& ec, std::size_t) {
                                      readError = ec;
                                      done = true;
                                   }));
               }));
         }));
   });
   loop.run_for(std::chrono::seconds(20));
   socket.close();
   server.join();

   ASSERT_FALSE(handshakeError) << handshakeError.message();
   ASSERT_FALSE(writeError) << writeError.message();
   ASSERT_FALSE(readError) << readError.message();
   ASSERT_TRUE(done);
   EXPECT_TRUE(sent == received);
   // a megabyte each way takes many records, each its own step
   EXPECT_GT(count.steps, 50);
   EXPECT_EQ(0, count.offStrand) << "of " << count.steps << " steps";
}

// ---- pod exec and attach ----

class PodExecTest : public ::testing::Test
{
protected:
   boost::shared_ptr<KubernetesApi> makeApi(const std::string& url)
   {
      boost::shared_ptr<KubernetesApi> api = boost::make_shared<KubernetesApi>(ioContext, url, kToken);
      EXPECT_FALSE(api->initialize());
      return api;
   }

   KubernetesApi::ActionCompleteHandler onComplete()
   {
      return [this]() { ++completions; };
   }

   KubernetesApi::ErrorHandler onError()
   {
      return [this](const Error& error) { errors.push_back(error); };
   }

   // Before the next case of a table.
   void forgetOutcomes()
   {
      completions = 0;
      errors.clear();
   }

   boost::asio::io_context ioContext;
   int completions = 0;
   std::vector<Error> errors;
};

const std::string kExecResource =
   "/api/v1/namespaces/quarvel/pods/pod-1/exec?command=%2Fbin%2Fsh&command=-c&command=kill%20-STOP%20-1"
   "&stdout=true&stderr=true";

struct ExecOutcomeCase
{
   const char* name;
   WebsocketBehaviour behaviour;
   bool succeeds;
   std::string description;  // of the error
};

// The exec runs the command line through the POSIX shell and answers only when the server has
// reported how the command ended: nothing on the error channel (older protocol versions) or a
// Success Status, then the close, is success; a Failure Status or an error text is a failure.
TEST_F(PodExecTest, ExecRunsTheCommandInAPosixShellAndReportsItsOutcome)
{
   WebsocketBehaviour quiet;
   quiet.messagesOnOpen = 2;
   quiet.closeAfterMessages = true;
   WebsocketBehaviour success = quiet;
   success.errorChannel = R"({"metadata":{},"status":"Success"})";
   WebsocketBehaviour missingProgram = quiet;
   missingProgram.errorChannel =
      R"({"metadata":{},"status":"Failure","message":"OCI runtime exec failed: exec failed: unable to start container process: exec: \"/bin/sh\": stat /bin/sh: no such file or directory: unknown","reason":"InternalError","code":500})";
   WebsocketBehaviour nonZero = quiet;
   nonZero.errorChannel = R"({"metadata":{},"status":"Failure","reason":"NonZeroExitCode","message":""})";
   WebsocketBehaviour text = quiet;
   text.errorChannel = "command terminated with non-zero exit code: 2";
   const ExecOutcomeCase cases[] = {
      {"output, then the close", quiet, true, ""},
      {"a Success status", success, true, ""},
      {"a program missing in the image", missingProgram, false,
       "The command failed: OCI runtime exec failed: exec failed: unable to start container process: "
       "exec: \"/bin/sh\": stat /bin/sh: no such file or directory: unknown"},
      {"a Failure status without a message", nonZero, false,
       std::string("The command failed: ") + nonZero.errorChannel},
      {"an error text", text, false, "The command failed: command terminated with non-zero exit code: 2"},
   };
   for (const ExecOutcomeCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      completions = 0;
      errors.clear();
      WebsocketTestServer<false> server(c.behaviour);
      makeApi(plainUrl(server.port(), "/"))->execPod("pod-1", "kill -STOP -1", onComplete(), onError());
      ASSERT_TRUE(runToCompletion(ioContext));
      EXPECT_EQ(c.succeeds ? 1 : 0, completions);
      ASSERT_EQ(c.succeeds ? 0u : 1u, errors.size());
      if (!c.succeeds)
      {
         EXPECT_EQ(c.description, errors[0].getProperty("description"));
      }

      std::vector<WebsocketSession> sessions = server.sessions();
      ASSERT_EQ(1u, sessions.size());
      EXPECT_EQ(kExecResource, sessions[0].resource);
      EXPECT_EQ(std::string("Bearer ") + kToken, sessions[0].authorization);
      // the command goes in the URL: nothing is written to the shell
      EXPECT_TRUE(sessions[0].messages.empty());
   }

   for (const std::string scheme : {"https", "HTTPS"})
   {
      SCOPED_TRACE(scheme);
      completions = 0;
      errors.clear();
      WebsocketTestServer<true> server(success);
      makeApi(scheme + "://localhost:" + std::to_string(server.port()))
         ->execPod("pod-1", "kill -STOP -1", onComplete(), onError());
      ASSERT_TRUE(runToCompletion(ioContext));
      EXPECT_EQ(1, completions);
      EXPECT_TRUE(errors.empty()) << errors.front().summary();
      ASSERT_EQ(1u, server.sessions().size());
      EXPECT_EQ(kExecResource, server.sessions()[0].resource);
   }
}

struct CutExecCase
{
   const char* name;
   std::string errorChannel;
   bool succeeds;
   bool unknown;  // the error leaves unknown whether the command ran
};

// The Status on the error channel is the outcome of an exec: a connection cut after it (a proxy
// or API server going away before the closing handshake) changes nothing. Only a cut before any
// Status leaves unknown whether the command ran. The exec offers the version 4 protocol, whose
// servers send a Status on success too.
TEST_F(PodExecTest, AStatusIsTheOutcomeWhateverBecomesOfTheConnectionAfterIt)
{
   const CutExecCase cases[] = {
      {"success, then cut", R"({"metadata":{},"status":"Success"})", true, false},
      {"failure, then cut", R"({"metadata":{},"status":"Failure","message":"exit code 1"})", false, false},
      {"output only, then cut", "", false, true},
   };
   for (const CutExecCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      forgetOutcomes();
      WebsocketBehaviour behaviour;
      behaviour.errorChannel = c.errorChannel;
      behaviour.cutAfterMessages = true;
      WebsocketTestServer<false> server(behaviour);
      makeApi(plainUrl(server.port(), "/"))->execPod("pod-1", "kill -STOP -1", onComplete(), onError());
      ASSERT_TRUE(runToCompletion(ioContext));
      EXPECT_EQ(c.succeeds ? 1 : 0, completions);
      ASSERT_EQ(c.succeeds ? 0u : 1u, errors.size());
      if (!c.succeeds)
      {
         EXPECT_EQ(c.unknown, KubernetesApi::isUnknownOutcome(errors[0])) << errors[0].summary();
      }
      if (!c.succeeds && !c.unknown)
      {
         EXPECT_EQ("The command failed: exit code 1", errors[0].getProperty("description"));
      }
      ASSERT_EQ(1u, server.sessions().size());
      EXPECT_EQ("v4.channel.k8s.io, channel.k8s.io", server.sessions()[0].subprotocols);
   }
}

struct SilentServerCase
{
   const char* name;
   int messagesOnOpen;
   bool exec;
};

// A server that goes silent after the upgrade (an API server, kubelet or proxy that hangs) would
// leave the exchange open for ever: at its bound the connection is cut and the exchange fails
// with error 110, an exec with its outcome unknown.
TEST_F(PodExecTest, AnExchangeWithASilentServerEndsAtItsBound)
{
   const SilentServerCase cases[] = {
      {"exec, nothing after the upgrade", 0, true},
      {"exec, silent after its first message", 1, true},
      {"attach, nothing after the upgrade", 0, false},
   };
   for (const SilentServerCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      forgetOutcomes();
      WebsocketBehaviour silent;
      silent.messagesOnOpen = c.messagesOnOpen;
      WebsocketTestServer<false> server(silent);
      boost::shared_ptr<KubernetesApi> api = makeApi(plainUrl(server.port(), "/"));
      // long enough for the upgrade to land before it on a busy machine
      api->setExchangeTimeout(boost::posix_time::milliseconds(1000));
      const auto started = std::chrono::steady_clock::now();
      if (c.exec)
         api->execPod("pod-1", "kill -STOP -1", onComplete(), onError());
      else
         api->writeStdinToPod("pod-1", "input", onComplete(), onError());
      ASSERT_TRUE(runToCompletion(ioContext, std::chrono::seconds(20)));
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
      EXPECT_EQ(0, completions);
      ASSERT_EQ(1u, errors.size());
      EXPECT_EQ(110, errors[0].code().value());
      EXPECT_EQ(c.exec, KubernetesApi::isUnknownOutcome(errors[0]));
      // The server sees the connection go.
      EXPECT_TRUE(tests::runUntil(ioContext, [&] {
         std::vector<WebsocketSession> sessions = server.sessions();
         return sessions.size() == 1 && sessions[0].closed;
      }));
   }
}

// An API server that accepts only TLS 1.3: the client negotiates the highest version both sides
// have rather than insisting on TLS 1.2.
TEST_F(PodExecTest, ExecReachesATls13OnlyServer)
{
   WebsocketBehaviour tls13;
   tls13.messagesOnOpen = 2;
   tls13.closeAfterMessages = true;
   tls13.tls13Only = true;
   WebsocketTestServer<true> server(tls13);
   makeApi("https://localhost:" + std::to_string(server.port()))
      ->execPod("pod-1", "kill -STOP -1", onComplete(), onError());
   ASSERT_TRUE(runToCompletion(ioContext));
   EXPECT_EQ(1, completions);
   EXPECT_TRUE(errors.empty()) << errors.front().summary();
   ASSERT_EQ(1u, server.sessions().size());
   EXPECT_EQ(kExecResource, server.sessions()[0].resource);
}

TEST_F(PodExecTest, AttachWritesStandardInputOnce)
{
   WebsocketBehaviour threeMessages;
   threeMessages.messagesOnOpen = 3;
   WebsocketTestServer<false> server(threeMessages);
   makeApi(plainUrl(server.port(), "/"))->writeStdinToPod("pod-1", "", onComplete(), onError());
   ASSERT_TRUE(runToCompletion(ioContext));
   EXPECT_EQ(1, completions);
   EXPECT_TRUE(errors.empty());
   std::vector<WebsocketSession> sessions = server.sessions();
   ASSERT_EQ(1u, sessions.size());
   EXPECT_EQ("/api/v1/namespaces/quarvel/pods/pod-1/attach?stdin=true", sessions[0].resource);
   ASSERT_EQ(1u, sessions[0].messages.size());
   EXPECT_EQ(std::string("\0\n", 2), sessions[0].messages[0].second);
}

struct ExchangeFailureCase
{
   const char* name;
   WebsocketBehaviour behaviour;
   bool exec;
   std::string logged;
};

TEST_F(PodExecTest, FailedExchangesAreLoggedAndReportedOnce)
{
   WebsocketBehaviour closing;
   closing.closeOnOpen = true;
   WebsocketBehaviour refusing;
   refusing.refuse = true;
   const ExchangeFailureCase cases[] = {
      {"exec closed before any message", closing, true, "Could not exec command for pod: pod-1"},
      {"attach closed before any message", closing, false, "Could not write stdin for pod: pod-1"},
      {"exec upgrade refused", refusing, true, "Could not exec command for pod: pod-1"},
      {"attach upgrade refused", refusing, false, "Could not write stdin for pod: pod-1"},
   };
   tests::LogCollector& log = tests::LogCollector::get();
   for (const ExchangeFailureCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      completions = 0;
      errors.clear();
      log.clear();
      WebsocketTestServer<false> server(c.behaviour);
      boost::shared_ptr<KubernetesApi> api = makeApi(plainUrl(server.port(), "/"));
      if (c.exec)
         api->execPod("pod-1", "kill -CONT -1", onComplete(), onError());
      else
         api->writeStdinToPod("pod-1", "input", onComplete(), onError());
      ASSERT_TRUE(runToCompletion(ioContext));
      EXPECT_EQ(0, completions);
      ASSERT_EQ(1u, errors.size());
      EXPECT_TRUE(errors[0]);
      EXPECT_NE(std::string::npos, log.text().find(c.logged));
   }
}

TEST_F(PodExecTest, TheTokenStaysOutOfEveryLog)
{
   WebsocketBehaviour refusing;
   refusing.refuse = true;
   WebsocketTestServer<true> server(refusing);
   tests::LogCollector& log = tests::LogCollector::get();
   log.clear();
   tests::StderrCapture capture;
   makeApi("https://localhost:" + std::to_string(server.port()))
      ->execPod("pod-1", "kill -TERM -1", onComplete(), onError());
   ASSERT_TRUE(runToCompletion(ioContext));
   std::string stderrText = capture.release();
   ASSERT_EQ(1u, errors.size());
   EXPECT_EQ(std::string::npos, stderrText.find(kToken));
   EXPECT_EQ(std::string::npos, log.text().find(kToken));
}

// An exchange whose server opens and then says nothing is still under way when the plugin stops:
// the loop is destroyed with its handlers unrun, and nothing of the exchange may outlive it (the
// caller's handlers hold the back end, which holds the event loop's owner).
template <bool tls>
void expectNothingOutlivesACutExchange(const std::string& scheme, bool exec)
{
   WebsocketBehaviour silent;
   silent.messagesOnOpen = 0;
   WebsocketTestServer<tls> server(silent);
   std::unique_ptr<boost::asio::io_context> loop(new boost::asio::io_context);
   boost::shared_ptr<int> token = boost::make_shared<int>(0);
   const boost::weak_ptr<int> held = token;
   {
      boost::shared_ptr<KubernetesApi> api = boost::make_shared<KubernetesApi>(
         *loop, scheme + "://localhost:" + std::to_string(server.port()), kToken);
      ASSERT_FALSE(api->initialize());
      const auto onComplete = [token]() {};
      const auto onError = [token](const Error&) {};
      if (exec)
         api->execPod("pod-1", "kill -SIGSTOP -1", onComplete, onError);
      else
         api->writeStdinToPod("pod-1", "input", onComplete, onError);
   }
   token.reset();
   ASSERT_TRUE(tests::runUntil(*loop, [&] {
      std::vector<WebsocketSession> sessions = server.sessions();
      return !sessions.empty() && !sessions[0].resource.empty();
   }));
   loop.reset();
   EXPECT_TRUE(held.expired());
}

TEST_F(PodExecTest, AnExchangeCutShortByTheStopLeavesNothingBehind)
{
   {
      SCOPED_TRACE("exec");
      expectNothingOutlivesACutExchange<false>("http", true);
   }
   {
      SCOPED_TRACE("attach over TLS");
      expectNothingOutlivesACutExchange<true>("https", false);
   }
}

// ---- standard input of a job ----

struct StdinJobCase
{
   const char* name;
   std::string pods;
   // the pod whose attach was used; empty: none
   std::string attachedPod;
   int completions;
   int errors;
};

TEST_F(PodExecTest, StandardInputGoesToTheFirstRunningPod)
{
   auto pod = [](const std::string& name, const std::string& phase) {
      return "{\"metadata\":{\"name\":\"" + name + "\"},\"status\":{\"phase\":\"" + phase + "\"}}";
   };
   const StdinJobCase cases[] = {
      {"pending then running", "[" + pod("p1", "Pending") + "," + pod("p2", "Running") + "]", "p2",
       1, 0},
      {"pod without status first",
       "[{\"metadata\":{\"name\":\"p1\"}}," + pod("p2", "Running") + "]", "", 0, 1},
      {"only a finished pod", "[" + pod("p1", "Succeeded") + "]", "", 0, 0},
      {"no pods", "[]", "", 0, 0},
   };
   for (const StdinJobCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      completions = 0;
      errors.clear();
      std::string body = "{\"items\":" + c.pods + "}";
      WebsocketTestServer<false> server(WebsocketBehaviour(),
                                        [&](const std::string& method, const std::string& resource) {
                                           if (method == "GET" &&
                                               resource ==
                                                  "/api/v1/namespaces/quarvel/pods?labelSelector=job-name=j1")
                                              return std::make_pair(200, body);
                                           return std::make_pair(404, std::string("{}"));
                                        });
      makeApi(plainUrl(server.port(), "/"))->writeStdinToJob("j1", "data", onComplete(), onError());
      ASSERT_TRUE(runToCompletion(ioContext));
      EXPECT_EQ(c.completions, completions);
      EXPECT_EQ(static_cast<std::size_t>(c.errors), errors.size());
      std::vector<WebsocketSession> sessions = server.sessions();
      if (c.attachedPod.empty())
      {
         EXPECT_TRUE(sessions.empty());
         continue;
      }
      ASSERT_EQ(1u, sessions.size());
      EXPECT_EQ("/api/v1/namespaces/quarvel/pods/" + c.attachedPod + "/attach?stdin=true",
                sessions[0].resource);
      ASSERT_EQ(1u, sessions[0].messages.size());
      EXPECT_EQ(std::string("\0data\n", 6), sessions[0].messages[0].second);
   }
}

}  // namespace
}  // namespace kubernetes
}  // namespace impls
}  // namespace vorlent
}  // namespace quarvel
