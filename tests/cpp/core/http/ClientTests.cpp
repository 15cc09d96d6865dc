// The HTTP and HTTPS clients against real servers on 127.0.0.1.
#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <core/http/SocketUtils.hpp>
#include <core/http/TcpIpAsyncClient.hpp>
#include <core/http/TcpIpAsyncClientSsl.hpp>

#include "TestServer.hpp"
#include "core/SteppedClock.hpp"

namespace quarvel {
namespace core {
namespace http {
namespace {

using test::Ending;
using test::Script;
using test::ScriptedServer;
using test::ScriptStep;
using test::TestCertificates;

enum class Handlers
{
   ResponseOnly,
   ChunkOnly,
   Both
};

struct Outcome
{
   int responses = 0;
   int errors = 0;
   int endMarks = 0;
   int statusCode = 0;
   std::string statusMessage;
   int versionMajor = 0;
   int versionMinor = 0;
   Headers headers;
   std::string body;
   std::vector<std::string> chunks;
   Error error;
   // every call in order: "response", "error", "chunk", "end"
   std::vector<std::string> calls;
};

void executeInto(const boost::shared_ptr<IAsyncClient>& client, Handlers handlers, Outcome* pOutcome)
{
   // Left empty unless chosen, so with Handlers::ChunkOnly the client is handed an empty
   // ResponseHandler and must deliver the body through the chunk handler alone.
   ResponseHandler onResponse;
   ChunkHandler onChunk;
   if (handlers != Handlers::ChunkOnly)
   {
      // The whole Response is copied out so each test can inspect it after the event loop has
      // stopped.
      onResponse = [pOutcome](const Response& response) {
         ++pOutcome->responses;
         pOutcome->calls.push_back("response");
         pOutcome->statusCode = response.statusCode();
         pOutcome->statusMessage = response.statusMessage();
         pOutcome->versionMajor = response.httpVersionMajor();
         pOutcome->versionMinor = response.httpVersionMinor();
         pOutcome->headers = response.headers();
         pOutcome->body = response.body();
      };
   }
   if (handlers != Handlers::ResponseOnly)
   {
      // Each call overwrites statusCode, so a ChunkOnly run still records the status without any
      // response call.
      onChunk = [pOutcome](const Response& response, const std::string& chunk) {
         pOutcome->statusCode = response.statusCode();
         // An empty chunk is the client's end-of-body mark. The body is read from the Response at
         // that moment, which is how a raw body reaches a chunk-only caller (see "a chunk handler
         // alone gets the end mark for a raw body").
         if (chunk.empty())
         {
            ++pOutcome->endMarks;
            pOutcome->calls.push_back("end");
            pOutcome->body = response.body();
         }
         else
         {
            pOutcome->calls.push_back("chunk");
            pOutcome->chunks.push_back(chunk);
         }
      };
   }
   // The error handler is installed for every Handlers value, so each failure is counted and
   // recorded whatever streaming mode is chosen. The lambdas capture a raw Outcome pointer, so the
   // Outcome must outlive the exchange. run() makes sure of that by keeping it on its stack until
   // the loop has drained.
   client->execute(onResponse,
                   [pOutcome](const Error& error) {
                      ++pOutcome->errors;
                      pOutcome->calls.push_back("error");
                      pOutcome->error = error;
                   },
                   onChunk);
}

// Every client a test builds shares the one io_context. Each run restarts it and drives it until
// no work is left.
class HttpClientTest : public ::testing::Test
{
protected:
   boost::shared_ptr<IAsyncClient> plainClient(const std::string& port,
                                               const std::string& host = "127.0.0.1")
   {
      // plainClient presets GET / on 127.0.0.1. Tests that need another request overwrite or reset
      // it before running.
      boost::shared_ptr<IAsyncClient> client = boost::make_shared<TcpIpAsyncClient>(io_, host, port);
      client->request().setMethod("GET");
      client->request().setUri("/");
      return client;
   }

   boost::shared_ptr<IAsyncClient> tlsClient(const std::string& port,
                                             const std::string& host = "127.0.0.1",
                                             bool verify = true)
   {
      // Called for its effect before the TLS client is built; the returned reference is not kept
      // here.
      TestCertificates::get();
      // verify is passed straight to the client. TlsVerifiesTheServer turns it off for the one
      // untrusted-authority case that must still succeed.
      boost::shared_ptr<IAsyncClient> client =
         boost::make_shared<TcpIpAsyncClientSsl>(io_, host, port, verify);
      client->request().setMethod("GET");
      client->request().setUri("/");
      return client;
   }

   // Runs an exchange with a closed port, whose connection is retried for a second 40 ms apart (at
   // least three attempts even when a busy machine holds the loop up for a while); how long it took.
   std::chrono::steady_clock::duration runWithASecondOfRetries(
      const boost::function<Error(const Request&, bool)>& recoveryFunction, Outcome* outcome)
   {
      // A closed port refuses every connect, so every attempt becomes a retry until the profile or
      // the recovery function ends them.
      boost::shared_ptr<IAsyncClient> client = plainClient(test::closedPort());
      // A 1 s bound with 40 ms between attempts allows about 1000 / 40 = 25 attempts on an idle
      // machine. The callers only rely on at least three.
      client->setConnectionRetryProfile(ConnectionRetryProfile(
         boost::posix_time::seconds(1), boost::posix_time::milliseconds(40), recoveryFunction));
      // Timed with steady_clock around the whole run, so the result covers every retry and the
      // final error report.
      auto start = std::chrono::steady_clock::now();
      *outcome = run(client);
      return std::chrono::steady_clock::now() - start;
   }

   // Runs the exchange to its end (the event loop runs out of work).
   Outcome run(const boost::shared_ptr<IAsyncClient>& client, Handlers handlers = Handlers::ResponseOnly)
   {
      // Returned by value only after runLoop has finished, so the pointer captured by the handlers
      // stays valid for the whole exchange.
      Outcome outcome;
      executeInto(client, handlers, &outcome);
      runLoop();
      return outcome;
   }

