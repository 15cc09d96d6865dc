/*
 * KubernetesTestServers.hpp
 *
 * Test helpers for the Kubernetes client: a scripted HTTP(S) server that records the exact bytes
 * of each request and answers with scripted bytes, a websocket server (plain or TLS) that records
 * the handshake and the messages it receives and can also answer plain REST requests, a test
 * certificate authority that the process trusts, a log collector and an event-loop runner.
 */

#ifndef QUARVEL_TESTS_KUBERNETES_TEST_SERVERS_HPP
#define QUARVEL_TESTS_KUBERNETES_TEST_SERVERS_HPP

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

// before websocketpp, whose handlers it concerns
#include <vorlent/impls/kubernetes/WebsocketStrand.hpp>

#include <websocketpp/config/asio.hpp>
#include <websocketpp/server.hpp>

#include <core/LogWriter.hpp>
#include <core/system/System.hpp>

namespace quarvel {
namespace tests {

// ---- certificates ----

// A certificate authority made for this test process, which the process trusts through
// SSL_CERT_FILE, with a server certificate for "localhost" and 127.0.0.1 and one for another name.
struct TestCertificates
{
   std::string directory;
   std::string caFile;
   // what SSL_CERT_FILE names: our authority and those added with trustAlso
   std::string bundleFile;
   std::string serverCertFile;
   std::string serverKeyFile;
   std::string otherCertFile;
   std::string otherKeyFile;

   static const TestCertificates& get()
   {
      static TestCertificates certificates;
      return certificates;
   }

   ~TestCertificates()
   {
      boost::system::error_code ignored;
      if (!directory.empty())
         boost::filesystem::remove_all(directory, ignored);
   }

private:
   static void run(const std::string& command)
   {
      if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
         throw std::runtime_error("failed: " + command);
   }

   static void makeServerCertificate(const std::string& dir,
                                     const std::string& name,
                                     const std::string& altNames)
   {
      std::string ext = dir + "/" + name + ".ext";
      std::FILE* file = std::fopen(ext.c_str(), "w");
      std::fprintf(file, "subjectAltName=%s\n", altNames.c_str());
      std::fclose(file);
      run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + dir +
          "/" + name + ".key -out " + dir + "/" + name + ".csr -subj /CN=" + name);
      run("openssl x509 -req -in " + dir + "/" + name + ".csr -CA " + dir + "/ca.pem -CAkey " +
          dir + "/ca.key -CAcreateserial -out " + dir + "/" + name + ".pem -days 2 -extfile " +
          ext);
   }

   TestCertificates()
   {
      TestCertificates& c = *this;
      c.directory =
         (boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("kapi-%%%%%%%%"))
            .string();
      boost::filesystem::create_directories(c.directory);
      const std::string& d = c.directory;
      run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
          d + "/ca.key -out " + d + "/ca.pem -days 2 -subj /CN=QuarvelTestCA");
      makeServerCertificate(d, "localhost", "DNS:localhost,IP:127.0.0.1");
      makeServerCertificate(d, "other", "DNS:other.example");
      c.caFile = d + "/ca.pem";
      c.serverCertFile = d + "/localhost.pem";
      c.serverKeyFile = d + "/localhost.key";
      c.otherCertFile = d + "/other.pem";
      c.otherKeyFile = d + "/other.key";
      c.bundleFile = d + "/bundle.pem";
      run("cp " + c.caFile + " " + c.bundleFile);
      // OpenSSL reads this whenever a context loads the default verify paths
      ::setenv("SSL_CERT_FILE", c.bundleFile.c_str(), 1);
   }

public:
   // Adds another authority (a PEM file) to the ones this process trusts.
   static void trustAlso(const std::string& caFile)
   {
      const TestCertificates& certificates = get();
      std::ifstream in(caFile, std::ios::binary);
      std::ofstream out(certificates.bundleFile, std::ios::binary | std::ios::app);
      out << "\n" << in.rdbuf();
   }

   TestCertificates(const TestCertificates&) = delete;
   TestCertificates& operator=(const TestCertificates&) = delete;
};

// ---- HTTP reply helpers ----

