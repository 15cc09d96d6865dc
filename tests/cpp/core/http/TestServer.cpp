/*
 * A scripted TCP or TLS server on a loopback port picked by the kernel, for tests that need a peer
 * sending exact bytes. A background thread accepts one connection per script, in order. For each
 * it reads one request, records it with any TLS server name, then writes the script's steps with
 * their delays and ends the way Ending says. Test threads fetch records through request and
 * serverName, which wait on changed_; mutex_ guards those records and the open descriptors that
 * the destructor shuts down. TestCertificates makes certificates once per process, and closedPort
 * yields a port with no listener.
 */
#include "TestServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace quarvel {
namespace core {
namespace http {
namespace test {

namespace {

// Returns npos until the blank line ending the headers arrives, which keeps serveConnection
// reading; then the header length plus Content-Length when that header appears before the blank
// line. E.g. the blank line found at 40 with "Content-Length: 5" gives 44 + 5 = 49. Only the exact
// spelling with one space is found.
std::size_t expectedRequestLength(const std::string& received)
{
   std::string::size_type end = received.find("\r\n\r\n");
   if (end == std::string::npos)
      return std::string::npos;
   std::size_t length = end + 4;
   std::string::size_type pos = received.find("Content-Length: ");
   if (pos != std::string::npos && pos < end)
      length += std::stoul(received.substr(pos + 16));
   return length;
}

// Blocking transport over a plain socket or an OpenSSL connection.
class Connection
{
public:
   // TCP_NODELAY sends each scripted step at once, so the delays between steps reach the client as
   // written. The descriptor stays owned by the caller; with a context, an SSL object is bound to
   // it.
   Connection(int fd, SSL_CTX* pContext) : fd_(fd), pSsl_(nullptr)
   {
      int one = 1;
      ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      if (pContext)
      {
         pSsl_ = ::SSL_new(pContext);
         ::SSL_set_fd(pSsl_, fd_);
      }
   }

   ~Connection()
   {
      if (pSsl_)
         ::SSL_free(pSsl_);
   }

   // A plain connection needs no handshake; TLS succeeds only when SSL_accept returns 1.
   bool handshake() { return !pSsl_ || ::SSL_accept(pSsl_) == 1; }

   // The host name the client sent in the TLS handshake, or empty on a plain connection or when
   // none was sent.
   std::string serverName() const
   {
      const char* name = pSsl_ ? ::SSL_get_servername(pSsl_, TLSEXT_NAMETYPE_host_name) : nullptr;
      return name ? name : "";
   }

   // Returns the byte count, 0 when the peer closed and a negative value on error, for both
   // transports.
   long read(char* buffer, std::size_t size)
   {
      if (pSsl_)
         return ::SSL_read(pSsl_, buffer, static_cast<int>(size));
      return ::recv(fd_, buffer, size, 0);
   }

   // Loops over partial writes until all bytes are out; MSG_NOSIGNAL makes a send to a closed peer
   // return an error instead of raising SIGPIPE in the test process.
   bool write(const std::string& bytes)
   {
      std::size_t done = 0;
      while (done < bytes.size())
      {
         long n = pSsl_ ? ::SSL_write(pSsl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                        : ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
         if (n <= 0)
            return false;
         done += static_cast<std::size_t>(n);
      }
      return true;
   }

   // Sends only the TLS close_notify; run closes the socket after serveConnection returns.
   void sendCloseNotify()
   {
      if (pSsl_)
         ::SSL_shutdown(pSsl_);
   }

private:
   int fd_;
   SSL* pSsl_;
};

} // anonymous namespace

ScriptedServer::ScriptedServer(const Script& script, Ending ending, const TlsFiles* pTls)
   : ScriptedServer(std::vector<Script>(1, script), ending, pTls)
{
}

// Port 0 lets the kernel pick a free port, read back by getsockname. The per-script slots are
// sized before the thread starts, so the thread only writes to existing slots.
ScriptedServer::ScriptedServer(const std::vector<Script>& scripts, Ending ending, const TlsFiles* pTls)
   : scripts_(scripts), ending_(ending), tls_(pTls != nullptr), listenFd_(-1), port_(0), stopping_(false)
{
   if (pTls)
      tlsFiles_ = *pTls;

   listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
   int one = 1;
   ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
   sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   address.sin_port = 0;
   if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
       ::listen(listenFd_, 64) != 0)
      throw std::runtime_error("test server cannot listen");
   socklen_t length = sizeof(address);
   ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
   port_ = ntohs(address.sin_port);