   void runLoop()
   {
      // An io_context that has run out of work stays stopped. Without restart, a second runLoop in
      // the same test (as in ReadGateHoldsTheBodyUntilResumed) would return at once and do
      // nothing.
      io_.restart();
      // The 20 s cap turns a hung exchange into a failed expectation instead of a hung test
      // binary.
      io_.run_for(std::chrono::seconds(20));
      // stopped() is true only if run_for returned because the work ran out. It stays false when
      // the 20 s cap was reached.
      EXPECT_TRUE(io_.stopped()) << "the exchange did not end";
   }

   boost::asio::io_context io_;
};

// A status line with chunked framing and no Content-Length, ending with the blank line. It is 47
// bytes long (17 + 28 + 2).
const char kChunkedHead[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
// Chunks of 4 and 5 bytes, then the zero-size last chunk and the empty trailer: 24 bytes in all.
const char kWikipedia[] = "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";

TEST_F(HttpClientTest, RequestGoesOutExactlyWithTheCloseOverrideLast)
{
   struct Case
   {
      const char* name;
      std::function<void(Request&)> fill;
      std::string expected;
   };
   // Each row fills a request from scratch and gives the exact bytes the server must receive. The
   // client appends "Connection: close" as the last header, replaces an existing "Connection"
   // header, leaves a lower-case "connection" header in place beside it, and adds no override for
   // an upgrade request. In the POST row, Content-Length: 7 is the byte count of {"a":1}.
   const std::vector<Case> cases = {
      {"a lower-case connection header is kept beside the override",
       [](Request& r) {
          r.setMethod("GET");
          r.setUri("/api/v1/pods?watch=true");
          r.setHeader("Content-Type", "application/json");
          r.setHeader("Authorization", "Bearer secret");
          r.setHeader("Host", "127.0.0.1:6443");
          r.setHeader("connection", "keep-alive");
       },
       "GET /api/v1/pods?watch=true HTTP/1.1\r\nContent-Type: application/json\r\n"
       "Authorization: Bearer secret\r\nHost: 127.0.0.1:6443\r\nconnection: keep-alive\r\n"
       "Connection: close\r\n\r\n"},
      {"a Connection header is replaced by the override at the end",
       [](Request& r) {
          r.setMethod("POST");
          r.setUri("/jobs");
          r.addHeader("Connection", "keep-alive");
          r.setHeader("Content-Type", "application/json");
          r.setBody("{\"a\":1}");
       },
       "POST /jobs HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 7\r\n"
       "Connection: close\r\n\r\n{\"a\":1}"},
      {"an upgrade request gets no override",
       [](Request& r) {
          r.setMethod("GET");
          r.setUri("/exec");
          r.setHeader("Connection", "upgrade");
          r.setHeader("Upgrade", "websocket");
       },
       "GET /exec HTTP/1.1\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n"},
   };

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      // Any server response will do here; a zero-length body ends the exchange at once so that
      // server.request() can be compared.
      ScriptedServer server(Script{{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
      boost::shared_ptr<IAsyncClient> client = plainClient(server.port());
      // Clears the GET / preset by plainClient, so the expected bytes depend only on the row's
      // fill function.
      client->request().reset();
      c.fill(client->request());
      Outcome outcome = run(client);
      // An exact byte comparison, so header order, spelling and the position of the override all
      // count.
      EXPECT_EQ(c.expected, server.request());
      EXPECT_EQ(1, outcome.responses);
   }
}

TEST_F(HttpClientTest, WholeResponseIsReadUntilTheServerCloses)
{
   // the body runs past Content-Length and comes in pieces
   ScriptedServer server(Script{{"HTTP/1.0 404 Not Found  \r\nX-B: 1\r\nContent-Length: 3\r\nX-A: 2\r\n"},
                                {"X-B: 3\r\n\r\nabc", 5},
                                {"def\r\nghi", 5}});
   // The head is split across writes, so the header block crosses reads. Content-Length says 3,
   // yet the body keeps all eleven bytes that came before the close.
   Outcome outcome = run(plainClient(server.port()));

   ASSERT_EQ(1, outcome.responses);
   EXPECT_EQ(0, outcome.errors);
   EXPECT_EQ(404, outcome.statusCode);
   // The trailing spaces after the reason phrase are trimmed from the status message.
   EXPECT_EQ("Not Found", outcome.statusMessage);
   EXPECT_EQ(1, outcome.versionMajor);
   EXPECT_EQ(0, outcome.versionMinor);
   // Four entries: X-B, Content-Length, X-A, then the second X-B. Repeated names are kept as
   // separate entries in arrival order, not merged.
   ASSERT_EQ(4u, outcome.headers.size());
   EXPECT_EQ("X-B", outcome.headers[0].name);
   EXPECT_EQ("1", outcome.headers[0].value);
   EXPECT_EQ("X-A", outcome.headers[2].name);
   EXPECT_EQ("3", outcome.headers[3].value);
   EXPECT_EQ("abcdef\r\nghi", outcome.body);
}

TEST_F(HttpClientTest, EmptyReasonPhraseAndAResponseWithoutHeaderLines)
{
   struct Case
   {
      std::string response;
      int code;
      std::string message;
      std::size_t headers;
      std::string body;
   };
   // Each row gives the raw response, then the expected code, message, header count and body. A
   // body after the blank line with no Content-Length is read until the close, as with "body".
   const std::vector<Case> cases = {
      {"HTTP/1.1 204 \r\nX: y\r\n\r\n", 204, "", 1, ""},
      {"HTTP/1.1 201 \r\n\r\nbody", 201, "Created", 0, "body"},
      {"HTTP/1.1 200 OK\r\n\r\n", 200, "OK", 0, ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.response);
      ScriptedServer server(Script{{c.response}});
      Outcome outcome = run(plainClient(server.port()));
      ASSERT_EQ(1, outcome.responses);
      EXPECT_EQ(c.code, outcome.statusCode);
      EXPECT_EQ(c.message, outcome.statusMessage);
      EXPECT_EQ(c.headers, outcome.headers.size());
      EXPECT_EQ(c.body, outcome.body);
   }
}

TEST_F(HttpClientTest, ChunkedBodySplitAtEveryByteGivesTheSameCalls)
{
   // 47 + 24 = 71 bytes, so the loops below cover split points 1 to 70.
   const std::string response = std::string(kChunkedHead) + kWikipedia;
   std::vector<Script> scripts;
   for (std::size_t split = 1; split < response.size(); ++split)
   {
      // Each split is pushed twice because each iteration of the second loop runs two exchanges,
      // and each exchange uses its own script. That makes 140 scripts for 70 splits.
      scripts.push_back(Script{{response.substr(0, split)}, {response.substr(split), 2}});
      scripts.push_back(scripts.back());
   }
   // The server keeps each connection open, so the exchanges can only end through the chunked
   // framing's last chunk, never through a close.
   ScriptedServer server(scripts, Ending::WaitForClient);

   for (std::size_t split = 1; split < response.size(); ++split)
   {
      SCOPED_TRACE("split at " + std::to_string(split));

      // The same bytes must yield the same handler calls wherever the split falls, even inside a
      // size line, a CRLF or the final zero chunk.
      Outcome streamed = run(plainClient(server.port()), Handlers::Both);
      EXPECT_EQ((std::vector<std::string>{"chunk", "chunk", "end"}), streamed.calls);
      EXPECT_EQ((std::vector<std::string>{"Wiki", "pedia"}), streamed.chunks);

      // Without a chunk handler, the chunks are joined into one body and passed in a single
      // response call.
      Outcome joined = run(plainClient(server.port()), Handlers::ResponseOnly);
      EXPECT_EQ((std::vector<std::string>{"response"}), joined.calls);
      EXPECT_EQ("Wikipedia", joined.body);
   }
}

TEST_F(HttpClientTest, ReadGateHoldsTheBodyUntilResumed)
{
   ScriptedServer server(Script{{std::string(kChunkedHead) + "4\r\nWiki\r\n"}, {"5\r\npedia\r\n0\r\n\r\n", 20}},
                         Ending::WaitForClient);
   boost::shared_ptr<IAsyncClient> client = plainClient(server.port());

   bool holding = true;
   int asked = 0;
   IAsyncClient::ResumeReading resume;
   // The gate is asked before reading goes on. Returning false holds reading and keeps the resume
   // callable. Once holding is false, it returns true and reading continues at once.
   client->setReadGate([&](const IAsyncClient::ResumeReading& r) {
      ++asked;
      if (!holding)
         return true;
      resume = r;
      return false;
   });

   // Held: nothing is read any more, so the loop runs out of work with the stream unfinished.
   Outcome outcome;
   executeInto(client, Handlers::Both, &outcome);
   // With reading held, no operation is pending, so the loop stops on its own although the stream
   // is unfinished.
   runLoop();
   ASSERT_TRUE(resume);
   EXPECT_EQ(1, asked);
   // The first chunk may or may not have been delivered before the gate was asked, depending on
   // how much the first read brought in. Both cases are accepted.
   EXPECT_TRUE(outcome.chunks.empty() || outcome.chunks == std::vector<std::string>{"Wiki"});
   EXPECT_EQ(0, outcome.endMarks);

   // Resumed: the rest arrives as if nothing had happened.
   holding = false;
   // resume is called outside the loop, so it must leave work on io_; otherwise the next runLoop
   // would find nothing to do.
   resume();
   runLoop();
   EXPECT_EQ((std::vector<std::string>{"Wiki", "pedia"}), outcome.chunks);
   EXPECT_EQ((std::vector<std::string>{"chunk", "chunk", "end"}), outcome.calls);
   // Reading after the resume asks the gate again at least once, and this time it gets true.
   EXPECT_GE(asked, 2);
}

TEST_F(HttpClientTest, BodyFormByTransferEncoding)
{
   struct Case
   {
      const char* name;
      std::string head;
      std::string body;
      Handlers handlers;
      std::vector<std::string> calls;
      std::vector<std::string> chunks;
      std::string responseBody;
      // a raw body lasts until the server closes; a chunked one ends with its last chunk
      Ending ending;
   };
   // The kWikipedia bytes, expected unchanged as the body whenever the response is not read as
   // chunked.
   const std::string raw = kWikipedia;
   // 0x1a is 26, the length of the alphabet chunk, so the ";name=value" extension must be skipped
   // for that size to be read. The coding name is matched regardless of case and surrounding
   // spaces. "gzip, chunked" and chunked framing alongside a Content-Length are both read raw
   // until the close.
   const std::vector<Case> cases = {
      {"a chunk extension is ignored", "Transfer-Encoding: chunked\r\n",
       "1a;name=value\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n", Handlers::ChunkOnly,
       {"chunk", "end"}, {"abcdefghijklmnopqrstuvwxyz"}, "", Ending::WaitForClient},
      {"the coding name is matched ignoring case", "Transfer-Encoding:  Chunked \r\n", raw,
       Handlers::Both, {"chunk", "chunk", "end"}, {"Wiki", "pedia"}, "", Ending::WaitForClient},
      {"gzip, chunked is read raw", "Transfer-Encoding: gzip, chunked\r\n", raw,
       Handlers::ResponseOnly, {"response"}, {}, raw, Ending::Close},
      {"a chunk handler alone gets the end mark for a raw body",
       "Transfer-Encoding: gzip, chunked\r\n", raw, Handlers::ChunkOnly, {"end"}, {}, raw,
       Ending::Close},
      {"chunked with a Content-Length is read raw",
       "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", raw, Handlers::Both,
       {"response"}, {}, raw, Ending::Close},
   };

   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      // The body follows the head as a separate piece. ending is chosen per row, because a raw
      // body only ends when the server closes.
      ScriptedServer server(Script{{"HTTP/1.1 200 OK\r\n" + c.head + "\r\n"}, {c.body, 2}},
                            c.ending);
      Outcome outcome = run(plainClient(server.port()), c.handlers);
      EXPECT_EQ(c.calls, outcome.calls);
      EXPECT_EQ(c.chunks, outcome.chunks);
      EXPECT_EQ(c.responseBody, outcome.body);
   }
}

// A chunked body that does not end at its last chunk is no complete response: the chunks that
// came whole are handed on, then an error, never the end mark or a response with a body cut
// short (a followed log would otherwise look complete). The connection may end before the last
// chunk, or the framing may break, after which nothing can be read on whether the server then
// closes or waits.
TEST_F(HttpClientTest, ChunkedBodyThatDoesNotEndAtItsLastChunkIsAnError)
{
   struct Case
   {
      const char* name;
      std::string body;
      Handlers handlers;
      std::vector<std::string> calls;
      std::vector<std::string> chunks;
      // the framing breaks, rather than the connection ending early
      bool malformed;
   };
   // malformed rows break the framing. The others end the connection before the last chunk,
   // including "cut before any chunk", where only the head is sent. The size 4000001 is above the
   // client's limit for a chunk.
   const std::vector<Case> cases = {
      {"cut inside a chunk", "5\r\nhello\r\n8\r\nabc", Handlers::ChunkOnly, {"chunk", "error"},
       {"hello"}, false},
      {"cut after a whole chunk", "5\r\nhello\r\n", Handlers::ChunkOnly, {"chunk", "error"}, {"hello"},
       false},
      {"cut inside a size line", "5\r\nhello\r\n1", Handlers::ChunkOnly, {"chunk", "error"}, {"hello"},
       false},
      {"cut before any chunk", "", Handlers::ChunkOnly, {"error"}, {}, false},
      {"cut without a chunk handler", "5\r\nhello\r\n", Handlers::ResponseOnly, {"error"}, {}, false},
      {"cut with both handlers", "5\r\nhello\r\n", Handlers::Both, {"chunk", "error"}, {"hello"}, false},
      {"an LF where the size line's CR belongs", "4\r\nWiki\r\n5\npedia\r\n0\r\n\r\n",
       Handlers::ChunkOnly, {"chunk", "error"}, {"Wiki"}, true},
      {"a size line without digits", "4\r\nWiki\r\nzz\r\npedia\r\n0\r\n\r\n", Handlers::ChunkOnly,
       {"chunk", "error"}, {"Wiki"}, true},
      {"an empty size line", "4\r\nWiki\r\n\r\n5\r\npedia\r\n0\r\n\r\n", Handlers::Both,
       {"chunk", "error"}, {"Wiki"}, true},
      {"a size beyond the bound", "4\r\nWiki\r\n4000001\r\nabc", Handlers::ChunkOnly,
       {"chunk", "error"}, {"Wiki"}, true},
      {"malformed without a chunk handler", "4\r\nWiki\r\n5\npedia\r\n0\r\n\r\n", Handlers::ResponseOnly,
       {"error"}, {}, true},
   };
   for (const Case& c : cases)
   {
      for (const Ending ending : {Ending::Close, Ending::WaitForClient})
      {
         // A connection cut early only shows up as a close, so rows that are not malformed run
         // only with Ending::Close. A framing error must end the exchange even while the server
         // keeps the connection open.
         if (ending == Ending::WaitForClient && !c.malformed)
            continue;
         SCOPED_TRACE(std::string(c.name) + (ending == Ending::Close ? ", then closed" : ", kept open"));
         Script script{{kChunkedHead}};
         // An empty body means the server sends only the head before it ends.
         if (!c.body.empty())
            script.push_back({c.body, 2});
         ScriptedServer server(script, ending);
         Outcome outcome = run(plainClient(server.port()), c.handlers);
         EXPECT_EQ(c.calls, outcome.calls);
         EXPECT_EQ(c.chunks, outcome.chunks);
         // A broken framing is reported as EPROTO and an early close as ECONNABORTED. The check on
         // the description keeps the two cases apart.
         EXPECT_EQ(c.malformed ? EPROTO : ECONNABORTED, outcome.error.code().value());
         EXPECT_EQ(c.malformed ? "Malformed chunked body" : "Connection closed before the last chunk of the body",
                   outcome.error.getProperty("description"));
      }
   }
}

TEST_F(HttpClientTest, BodyCutBeforeItsAnnouncedLengthIsAnError)
{
   struct Case
   {
      const char* name;
      std::string response;
      Handlers handlers;
      std::vector<std::string> calls;
      std::string body;
   };
   // Rows that expect an error need Content-Length to be a plain decimal number, possibly with
   // spaces around it, and the body to stop short of it. A longer body is kept whole, an
   // unparsable length delimits nothing, and 204 and 304 never have a body.
   const std::vector<Case> cases = {
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello", Handlers::ResponseOnly,
       {"error"}, ""},
      {"cut short with a chunk handler", "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nhello",
       Handlers::ChunkOnly, {"error"}, ""},
      {"cut before any byte", "HTTP/1.1 200 OK\r\nContent-Length:  5 \r\n\r\n", Handlers::ResponseOnly,
       {"error"}, ""},
      {"whole", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", Handlers::ResponseOnly,
       {"response"}, "hello"},
      {"whole with a chunk handler", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       Handlers::ChunkOnly, {"end"}, "hello"},
      // bytes beyond the length are kept, as the body is read to the close
      {"longer", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello", Handlers::ResponseOnly,
       {"response"}, "hello"},
      // a length that is no plain decimal number delimits nothing
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nhello", Handlers::ResponseOnly,
       {"response"}, "hello"},
      {"length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhi",
       Handlers::ResponseOnly, {"response"}, "hi"},
      {"length beyond 64 bits", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\nhi",
       Handlers::ResponseOnly, {"response"}, "hi"},
      // these statuses never have a body, whatever their length says
      {"no content", "HTTP/1.1 204 No Content\r\nContent-Length: 12\r\n\r\n", Handlers::ResponseOnly,
       {"response"}, ""},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 12\r\n\r\n", Handlers::ResponseOnly,
       {"response"}, ""},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      ScriptedServer server(Script{{c.response}});
      Outcome outcome = run(plainClient(server.port()), c.handlers);
      EXPECT_EQ(c.calls, outcome.calls) << outcome.error.summary();
      // Only failing rows check the error code and description; successful rows check the body
      // instead.
      if (c.calls.front() == "error")
      {
         EXPECT_EQ(ECONNABORTED, outcome.error.code().value());
         EXPECT_EQ("Connection closed before the end of the body announced by its Content-Length",
                   outcome.error.getProperty("description"));
      }
      else
      {
         EXPECT_EQ(c.body, outcome.body);
      }
   }
}

TEST_F(HttpClientTest, BadStatusLinesEndInAnError)
{
   struct Case
   {
      std::string statusLine;
      int code;
      std::string descriptionStart;
   };
   // Each row gives a status line, the expected error code and the expected start of the
   // description. An empty start means the description must be empty. A malformed version is
   // reported as 71 with "Bad http version", and a line with no code as 71 with no description.
   // "HTTP/1.x" instead ends with 131 and the "Unexpected exception: " prefix that a throwing
   // chunk handler also gets.
   const std::vector<Case> cases = {
      {"HTTP/2 200 OK\r\n", 71, "Bad http version: HTTP/2"},
      {"HTTP/1.1 OK\r\n", 71, ""},
      {"\r\n", 71, ""},
      {"HTTP/1.x 200 OK\r\n", 131, "Unexpected exception: "},
      {"HTTPS1.1 200 OK\r\n", 71, "Bad http version: HTTPS1.1"},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.statusLine);
      // A header line and the blank line are appended, so the status line is the only thing that
      // varies.
      ScriptedServer server(Script{{c.statusLine + "X: y\r\n\r\n"}});
      Outcome outcome = run(plainClient(server.port()));
      ASSERT_EQ((std::vector<std::string>{"error"}), outcome.calls);
      EXPECT_EQ(boost::system::system_category(), outcome.error.code().category());
      EXPECT_EQ(c.code, outcome.error.code().value());
      std::string description = outcome.error.getProperty("description");
      if (c.descriptionStart.empty())
         EXPECT_EQ("", description);
      else
         EXPECT_EQ(0u, description.find(c.descriptionStart)) << description;
   }
}

TEST_F(HttpClientTest, ServerClosingBeforeTheHeaderBlockEndsIsAnError)
{
   // The header block never gets its blank line before the close. The expected error is
   // end-of-file itself, not a protocol error.
   ScriptedServer server(Script{{"HTTP/1.1 200 OK\r\nX: y\r\n"}});
   Outcome outcome = run(plainClient(server.port()));
   ASSERT_EQ((std::vector<std::string>{"error"}), outcome.calls);
   EXPECT_EQ(boost::asio::error::eof, outcome.error.code());
}

// A peer that never ends its status line or its header block must not make the client buffer
// without end: the exchange ends with a protocol error (71) as soon as the bound is passed, long
// before the request time-out.
TEST_F(HttpClientTest, EndlessHeadLinesAreRefused)
{
   // 3 * 1024 * 1024 = 3,145,728 bytes with no line end, more than the client is expected to
   // buffer for a head.
   const std::string endless(3 * 1024 * 1024, 'a');
   struct Case
   {
      const char* name;
      std::string bytes;
      Handlers handlers;
   };
   const std::vector<Case> cases = {
      {"a status line that never ends", "HTTP/1.1 200 " + endless, Handlers::ResponseOnly},
      {"a header line that never ends", "HTTP/1.1 200 OK\r\nX-Long: " + endless, Handlers::ResponseOnly},
      {"header lines that never end", "HTTP/1.1 200 OK\r\n" + [] {
          // Each line is 8 + 40 + 2 = 50 bytes, so the loop stops after 62,915 lines, at 3,145,750
          // bytes. Every line is well-formed; only the total size goes beyond the bound.
          std::string lines;
          while (lines.size() < 3 * 1024 * 1024)
             lines += "X-Many: 0123456789012345678901234567890123456789\r\n";
          return lines;
       }(), Handlers::ResponseOnly},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      ScriptedServer server(Script{{c.bytes}}, Ending::WaitForClient);
      boost::shared_ptr<IAsyncClient> client = plainClient(server.port());
      // A 10 s request bound under the 20 s loop cap. The expected error is 71, so the exchange
      // must have been ended by the size bound, not by this timer.
      client->setRequestTimeout(boost::posix_time::seconds(10));
      Outcome outcome = run(client, c.handlers);
      ASSERT_EQ((std::vector<std::string>{"error"}), outcome.calls);
      EXPECT_EQ(71, outcome.error.code().value());
      EXPECT_EQ(boost::system::system_category(), outcome.error.code().category());
   }
}

TEST_F(HttpClientTest, ConnectionFailures)
{
   {
      SCOPED_TRACE("refused");
      Outcome outcome = run(plainClient(test::closedPort()));
      ASSERT_EQ((std::vector<std::string>{"error"}), outcome.calls);
      EXPECT_EQ(boost::system::system_category(), outcome.error.code().category());
      // The code expected when a connection is refused. ConnectionRetry tests and SocketUtilsTest
      // use the same value.
      EXPECT_EQ(111, outcome.error.code().value());
   }
   {
      SCOPED_TRACE("unknown host");
      // a label longer than 63 bytes cannot be looked up, so nothing leaves the machine
      Outcome outcome = run(plainClient("80", std::string(64, 'a') + ".invalid"));
      ASSERT_EQ((std::vector<std::string>{"error"}), outcome.calls);
      EXPECT_TRUE(outcome.error.isError());
      // The lookup failure has to be some error other than the refusal, which shows no connect was
      // made.
      EXPECT_NE(111, outcome.error.code().value());
   }
   {
      SCOPED_TRACE("localhost tries each address in turn");
      ScriptedServer server(Script{{"HTTP/1.1 200 OK\r\nX: y\r\n\r\nfine"}});
      // "localhost" may resolve to more than one address. The exchange succeeds only if the client
      // moves on from an address that does not answer to the one the server listens on.
      Outcome outcome = run(plainClient(server.port(), "localhost"));
      EXPECT_EQ("fine", outcome.body);
   }
}

TEST_F(HttpClientTest, LineBreaksInTheRequestAreRefusedBeforeConnecting)
{
   struct Case
   {
      const char* name;
      std::function<void(Request&)> spoil;
   };
   // Each row puts a CR or LF into one part of the request line or a header. All must fail with
   // error 22 before any connection is opened.
   const std::vector<Case> cases = {
      {"header value", [](Request& r) { r.setHeader("X-Name", "a\r\nInjected: yes"); }},
      {"header name", [](Request& r) { r.setHeader("X-Na\nme", "a"); }},
      {"target", [](Request& r) { r.setUri("/a HTTP/1.1\r\nInjected: yes\r\n\r\nGET /b"); }},
      {"method", [](Request& r) { r.setMethod("GET\r"); }},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      ScriptedServer server(Script{{"HTTP/1.1 200 OK\r\nX: y\r\n\r\n"}});
      boost::shared_ptr<IAsyncClient> client = plainClient(server.port());
      c.spoil(client->request());
      Outcome outcome = run(client);
      ASSERT_EQ((std::vector<std::string>{"error"}), outcome.calls);
      EXPECT_EQ(22, outcome.error.code().value());
      // No connection at all, so the check happens before connecting, not as the request is
      // written.
      EXPECT_EQ(0u, server.connections());
   }
}

TEST_F(HttpClientTest, ExecuteFromTheEventLoopReportsOnlyAfterItReturns)
{
   // A caller that holds a lock of its own while it starts a request must not meet its handler
   // inside the call, also when it calls from a thread of the event loop.
   std::vector<std::string> calls;
   bool returned = false;
   // Posting makes execute run on the event loop's own thread, which is the case under test.
   boost::asio::post(io_, [&]() {
      boost::shared_ptr<IAsyncClient> client = plainClient("9");
      // The injected line break makes execute fail at once, before any connection to port 9 is
      // tried.
      client->request().setHeader("X-Name", "a\r\nInjected: yes");
      client->execute(
         [&](const Response&) { calls.push_back(returned ? "response" : "response inside"); },
         [&](const Error&) { calls.push_back(returned ? "error" : "error inside"); });
      // returned is only set after execute has come back. An "... inside" entry would mean the
      // handler ran during the call itself.
      returned = true;
   });
   runLoop();
   EXPECT_EQ((std::vector<std::string>{"error"}), calls);
}

TEST_F(HttpClientTest, CloseInsideTheChunkHandler)
{
   // both chunks come in one piece; the rest would follow later
   const Script script{{std::string(kChunkedHead) + "4\r\nWiki\r\n5\r\npedia\r\n"},
                       {"3\r\nabc\r\n0\r\n\r\n", 100}};
   {
      SCOPED_TRACE("the chunks of the same read still arrive, then nothing");
      ScriptedServer server(script, Ending::WaitForClient);
      boost::shared_ptr<IAsyncClient> client = plainClient(server.port());
      std::vector<std::string> calls;
      client->execute([&](const Response&) { calls.push_back("response"); },
                      [&](const Error&) { calls.push_back("error"); },
                      [&](const Response&, const std::string& chunk) {
                         calls.push_back(chunk.empty() ? "end" : chunk);
                         // Closing on the first chunk can still let chunks already parsed from the
                         // same read come through. That is why at most two calls are accepted and
                         // "abc" never arrives.
                         client->close();
                      });
      runLoop();
      // the piece may be split by the network; at least the first chunk and nothing after "abc"
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ("Wiki", calls[0]);
      EXPECT_LE(calls.size(), 2u);
   }
   {
      SCOPED_TRACE("closing on the last chunk still gives the end mark");
      ScriptedServer server(Script{{std::string(kChunkedHead) + kWikipedia}}, Ending::WaitForClient);
      boost::shared_ptr<IAsyncClient> client = plainClient(server.port());
      std::vector<std::string> calls;
      client->execute([&](const Response&) { calls.push_back("response"); },
                      [&](const Error&) { calls.push_back("error"); },
                      [&](const Response&, const std::string& chunk) {
                         calls.push_back(chunk.empty() ? "end" : chunk);
                         // The zero-size last chunk arrives in the same piece as "pedia", so the
                         // end mark is still delivered after the close.
                         if (chunk == "pedia")
                            client->close();
                      });
      runLoop();
      EXPECT_EQ((std::vector<std::string>{"Wiki", "pedia", "end"}), calls);
   }
}

TEST_F(HttpClientTest, CloseFromAnotherThreadEndsTheExchangeSilently)
{
   ScriptedServer server(Script{{std::string(kChunkedHead) + "4\r\nWiki\r\n"}}, Ending::WaitForClient);
   boost::shared_ptr<IAsyncClient> client = plainClient(server.port());
   // Atomic because the loop thread writes these counters while the main thread polls chunks.
   std::atomic<int> chunks(0);
   std::atomic<int> others(0);
   client->execute([&](const Response&) { ++others; }, [&](const Error&) { ++others; },
                   [&](const Response&, const std::string& chunk) {
                      if (chunk.empty())
                         ++others;
                      else
                         ++chunks;
                   });
   // The loop runs on its own thread so that close() below comes from a thread outside the event
   // loop.
   std::thread loop([this]() { io_.run_for(std::chrono::seconds(20)); });
   while (chunks == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));