inline std::string httpReply(int status,
                             const std::string& reason,
                             const std::string& body,
                             const std::string& extraHeaders = std::string())
{
   std::ostringstream os;
   os << "HTTP/1.1 " << status << " " << reason << "\r\n"
      << "Content-Type: application/json\r\n"
      << "Content-Length: " << body.size() << "\r\n"
      << extraHeaders << "\r\n"
      << body;
   return os.str();
}

// One HTTP chunk per piece; `end` appends the last chunk.
inline std::string chunkedReply(int status,
                                const std::string& reason,
                                const std::vector<std::string>& pieces,
                                bool end = true)
{
   std::ostringstream os;
   os << "HTTP/1.1 " << status << " " << reason << "\r\n"
      << "Transfer-Encoding: chunked\r\n\r\n";
   for (const std::string& piece : pieces)
      os << std::hex << piece.size() << "\r\n" << piece << "\r\n";
   if (end)
      os << "0\r\n\r\n";
   return os.str();
}

// ---- scripted HTTP server ----

// Accepts connections on 127.0.0.1, reads each request whole (head and Content-Length body),
// records its bytes and writes the scripted reply. The connection is then closed, or held open
// until the client closes it.
class ScriptedHttpServer
{
public:
   struct Reply
   {
      Reply() {}
      Reply(const std::string& bytes, bool holdOpen = false) : bytes(bytes), holdOpen(holdOpen) {}
      std::string bytes;
      bool holdOpen = false;
   };
   typedef std::function<Reply(const std::string& request)> Responder;

   // With `tls`, the server speaks TLS with the certificate for localhost (or the other name).
   explicit ScriptedHttpServer(Responder responder, bool tls = false, bool otherName = false)
      : responder_(std::move(responder)),
        acceptor_(ioContext_,
                  boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        tlsContext_(boost::asio::ssl::context::tls_server),
        tls_(tls)
   {
      if (tls)
      {
         const TestCertificates& certificates = TestCertificates::get();
         tlsContext_.use_certificate_chain_file(otherName ? certificates.otherCertFile
                                                          : certificates.serverCertFile);
         tlsContext_.use_private_key_file(
            otherName ? certificates.otherKeyFile : certificates.serverKeyFile,
            boost::asio::ssl::context::pem);
      }
      port_ = acceptor_.local_endpoint().port();
      acceptThread_ = std::thread([this]() { acceptLoop(); });
   }

   ~ScriptedHttpServer() { stop(); }

   unsigned short port() const { return port_; }

   // The bytes of every request read so far, in the order they were completed.
   std::vector<std::string> requests() const
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return requests_;
   }

   // The number of connections that have ended (closed by either side).
   int closedConnections() const { return closed_; }

   void stop()
   {
      if (stopping_.exchange(true))
         return;
      // wake the blocking accept with a connection of our own
      try
      {
         boost::asio::io_context wake;
         boost::asio::ip::tcp::socket socket(wake);
         socket.connect(acceptor_.local_endpoint());
      }
      catch (...)
      {
      }
      acceptThread_.join();
      {
         std::lock_guard<std::mutex> lock(mutex_);
         for (int fd : openSockets_)
            ::shutdown(fd, SHUT_RDWR);
      }
      for (std::thread& thread : connectionThreads_)
         thread.join();
   }

private:
   typedef boost::asio::ip::tcp::socket Socket;

   void acceptLoop()
   {
      while (true)
      {
         auto socket = std::make_shared<Socket>(ioContext_);
         boost::system::error_code ec;
         acceptor_.accept(*socket, ec);
         if (stopping_ || ec)
            return;
         {
            std::lock_guard<std::mutex> lock(mutex_);
            openSockets_.insert(socket->native_handle());
         }
         connectionThreads_.emplace_back([this, socket]() {
            if (tls_)
            {
               boost::asio::ssl::stream<Socket&> stream(*socket, tlsContext_);
               boost::system::error_code handshakeError;
               stream.handshake(boost::asio::ssl::stream_base::server, handshakeError);
               if (!handshakeError)
                  serve(stream);
            }
            else
            {
               serve(*socket);
            }
            {
               std::lock_guard<std::mutex> lock(mutex_);
               openSockets_.erase(socket->native_handle());
            }
            boost::system::error_code ignored;
            socket->close(ignored);
            ++closed_;
         });
      }
   }

