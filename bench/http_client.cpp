// Throughput of the HTTP client against a local server on 127.0.0.1:
//  - a chunked body of 1 GiB in 4 KiB chunks streamed through the chunk handler (MB/s);
//  - 1,000 one-shot GET requests in a row, each on its own connection (requests per second).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <core/http/TcpIpAsyncClient.hpp>

using namespace quarvel::core;

namespace {

const std::size_t kChunkSize = 4096;
// 1 GiB splits exactly into 4096 sends of 64 chunks of 4 KiB each, so blocks below has no
// remainder.
const std::size_t kStreamBytes = 1024UL * 1024 * 1024;
const int kOneShotRequests = 1000;

// The socket is bound to port 0 on loopback, which lets the kernel choose a free port. getsockname
// then reads the chosen port back for the client. A bind or listen failure ends the program.
int listenOnLoopback(unsigned short* pPort)
{
   int fd = ::socket(AF_INET, SOCK_STREAM, 0);
   int one = 1;
   ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
   sockaddr_in address = {};
   address.sin_family = AF_INET;
   address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 128) != 0)
   {
      std::perror("listen");
      std::exit(1);
   }
   socklen_t length = sizeof(address);
   ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
   *pPort = ntohs(address.sin_port);
   return fd;
}

// Reads until the blank line that ends the request headers, and then discards everything read. It
// returns quietly if the client closes first.
void readRequest(int fd)
{
   std::string received;
   char buffer[4096];
   while (received.find("\r\n\r\n") == std::string::npos)
   {
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0)
         return;
      received.append(buffer, static_cast<std::size_t>(n));
   }
}

// MSG_NOSIGNAL turns a send to a closed peer into a failed send instead of a signal. A failure
// returns false.
bool writeAll(int fd, const std::string& bytes)
{
   std::size_t done = 0;
   while (done < bytes.size())
   {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0)
         return false;
      done += static_cast<std::size_t>(n);
   }
   return true;
}

// Serves `connections` connections in turn with the given function, then stops.
std::thread serve(int listenFd, int connections, const std::function<void(int)>& respond)
{
   // The lambda captures by value because the thread outlives this call. Connections are accepted
   // and answered one at a time, and a failed accept ends the thread early.
   return std::thread([=]() {
      for (int i = 0; i < connections; ++i)
      {
         int fd = ::accept(listenFd, nullptr, nullptr);
         if (fd < 0)
            return;
         // Nagle is switched off so that a short response goes out at once and is not held back
         // waiting for more data.
         int one = 1;
         ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
         readRequest(fd);
         respond(fd);
         ::close(fd);
      }
   });
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Every client sends GET /bench, with a Host header that carries the chosen port.
boost::shared_ptr<http::IAsyncClient> makeClient(boost::asio::io_context& io, unsigned short port)
{
   boost::shared_ptr<http::IAsyncClient> client =
      boost::make_shared<http::TcpIpAsyncClient>(io, "127.0.0.1", std::to_string(port));
   client->request().setMethod("GET");
   client->request().setUri("/bench");
   client->request().setHeader("Host", "127.0.0.1:" + std::to_string(port));
   return client;
}

void benchStream()
{
   unsigned short port = 0;
   int listenFd = listenOnLoopback(&port);

   // 64 chunks written per send
   std::string chunk = "1000\r\n" + std::string(kChunkSize, 'x') + "\r\n";
   std::string block;
   for (int i = 0; i < 64; ++i)
      block += chunk;
   // 1073741824 / (4096 × 64) = 4096 blocks of 64 chunks each.
   const std::size_t blocks = kStreamBytes / (kChunkSize * 64);

   std::thread server = serve(listenFd, 1, [&](int fd) {
      if (!writeAll(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))
         return;
      for (std::size_t i = 0; i < blocks; ++i)
      {
         if (!writeAll(fd, block))
            return;
      }
      // The zero-size chunk ends the body. Without it the client would never see the end of the
      // stream.
      writeAll(fd, "0\r\n\r\n");
   });

   boost::asio::io_context io;
   std::size_t received = 0;
   std::size_t chunks = 0;
   bool ended = false;
   std::string failure;
   boost::shared_ptr<http::IAsyncClient> client = makeClient(io, port);
   auto start = std::chrono::steady_clock::now();
   // There is no whole-response handler. The chunk handler counts bytes and calls, and an empty
   // chunk marks the end of the stream. That final empty call is counted too, which is why the
   // printout shows chunks - 1.
   client->execute(http::ResponseHandler(),
                   [&](const Error& error) { failure = error.summary(); },
                   [&](const http::Response&, const std::string& data) {
                      if (data.empty())
                         ended = true;
                      received += data.size();
                      ++chunks;
                   });
   client.reset();
   // run returns once no work is left, which is after the stream ends or the client fails.
   io.run();
   double seconds = secondsSince(start);
   server.join();
   ::close(listenFd);

   // Success needs the end marker and exactly kStreamBytes of body bytes, not just the absence of
   // an error.
   if (!failure.empty() || !ended || received != kStreamBytes)
   {
      std::fprintf(stderr, "stream failed: %s (received %zu bytes)\n", failure.c_str(), received);
      std::exit(1);
   }
   // MB/s is decimal (1e6 bytes) and MiB/s is binary (1048576 bytes).
   std::printf("chunked stream: %zu bytes in %zu chunks in %.3f s: %.1f MB/s (%.1f MiB/s)\n", received,
               chunks - 1, seconds, received / seconds / 1e6, received / seconds / (1024.0 * 1024.0));
}

void benchOneShot()
{
   unsigned short port = 0;
   int listenFd = listenOnLoopback(&port);
   // The Content-Length of 17 matches the length of the JSON body.
   const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                "Content-Length: 17\r\n\r\n{\"kind\":\"Status\"}";
   std::thread server = serve(listenFd, kOneShotRequests, [&](int fd) { writeAll(fd, response); });

   boost::asio::io_context io;
   int completed = 0;
   std::string failure;
   // Each request starts the next one from its own completion handler. So exactly one connection
   // is in flight at a time, and the serial rate is what gets measured. Any failure breaks the
   // chain, and io.run then returns.
   std::function<void()> next = [&]() {
      boost::shared_ptr<http::IAsyncClient> client = makeClient(io, port);
      client->execute(
         [&](const http::Response& response) {
            // A status other than 200, or a body of the wrong length, counts as a failure even
            // when the transport succeeded.
            if (response.statusCode() != 200 || response.body().size() != 17)
               failure = "unexpected response";
            else if (++completed < kOneShotRequests)
               next();
         },
         [&](const Error& error) { failure = error.summary(); });
   };

   auto start = std::chrono::steady_clock::now();
   next();
   io.run();
   double seconds = secondsSince(start);
   server.join();
   ::close(listenFd);

   if (!failure.empty() || completed != kOneShotRequests)
   {
      std::fprintf(stderr, "one-shot requests failed after %d: %s\n", completed, failure.c_str());
      std::exit(1);
   }
   std::printf("one-shot GET: %d requests in %.3f s: %.0f requests/s\n", completed, seconds,
               completed / seconds);
}

} // anonymous namespace

int main()
{
   benchStream();
   benchOneShot();
   return 0;
}