   client->close();
   // A second close must be harmless and must not produce a handler call.
   client->close();
   loop.join();
   EXPECT_TRUE(io_.stopped());
   EXPECT_EQ(1, chunks);
   // After close, no response, error or end mark arrives, and the loop runs out of work.
   EXPECT_EQ(0, others);
}

TEST_F(HttpClientTest, ExceptionsFromHandlers)
{
   {
      SCOPED_TRACE("a chunk handler that throws ends the exchange with 131");
      ScriptedServer server(Script{{std::string(kChunkedHead) + kWikipedia}}, Ending::WaitForClient);
      boost::shared_ptr<IAsyncClient> client = plainClient(server.port());
      std::vector<Error> errors;
      // An empty ResponseHandler leaves the chunk handler as the only receiver of the body. Its
      // first call throws.
      client->execute(ResponseHandler(), [&](const Error& e) { errors.push_back(e); },
                      [&](const Response&, const std::string&) { throw std::runtime_error("boom"); });
      runLoop();
      ASSERT_EQ(1u, errors.size());
      // The exception is turned into a single error 131 whose description carries the exception's
      // message.
      EXPECT_EQ(131, errors[0].code().value());
      EXPECT_EQ("Unexpected exception: boom", errors[0].getProperty("description"));
   }
   {
      SCOPED_TRACE("a response handler that throws is not reported");
      ScriptedServer server(Script{{"HTTP/1.1 200 OK\r\nX: y\r\n\r\n"}});
      boost::shared_ptr<IAsyncClient> client = plainClient(server.port());
      int errors = 0;
      // Throwing a non-standard type (an int) from the response handler must not lead to an
      // error-handler call afterwards.
      client->execute([](const Response&) { throw 42; }, [&](const Error&) { ++errors; });
      runLoop();
      EXPECT_EQ(0, errors);
   }
   {
      SCOPED_TRACE("an error handler that throws does not escape the event loop");
      boost::shared_ptr<IAsyncClient> client = plainClient(test::closedPort());
      // The refused connection gives an error, and the error handler itself throws. runLoop must
      // still return normally.
      client->execute(ResponseHandler(), [](const Error&) { throw std::runtime_error("again"); });
      EXPECT_NO_THROW(runLoop());
   }
}

TEST_F(HttpClientTest, OneShotRequestsAreBoundedAndStreamsAreNot)
{
   {
      SCOPED_TRACE("a server that never answers");
      ScriptedServer server(Script{}, Ending::WaitForClient);
      boost::shared_ptr<IAsyncClient> client = plainClient(server.port());
      // A silent server with a 100 ms request bound must give a timeout error. The 5 s check
      // leaves room for a slow machine.
      client->setRequestTimeout(boost::posix_time::milliseconds(100));
      auto start = std::chrono::steady_clock::now();
      Outcome outcome = run(client);
      ASSERT_EQ((std::vector<std::string>{"error"}), outcome.calls);
      EXPECT_EQ(110, outcome.error.code().value());
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
   }
   {
      SCOPED_TRACE("a stream stays open past the request bound");
      ScriptedServer server(Script{{std::string(kChunkedHead) + "4\r\nWiki\r\n"},
                                   {"5\r\npedia\r\n0\r\n\r\n", 300}},
                            Ending::WaitForClient);
      boost::shared_ptr<IAsyncClient> client = plainClient(server.port());
      // The second chunk comes after the 50 ms bound has passed. With a chunk handler, the
      // exchange still finishes normally, so the request bound does not apply to it.
      client->setRequestTimeout(boost::posix_time::milliseconds(50));
      Outcome outcome = run(client, Handlers::ChunkOnly);
      EXPECT_EQ((std::vector<std::string>{"chunk", "chunk", "end"}), outcome.calls);
   }
   {
      SCOPED_TRACE("a TLS handshake that never completes hits the connect bound");
      // a plain server that says nothing: the client waits for the server's hello
      ScriptedServer server(Script{}, Ending::WaitForClient);
      boost::shared_ptr<IAsyncClient> client = tlsClient(server.port());
      client->setConnectTimeout(boost::posix_time::milliseconds(100));
      // not_a_date_time removes the request bound, so only the connect bound can end the stalled
      // handshake. The description names the connect phase.
      client->setRequestTimeout(boost::posix_time::not_a_date_time);
      Outcome outcome = run(client);
      ASSERT_EQ((std::vector<std::string>{"error"}), outcome.calls);
      EXPECT_EQ(110, outcome.error.code().value());
      EXPECT_EQ("Timed out while connecting", outcome.error.getProperty("description"));
   }
}

TEST_F(HttpClientTest, ConnectionRetryCallsTheRecoveryFunctionUntilTheDeadline)
{
   std::vector<bool> firstFlags;
   Outcome outcome;
   auto elapsed = runWithASecondOfRetries(
      [&](const Request&, bool first) {
         firstFlags.push_back(first);
         return Success();
      },
      &outcome);

   ASSERT_EQ((std::vector<std::string>{"error"}), outcome.calls);
   EXPECT_EQ(111, outcome.error.code().value());
   // At least a second passes, because retrying goes on until the bound and does not stop after
   // the first refusal.
   EXPECT_GE(elapsed, std::chrono::seconds(1));
   // Only the first call sees first == true; every later retry sees false.
   ASSERT_GE(firstFlags.size(), 3u);
   EXPECT_TRUE(firstFlags[0]);
   for (std::size_t i = 1; i < firstFlags.size(); ++i)
      EXPECT_FALSE(firstFlags[i]);
}

// Run under libfaketime (see tests/cpp/CMakeLists.txt), which names the file that sets the wall
// clock's offset; skipped elsewhere. The clock goes back an hour at the first
// refusal: the retries still end one second after it.
TEST_F(HttpClientTest, ConnectionRetriesEndAtTheirBoundWhenTheClockStepsBack)
{
   // SteppedClock::available() decides whether the wall clock can be moved from inside the test.
   if (!quarvel::test::SteppedClock::available())
      GTEST_SKIP() << "needs libfaketime and FAKETIME_TIMESTAMP_FILE";
   const quarvel::test::SteppedClock clock;

   Outcome outcome;
   auto elapsed = runWithASecondOfRetries(
      [&clock](const Request&, bool first) {
         // The wall clock is set an hour back on the first call only, after the first refusal.
         if (first)
            clock.set("-3600");
         return Success();
      },
      &outcome);

   ASSERT_EQ((std::vector<std::string>{"error"}), outcome.calls);
   EXPECT_EQ(111, outcome.error.code().value());
   // Under 5 s, so the one-second bound was not stretched by an hour when the wall clock stepped
   // back.
   EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST_F(HttpClientTest, RecoveryFunctionErrorStopsRetrying)
{
   boost::shared_ptr<IAsyncClient> client = plainClient(test::closedPort());
   // A 10 s bound with a recovery function that always fails. The error ends the exchange on the
   // first call, and the function's description is reported in place of the refusal.
   client->setConnectionRetryProfile(ConnectionRetryProfile(
      boost::posix_time::seconds(10), boost::posix_time::milliseconds(10),
      [](const Request&, bool) { return systemError(1, "cannot recover", ERROR_LOCATION); }));
   Outcome outcome = run(client);
   ASSERT_EQ((std::vector<std::string>{"error"}), outcome.calls);
   EXPECT_EQ("cannot recover", outcome.error.getProperty("description"));
}

TEST_F(HttpClientTest, ConnectionRetriesWithoutEndGoOnUntilTheRecoveryFunctionStops)
{
   // An endless bound: the retries go on; the recovery function ends them at its tenth call.
   boost::shared_ptr<IAsyncClient> client = plainClient(test::closedPort());
   int calls = 0;
   client->setConnectionRetryProfile(ConnectionRetryProfile(
      boost::posix_time::pos_infin, boost::posix_time::milliseconds(5), [&calls](const Request&, bool) {
         // Calls 1 to 9 return Success; the tenth call has ++calls equal to 10 and returns the
         // error.
         return ++calls < 10 ? Success() : systemError(1, "cannot recover", ERROR_LOCATION);
      }));
   Outcome outcome = run(client);
   ASSERT_EQ((std::vector<std::string>{"error"}), outcome.calls);
   EXPECT_EQ("cannot recover", outcome.error.getProperty("description"));
   // Exactly 10: after the recovery function's error, no further call is made, even with an
   // endless bound.
   EXPECT_EQ(10, calls);
}

TEST_F(HttpClientTest, TlsVerifiesTheServer)
{
   const TestCertificates& certificates = TestCertificates::get();
   const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";

   struct Case
   {
      const char* name;
      const test::TlsFiles* files;
      std::string host;
      bool verify;
      bool succeeds;
   };
   // Each row picks a certificate set, the name or address to connect to, and whether verification
   // is on. A certificate for another name fails both by address and by name. An untrusted
   // authority is accepted only with verification off.
   const std::vector<Case> cases = {
      {"good certificate by address", &certificates.good, "127.0.0.1", true, true},
      {"good certificate by name", &certificates.good, "localhost", true, true},
      {"certificate for another name", &certificates.wrongName, "127.0.0.1", true, false},
      {"certificate for another name by name", &certificates.wrongName, "localhost", true, false},
      {"untrusted authority", &certificates.untrusted, "127.0.0.1", true, false},
      {"untrusted authority without verification", &certificates.untrusted, "127.0.0.1", false, true},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      // The server presents the row's certificate files over TLS, then closes.
      ScriptedServer server(Script{{response}}, Ending::Close, c.files);
      Outcome outcome = run(tlsClient(server.port(), c.host, c.verify));
      if (c.succeeds)
      {
         ASSERT_EQ((std::vector<std::string>{"response"}), outcome.calls) << outcome.error.summary();
         EXPECT_EQ("secret", outcome.body);
         // a name is sent for name-routed endpoints, an address never
         EXPECT_EQ(c.host == "localhost" ? "localhost" : "", server.serverName());
      }
      else
      {
         ASSERT_EQ((std::vector<std::string>{"error"}), outcome.calls);
         EXPECT_TRUE(outcome.error.isError());
         // nothing was sent to a server that failed verification
         EXPECT_EQ("", server.request());
      }
   }
}

TEST_F(HttpClientTest, TlsBodyEndsCleanlyWithAndWithoutCloseNotifyUnlessItIsCutShort)
{
   const TestCertificates& certificates = TestCertificates::get();
   // Each block runs twice: once with the server closing without close_notify, and once with it
   // sending close_notify.
   for (Ending ending : {Ending::Close, Ending::CloseNotify})
   {
      SCOPED_TRACE(ending == Ending::Close ? "without close_notify" : "with close_notify");
      {
         // "short body" is exactly 10 bytes, so the body is complete however the TLS session ends.
         ScriptedServer server(Script{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort body"}},
                               ending, &certificates.good);
         Outcome outcome = run(tlsClient(server.port()));
         ASSERT_EQ((std::vector<std::string>{"response"}), outcome.calls) << outcome.error.summary();
         EXPECT_EQ("short body", outcome.body);
         // The TLS client adds the same "Connection: close" override as the last header.
         EXPECT_NE(std::string::npos, server.request().find("Connection: close\r\n\r\n"));
      }
      {
         // Whatever the TLS ending, a body shorter than its length was cut short.
         ScriptedServer server(Script{{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort body"}},
                               ending, &certificates.good);
         Outcome outcome = run(tlsClient(server.port()));
         // 10 bytes against an announced 100 must give ECONNABORTED, even with a clean
         // close_notify.
         EXPECT_EQ((std::vector<std::string>{"error"}), outcome.calls);
         EXPECT_EQ(ECONNABORTED, outcome.error.code().value());
      }
      {
         // The last chunk ends the body before the server's ending, so both endings give chunk
         // then end.
         ScriptedServer server(Script{{kChunkedHead}, {"4\r\nWiki\r\n0\r\n\r\n", 2}}, ending,
                               &certificates.good);
         Outcome outcome = run(tlsClient(server.port()), Handlers::ChunkOnly);
         EXPECT_EQ((std::vector<std::string>{"chunk", "end"}), outcome.calls) << outcome.error.summary();
      }
      {
         // Whatever the TLS ending, a chunked body without its last chunk was cut short.
         ScriptedServer server(Script{{kChunkedHead}, {"4\r\nWiki\r\n", 2}}, ending, &certificates.good);
         // With no last chunk, the exchange ends with ECONNABORTED after the one complete chunk,
         // in both endings.
         Outcome outcome = run(tlsClient(server.port()), Handlers::ChunkOnly);
         EXPECT_EQ((std::vector<std::string>{"chunk", "error"}), outcome.calls);
         EXPECT_EQ(ECONNABORTED, outcome.error.code().value());
      }
   }
}

TEST(SocketUtilsTest, ConnectionTerminatedErrors)
{
   struct Case
   {
      boost::system::error_code code;
      bool terminated;
   };
   // Each row pairs an error code with whether isConnectionTerminatedError must report it as a
   // terminated connection. End-of-file and a generic-category code are included alongside the
   // system codes. The refusal code 111 and operation_aborted must not count as terminated.
   const std::vector<Case> cases = {
      {boost::system::error_code(110, boost::system::system_category()), true},
      {boost::system::error_code(104, boost::system::system_category()), true},
      {boost::system::error_code(9, boost::system::system_category()), true},
      {boost::system::error_code(32, boost::system::system_category()), true},
      {boost::asio::error::eof, true},
      {boost::system::error_code(2, boost::system::generic_category()), true},
      {boost::system::error_code(111, boost::system::system_category()), false},
      {boost::asio::error::operation_aborted, false},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.code.message());
      // Each code is wrapped in an Error first, so it is the Error that gets classified.
      EXPECT_EQ(c.terminated, isConnectionTerminatedError(Error(c.code, ERROR_LOCATION)));
   }
}

} // anonymous namespace
} // namespace http
} // namespace core
} // namespace quarvel