   template <typename Stream>
   void serve(Stream& stream)
   {
      boost::system::error_code ec;
      boost::asio::streambuf buffer;
      std::size_t headLength = boost::asio::read_until(stream, buffer, "\r\n\r\n", ec);
      if (ec)
         return;
      std::string data(boost::asio::buffers_begin(buffer.data()),
                       boost::asio::buffers_end(buffer.data()));
      std::string head = data.substr(0, headLength);
      std::size_t contentLength = 0;
      std::string::size_type at = head.find("Content-Length: ");
      if (at != std::string::npos)
         contentLength = std::stoul(head.substr(at + 16));
      while (data.size() < headLength + contentLength)
      {
         char more[4096];
         std::size_t count = stream.read_some(boost::asio::buffer(more), ec);
         if (ec)
            break;
         data.append(more, count);
      }
      {
         std::lock_guard<std::mutex> lock(mutex_);
         requests_.push_back(data);
      }

      Reply reply = responder_(data);
      boost::asio::write(stream, boost::asio::buffer(reply.bytes), ec);
      if (reply.holdOpen && !ec)
      {
         // until the client closes
         char sink[1024];
         while (!ec)
            stream.read_some(boost::asio::buffer(sink), ec);
      }
   }

   Responder responder_;
   boost::asio::io_context ioContext_;
   boost::asio::ip::tcp::acceptor acceptor_;
   boost::asio::ssl::context tlsContext_;
   bool tls_;
   unsigned short port_ = 0;
   std::atomic<bool> stopping_{false};
   std::atomic<int> closed_{0};
   std::thread acceptThread_;
   std::vector<std::thread> connectionThreads_;
   mutable std::mutex mutex_;
   std::vector<std::string> requests_;
   std::set<int> openSockets_;
};

// ---- websocket server ----

// What a websocket server does once a connection has opened.
struct WebsocketBehaviour
{
   // messages (channel 1, empty) sent right after the open
   int messagesOnOpen = 1;
   // close at once, without sending anything
   bool closeOnOpen = false;
   // a message on the error channel (3) after the messages, as the server ends an exec
   std::string errorChannel;
   // close right after the messages
   bool closeAfterMessages = false;
   // drop the connection, without a closing frame, once the messages have gone out
   bool cutAfterMessages = false;
   // refuse the upgrade (403)
   bool refuse = false;
   // TLS only: present the certificate for another host name
   bool otherName = false;
   // TLS only: accept TLS 1.3 and nothing older
   bool tls13Only = false;
   // read nothing after the open, with a small receive buffer: what the client writes piles up
   // unread and its writes stall
   bool stopReading = false;
};

// What the server saw of one websocket connection.
struct WebsocketSession
{
   std::string resource;
   std::string authorization;
   std::string host;
   // the subprotocols offered, as the header lists them
   std::string subprotocols;
   std::vector<std::pair<int, std::string> > messages;  // opcode and payload
   bool closed = false;
};

// A websocketpp server on 127.0.0.1 in its own thread; plain HTTP requests go to the REST
// responder (method and resource to status and body).
template <bool tls>
class WebsocketTestServer
{
public:
   typedef typename std::conditional<tls, websocketpp::config::asio_tls,
                                     websocketpp::config::asio>::type Config;
   typedef websocketpp::server<Config> Server;
   typedef std::function<std::pair<int, std::string>(const std::string& method,
                                                     const std::string& resource)>
      RestResponder;

