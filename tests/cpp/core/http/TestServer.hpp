// A scripted HTTP(S) server on 127.0.0.1 for the client tests: it records the raw request of
// each connection and plays back a script of byte pieces with delays, then ends the connection
// in the chosen way.
#ifndef TESTS_CORE_HTTP_TEST_SERVER_HPP
#define TESTS_CORE_HTTP_TEST_SERVER_HPP

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarvel {
namespace core {
namespace http {
namespace test {

struct ScriptStep
{
   ScriptStep(const std::string& bytes, int delayMs = 0) : bytes(bytes), delayMs(delayMs) {}
   std::string bytes;
   int delayMs; // waited before the bytes are sent
};

typedef std::vector<ScriptStep> Script;

enum class Ending
{
   Close,          // close the TCP connection (over TLS: without a close notification)
   CloseNotify,    // over TLS: send the close notification, then close
   WaitForClient   // keep the connection open until the client closes it
};

struct TlsFiles
{
   std::string certificateChain;
   std::string privateKey;
};

class ScriptedServer
{
public:
   // One script per connection, accepted in turn; with tls set the server speaks TLS.
   ScriptedServer(const std::vector<Script>& scripts, Ending ending = Ending::Close,
                  const TlsFiles* pTls = nullptr);
   explicit ScriptedServer(const Script& script, Ending ending = Ending::Close,
                           const TlsFiles* pTls = nullptr);
   ~ScriptedServer();

   std::string port() const { return std::to_string(port_); }

   // The raw bytes received on the connection, read up to the end of the header block and the
   // Content-Length body; waits up to a few seconds for them.
   std::string request(std::size_t connection = 0);

   // How many connections were accepted.
   std::size_t connections();

   // Over TLS: the server name the client sent in its hello ("" when none); waits like request().
   std::string serverName(std::size_t connection = 0);

private:
   void run();
   void serveConnection(std::size_t index, int fd);

   std::vector<Script> scripts_;
   Ending ending_;
   bool tls_;
   TlsFiles tlsFiles_;
   int listenFd_;
   unsigned short port_;
   std::mutex mutex_;
   std::condition_variable changed_;
   std::vector<std::string> requests_;
   std::vector<bool> requestsComplete_;
   std::vector<std::string> serverNames_;
   std::vector<int> openFds_;
   bool stopping_;
   std::thread thread_;
};

// Test certificates made with the openssl command in a fresh directory: a trusted authority
// (put into SSL_CERT_FILE), a server certificate for localhost and 127.0.0.1, one for another
// name, and one from an authority nobody trusts.
struct TestCertificates
{
   static const TestCertificates& get();

   std::string directory;
   std::string trustedCa;
   TlsFiles good;
   TlsFiles wrongName;
   TlsFiles untrusted;
};

// A port on 127.0.0.1 on which nothing listens.
std::string closedPort();

} // namespace test
} // namespace http
} // namespace core
} // namespace quarvel

#endif // TESTS_CORE_HTTP_TEST_SERVER_HPP