   requests_.resize(scripts_.size());
   requestsComplete_.resize(scripts_.size(), false);
   serverNames_.resize(scripts_.size());
   thread_ = std::thread([this]() { run(); });
}

// Shutting down each open descriptor under the lock makes blocked reads in the thread return;
// shutting the listening socket wakes a pending accept. The join comes before close so the thread
// never uses a closed descriptor.
ScriptedServer::~ScriptedServer()
{
   {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      for (int fd : openFds_)
         ::shutdown(fd, SHUT_RDWR);
   }
   // wakes a pending accept
   ::shutdown(listenFd_, SHUT_RDWR);
   thread_.join();
   ::close(listenFd_);
}

// Waits up to five seconds for that connection's request; after a timeout it returns whatever is
// stored, empty if nothing arrived. at throws for an index past the scripts.
std::string ScriptedServer::request(std::size_t connection)
{
   std::unique_lock<std::mutex> lock(mutex_);
   changed_.wait_for(lock, std::chrono::seconds(5),
                     [&]() { return requestsComplete_.at(connection); });
   return requests_.at(connection);
}

// Calls request only to wait until the connection is recorded, then reads the name under the lock.
std::string ScriptedServer::serverName(std::size_t connection)
{
   request(connection);
   std::lock_guard<std::mutex> lock(mutex_);
   return serverNames_.at(connection);
}

// In this file descriptors are only ever appended to openFds_, so this counts connections accepted
// so far.
std::size_t ScriptedServer::connections()
{
   std::lock_guard<std::mutex> lock(mutex_);
   return openFds_.size();
}

// Connection i is served with scripts_[i], one at a time; the loop ends when accept fails, as
// after the destructor's shutdown. A connection accepted while stopping is shut down at once, so
// serving it ends quickly.
void ScriptedServer::run()
{
   for (std::size_t index = 0; index < scripts_.size(); ++index)
   {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0)
         return;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         openFds_.push_back(fd);
         if (stopping_)
            ::shutdown(fd, SHUT_RDWR);
      }
      serveConnection(index, fd);
      ::close(fd);
   }
}

// A fresh SSL_CTX with the configured chain and key is made for each TLS connection and freed only
// after the Connection scope has freed its SSL object.
void ScriptedServer::serveConnection(std::size_t index, int fd)
{
   SSL_CTX* pContext = nullptr;
   if (tls_)
   {
      pContext = ::SSL_CTX_new(::TLS_server_method());
      ::SSL_CTX_use_certificate_chain_file(pContext, tlsFiles_.certificateChain.c_str());
      ::SSL_CTX_use_PrivateKey_file(pContext, tlsFiles_.privateKey.c_str(), SSL_FILETYPE_PEM);
   }

   {
      Connection connection(fd, pContext);
      if (connection.handshake())
      {
         std::string received;
         char buffer[4096];
         // Before any bytes arrive the expected length is npos, so the loop reads until a full
         // request is in, or the peer closes or fails.
         while (received.size() < expectedRequestLength(received))
         {
            long n = connection.read(buffer, sizeof(buffer));
            if (n <= 0)
               break;
            received.append(buffer, static_cast<std::size_t>(n));
         }
         {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_[index] = received;
            serverNames_[index] = connection.serverName();
            requestsComplete_[index] = true;
         }
         changed_.notify_all();

         bool written = true;
         for (const ScriptStep& step : scripts_[index])
         {
            if (step.delayMs > 0)
               std::this_thread::sleep_for(std::chrono::milliseconds(step.delayMs));
            if (!connection.write(step.bytes))
            {
               written = false;
               break;
            }
         }

         // CloseNotify ends TLS cleanly; WaitForClient drains reads until the client closes. Any
         // other ending, or a failed write, returns at once and run closes the socket.
         if (written && ending_ == Ending::CloseNotify)
            connection.sendCloseNotify();
         else if (written && ending_ == Ending::WaitForClient)
         {
            while (connection.read(buffer, sizeof(buffer)) > 0)
            {
            }
         }
      }
      else
      {
         {
            // A failed handshake still marks the request complete, empty, so request and
            // serverName do not wait the full timeout.
            std::lock_guard<std::mutex> lock(mutex_);
            requestsComplete_[index] = true;
         }
         changed_.notify_all();
      }
   }

   // Clearing the thread's OpenSSL error queue keeps errors from this connection out of the next
   // one.
   if (pContext)
      ::SSL_CTX_free(pContext);
   ::ERR_clear_error();
}

const TestCertificates& TestCertificates::get()
{
   // A function-local static is built once, even with concurrent callers; if the lambda throws,
   // the next call tries again.
   static const TestCertificates certificates = []() {
      TestCertificates made;
      char pattern[] = "/tmp/quarvel-http-certs-XXXXXX";
      if (!::mkdtemp(pattern))
         throw std::runtime_error("cannot make a directory for test certificates");
      made.directory = pattern;
      const std::string dir = made.directory;

      // Discards the command's output and throws with the command text on a nonzero exit status.
      auto run = [](const std::string& command) {
         if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("openssl failed: " + command);
      };
      auto makeCa = [&](const std::string& name) {
         run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
             " -subj '/CN=" + name + "' -keyout " + dir + "/" + name + ".key -out " + dir + "/" +
             name + ".pem");
      };
      // Writes the subjectAltName into an extension file passed to x509 -extfile, signs with the
      // named CA, and returns the paths of the certificate and key.
      auto makeServer = [&](const std::string& name, const std::string& ca, const std::string& san) {
         std::ofstream(dir + "/" + name + ".ext") << "subjectAltName=" << san << "\n";
         run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" +
             name + "' -keyout " + dir + "/" + name + ".key -out " + dir + "/" + name + ".csr");
         run("openssl x509 -req -days 2 -in " + dir + "/" + name + ".csr -CA " + dir + "/" + ca +
             ".pem -CAkey " + dir + "/" + ca + ".key -CAcreateserial -out " + dir + "/" + name +
             ".pem -extfile " + dir + "/" + name + ".ext");
         TlsFiles files;
         files.certificateChain = dir + "/" + name + ".pem";
         files.privateKey = dir + "/" + name + ".key";
         return files;
      };

      // "good" and "wrong-name" are signed by the trusted CA, the second for another name only;
      // "untrusted" is signed by a CA the client is not pointed at.
      makeCa("trusted-ca");
      makeCa("untrusted-ca");
      made.trustedCa = dir + "/trusted-ca.pem";
      made.good = makeServer("good", "trusted-ca", "DNS:localhost,IP:127.0.0.1");
      made.wrongName = makeServer("wrong-name", "trusted-ca", "DNS:other.example");
      made.untrusted = makeServer("untrusted", "untrusted-ca", "DNS:localhost,IP:127.0.0.1");

      // the client trusts the system's default authorities, which this points at
      ::setenv("SSL_CERT_FILE", made.trustedCa.c_str(), 1);
      ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
      return made;
   }();
   return certificates;
}

// Binds port 0 on loopback, reads the port the kernel assigned and closes the socket, so nothing
// listens there when the decimal port string is returned.
std::string closedPort()
{
   int fd = ::socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
   socklen_t length = sizeof(address);
   ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
   ::close(fd);
   return std::to_string(ntohs(address.sin_port));
}

} // namespace test
} // namespace http
} // namespace core
} // namespace quarvel