   explicit WebsocketTestServer(WebsocketBehaviour behaviour = WebsocketBehaviour(),
                                RestResponder rest = RestResponder())
      : behaviour_(behaviour), rest_(std::move(rest))
   {
      server_.clear_access_channels(websocketpp::log::alevel::all);
      server_.clear_error_channels(websocketpp::log::elevel::all);
      server_.init_asio(&ioContext_);
      server_.set_reuse_addr(true);
      if (behaviour_.stopReading)
      {
         // A small receive buffer, which accepted connections take from the listening socket:
         // a client's writes stall after a few kilobytes.
         server_.set_tcp_pre_bind_handler([](typename Server::transport_type::acceptor_ptr acceptor) {
            boost::system::error_code ec;
            acceptor->set_option(boost::asio::socket_base::receive_buffer_size(4096), ec);
            return websocketpp::lib::error_code();
         });
      }
      setTls(server_, behaviour_.otherName, behaviour_.tls13Only);
      using websocketpp::connection_hdl;
      // The first subprotocol offered is taken, as the API server takes the first it knows.
      server_.set_validate_handler([this](connection_hdl handle) {
         typename Server::connection_ptr connection = server_.get_con_from_hdl(handle);
         const std::vector<std::string>& offered = connection->get_requested_subprotocols();
         if (!offered.empty())
            connection->select_subprotocol(offered.front());
         return !behaviour_.refuse;
      });
      server_.set_open_handler([this](connection_hdl handle) { onOpen(handle); });
      server_.set_message_handler(
         [this](connection_hdl handle, typename Server::message_ptr message) {
            std::lock_guard<std::mutex> lock(mutex_);
            sessions_[index(handle)].messages.emplace_back(message->get_opcode(),
                                                          message->get_payload());
         });
      server_.set_close_handler([this](connection_hdl handle) {
         std::lock_guard<std::mutex> lock(mutex_);
         sessions_[index(handle)].closed = true;
      });
      server_.set_http_handler([this](connection_hdl handle) { onHttp(handle); });
      server_.listen(
         boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
      boost::system::error_code ec;
      port_ = server_.get_local_endpoint(ec).port();
      server_.start_accept();
      thread_ = std::thread([this]() { ioContext_.run(); });
   }

   ~WebsocketTestServer()
   {
      boost::asio::post(ioContext_, [this]() {
         std::vector<std::pair<websocketpp::connection_hdl, std::size_t> > handles;
         {
            std::lock_guard<std::mutex> lock(mutex_);
            handles = handles_;
         }
         websocketpp::lib::error_code ignored;
         server_.stop_listening(ignored);
         for (const auto& entry : handles)
            server_.close(entry.first, websocketpp::close::status::going_away, "", ignored);
         ioContext_.stop();
      });
      thread_.join();
   }

   unsigned short port() const { return port_; }

   std::vector<WebsocketSession> sessions() const
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return sessions_;
   }

   // The resources of the plain HTTP requests, in order.
   std::vector<std::string> restRequests() const
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return restRequests_;
   }

private:
   template <typename S>
   static void setTls(S&, bool, bool)
   {
   }

   static void setTls(websocketpp::server<websocketpp::config::asio_tls>& server, bool otherName,
                      bool tls13Only)
   {
      server.set_tls_init_handler([otherName, tls13Only](websocketpp::connection_hdl) {
         const TestCertificates& certificates = TestCertificates::get();
         auto context =
            std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
         context->use_certificate_chain_file(otherName ? certificates.otherCertFile
                                                       : certificates.serverCertFile);
         context->use_private_key_file(
            otherName ? certificates.otherKeyFile : certificates.serverKeyFile,
            boost::asio::ssl::context::pem);
         if (tls13Only)
            ::SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_3_VERSION);
         return context;
      });
   }

   // The session index of a connection, made on first sight; called with mutex_ held.
   std::size_t index(websocketpp::connection_hdl handle)
   {
      for (const auto& entry : handles_)
      {
         if (!entry.first.owner_before(handle) && !handle.owner_before(entry.first))
            return entry.second;
      }
      handles_.emplace_back(handle, sessions_.size());
      sessions_.emplace_back();
      return sessions_.size() - 1;
   }

   void onOpen(websocketpp::connection_hdl handle)
   {
      typename Server::connection_ptr connection = server_.get_con_from_hdl(handle);
      {
         std::lock_guard<std::mutex> lock(mutex_);
         WebsocketSession& session = sessions_[index(handle)];
         session.resource = connection->get_resource();
         session.authorization = connection->get_request_header("Authorization");
         session.host = connection->get_request_header("Host");
         session.subprotocols = connection->get_request_header("Sec-WebSocket-Protocol");
      }
      websocketpp::lib::error_code ec;
      if (behaviour_.stopReading)
      {
         // A connection with no read under way is held by nothing else.
         connection->pause_reading();
         std::lock_guard<std::mutex> lock(mutex_);
         paused_.push_back(connection);
      }
      if (behaviour_.closeOnOpen)
      {
         server_.close(handle, websocketpp::close::status::normal, "", ec);
         return;
      }
      for (int i = 0; i < behaviour_.messagesOnOpen; ++i)
         server_.send(handle, std::string(1, '\x01'), websocketpp::frame::opcode::binary, ec);
      if (!behaviour_.errorChannel.empty())
         server_.send(handle, std::string(1, '\x03') + behaviour_.errorChannel,
                      websocketpp::frame::opcode::binary, ec);
      if (behaviour_.closeAfterMessages)
         server_.close(handle, websocketpp::close::status::normal, "", ec);
      if (behaviour_.cutAfterMessages)
      {
         // After the queued messages have left: the socket is closed under the connection.
         connection->set_timer(100, [connection](const websocketpp::lib::error_code&) {
            boost::system::error_code ignored;
            connection->get_raw_socket().close(ignored);
         });
      }
   }

   void onHttp(websocketpp::connection_hdl handle)
   {
      typename Server::connection_ptr connection = server_.get_con_from_hdl(handle);
      const std::string& method = connection->get_request().get_method();
      const std::string& resource = connection->get_resource();
      {
         std::lock_guard<std::mutex> lock(mutex_);
         restRequests_.push_back(method + " " + resource);
      }
      std::pair<int, std::string> reply(404, "{}");
      if (rest_)
         reply = rest_(method, resource);
      connection->set_status(static_cast<websocketpp::http::status_code::value>(reply.first));
      connection->set_body(reply.second);
   }

   WebsocketBehaviour behaviour_;
   RestResponder rest_;
   boost::asio::io_context ioContext_;
   Server server_;
   unsigned short port_ = 0;
   std::thread thread_;
   mutable std::mutex mutex_;
   std::vector<std::pair<websocketpp::connection_hdl, std::size_t> > handles_;
   std::vector<WebsocketSession> sessions_;
   std::vector<std::string> restRequests_;
   // the connections that read nothing; gone before the loop and the server
   std::vector<typename Server::connection_ptr> paused_;
};

// ---- log collector ----

// Collects every log entry of the process from the moment it is first used.
class LogCollector : public core::LogWriter
{
public:
   static LogCollector& get()
   {
      static std::shared_ptr<LogCollector> collector = []() {
         auto c = std::make_shared<LogCollector>();
         core::system::addLogWriter(c);
         return c;
      }();
      return *collector;
   }

   void log(core::system::LogLevel level, const std::string& message) override
   {
      log(std::string(), level, message);
   }

   void log(const std::string&, core::system::LogLevel, const std::string& message) override
   {
      std::lock_guard<std::mutex> lock(mutex_);
      text_ += message + "\n";
   }

   std::string text() const
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return text_;
   }

   void clear()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.clear();
   }

private:
   mutable std::mutex mutex_;
   std::string text_;
};

// ---- event loop ----

// Runs the loop on the calling thread until it has no work left; false when that takes longer
// than the limit (the test then fails instead of hanging).
inline bool runToCompletion(boost::asio::io_context& ioContext,
                            std::chrono::milliseconds limit = std::chrono::seconds(20))
{
   ioContext.restart();
   ioContext.run_for(limit);
   return ioContext.stopped();
}

// The same on a pool of threads, as the plugin runs its loop.
inline bool runToCompletionOnThreads(boost::asio::io_context& ioContext,
                                     int threads,
                                     std::chrono::milliseconds limit = std::chrono::seconds(20))
{
   ioContext.restart();
   std::vector<std::thread> pool;
   for (int i = 0; i < threads; ++i)
      pool.emplace_back([&ioContext, limit]() { ioContext.run_for(limit); });
   for (std::thread& thread : pool)
      thread.join();
   return ioContext.stopped();
}

// Runs the loop on the calling thread until the condition holds or the limit passes.
inline bool runUntil(boost::asio::io_context& ioContext,
                     const std::function<bool()>& condition,
                     std::chrono::milliseconds limit = std::chrono::seconds(20))
{
   auto deadline = std::chrono::steady_clock::now() + limit;
   while (!condition())
   {
      if (std::chrono::steady_clock::now() > deadline)
         return false;
      ioContext.restart();
      ioContext.run_for(std::chrono::milliseconds(5));
   }
   return true;
}

}  // namespace tests
}  // namespace quarvel

#endif  // QUARVEL_TESTS_KUBERNETES_TEST_SERVERS_HPP
