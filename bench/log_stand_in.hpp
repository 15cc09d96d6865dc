/*
 * log_stand_in.hpp
 *
 * What the benchmarks of followed logs share: a stand-in API server's listening, request reading
 * and ticking (StandInServer), a stand-in whose jobs' logs are quiet or bring a line now and then
 * (StandIn), the client side of a run (Client: the stand-in's thread, the client's event loop,
 * a KubernetesApi with the pace of looks, the streams), and the looks a second that quiet jobs
 * cost (runQuiet).
 */

#ifndef QUARVEL_BENCH_LOG_STAND_IN_HPP
#define QUARVEL_BENCH_LOG_STAND_IN_HPP

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/make_shared.hpp>

#include <vorlent/impls/kubernetes/KubernetesApi.hpp>
#include <vorlent/impls/kubernetes/KubernetesOutputStream.hpp>
#include <vorlent/impls/kubernetes/LookPace.hpp>
#include <vorlent/impls/kubernetes/LookTiming.hpp>

namespace bench {

using namespace quarvel::vorlent::impls::kubernetes;
namespace asio = boost::asio;
using asio::ip::tcp;

const char kLine[] = "2026-12-16T06:00:00.000000000Z ready\n";

// A connection to a stand-in: the socket, what came in, and what is being written.
struct WritingConnection
{
   explicit WritingConnection(tcp::socket s) : socket(std::move(s)) {}
   tcp::socket socket;
   asio::streambuf in;
   std::string out;
   bool writing = false;
};
struct QueuedConnection
{
   explicit QueuedConnection(tcp::socket s) : socket(std::move(s)) {}
   tcp::socket socket;
   asio::streambuf in;
   std::deque<std::string> out;
};

// What the stand-ins share: a socket listening on the loopback, each connection's request line
// handed to Derived::answer(connection, line), and Derived::tick() every 10 ms after nextTick().
template <class Derived, class ConnectionType>
class StandInServer
{
public:
   using Connection = ConnectionType;
   explicit StandInServer(asio::io_context& io)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), ticker_(io)
   {
   }
   unsigned short port() const { return acceptor_.local_endpoint().port(); }
   std::atomic<unsigned long> looks{0};

protected:
   void nextTick()
   {
      ticker_.expires_after(std::chrono::milliseconds(10));
      ticker_.async_wait([this](const boost::system::error_code& ec) {
         if (!ec)
            static_cast<Derived*>(this)->tick();
      });
   }

   void accept()
   {
      acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
         if (ec)
            return;
         auto connection = std::make_shared<Connection>(std::move(socket));
         read(connection);
         accept();
      });
   }

   void read(const std::shared_ptr<Connection>& c)
   {
      asio::async_read_until(c->socket, c->in, "\r\n\r\n", [this, c](const boost::system::error_code& ec, std::size_t n) {
         if (ec)
            return;
         std::string head(asio::buffers_begin(c->in.data()), asio::buffers_begin(c->in.data()) + n);
         c->in.consume(n);
         static_cast<Derived*>(this)->answer(c, head.substr(0, head.find("\r\n")));
      });
   }

   tcp::acceptor acceptor_;
   asio::steady_timer ticker_;
};

// A stand-in API server: a running pod for each job, a followed log that brings one line and then
// stays open, and the log's end (that same line) for a look.
class StandIn : public StandInServer<StandIn, WritingConnection>
{
public:
   // Each followed log brings a line every `writeEvery` (zero: never) after its first.
   StandIn(asio::io_context& io, std::chrono::milliseconds writeEvery) : StandInServer(io), writeEvery_(writeEvery)
   {
      accept();
      if (writeEvery_.count() > 0)
         tick();
   }

private:
   friend class StandInServer<StandIn, WritingConnection>;

   // Every 10 ms a slice of the followed logs brings a line, each log once in `writeEvery`.
   void tick()
   {
      const std::size_t slices = std::max<std::size_t>(1, writeEvery_.count() / 10);
      const std::size_t slice = ticks_++ % slices;
      for (std::size_t i = slice; i < held_.size(); i += slices)
      {
         const std::shared_ptr<Connection>& c = held_[i];
         if (c->writing)
            continue;
         const unsigned long n = ++lines_;
         char line[96];
         const int size = std::snprintf(line, sizeof(line), "2026-12-16T06:00:%02lu.%09luZ line %lu\n",
                                        1 + n / 1000000, n % 1000000 * 1000, n);
         char head[16];
         std::snprintf(head, sizeof(head), "%x\r\n", size);
         c->out = std::string(head) + std::string(line, size) + "\r\n";
         c->writing = true;
         asio::async_write(c->socket, asio::buffer(c->out), [c](const boost::system::error_code&, std::size_t) {
            c->writing = false;
         });
      }
      nextTick();
   }

   void answer(const std::shared_ptr<Connection>& c, const std::string& requestLine)
   {
      bool keepOpen = false;
      std::string body;
      if (requestLine.find("/log?") != std::string::npos)
      {
         keepOpen = requestLine.find("follow=true") != std::string::npos;
         if (!keepOpen)
            ++looks;
         body = kLine;
      }
      else
      {
         const std::size_t at = requestLine.find("job-name=");
         const std::string job = requestLine.substr(at + 9, requestLine.find(' ', at) - at - 9);
         body = R"({"kind":"PodList","items":[{"metadata":{"name":"pod-)" + job +
                R"(","creationTimestamp":"2026-12-16T06:00:00Z"},"status":{"phase":"Running",)"
                R"("containerStatuses":[{"state":{"running":{}}}]}}]})";
      }
      char size[16];
      std::snprintf(size, sizeof(size), "%zx", body.size());
      c->out = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(keepOpen ? "text/plain" : "application/json") +
               "\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body + "\r\n" + (keepOpen ? "" : "0\r\n\r\n");
      asio::async_write(c->socket, asio::buffer(c->out), [this, c, keepOpen](const boost::system::error_code& ec, std::size_t) {
         if (ec)
            return;
         if (keepOpen)
            held_.push_back(c);
         else
            read(c);
      });
   }

   const std::chrono::milliseconds writeEvery_;
   std::size_t ticks_ = 0;
   unsigned long lines_ = 0;
   std::vector<std::shared_ptr<Connection>> held_;
};

// The client side of a run against a stand-in: the stand-in's event loop on a thread of its own,
// the client's on four (or as many as asked), a KubernetesApi for the stand-in with the pace of looks, and the streams;
// stop() ends the streams and the threads.
class Client
{
public:
   Client(asio::io_context& serverIo, unsigned short port, double perSecond, int threads = 4)
      : serverIo_(serverIo), work_(asio::make_work_guard(io_))
   {
      serverThread_ = std::thread([this] { serverIo_.run(); });
      for (int i = 0; i < threads; ++i)
         threads_.emplace_back([this] { io_.run(); });
      api = boost::make_shared<KubernetesApi>(io_, "http://127.0.0.1:" + std::to_string(port), "token");
      if (api->initialize())
      {
         std::fprintf(stderr, "cannot set up the client\n");
         std::exit(1);
      }
      api->lookPace()->setPerSecond(perSecond);
   }

   ~Client() { stop(); }

   void stop()
   {
      if (!api)
         return;
      for (auto& stream : streams)
         stream->cleanup();
      streams.clear();
      api.reset();
      work_.reset();
      io_.stop();
      for (std::thread& thread : threads_)
         thread.join();
      serverIo_.stop();
      serverThread_.join();
   }

   boost::shared_ptr<KubernetesApi> api;
   std::vector<boost::shared_ptr<KubernetesOutputStream>> streams;

private:
   asio::io_context& serverIo_;
   asio::io_context io_;
   asio::executor_work_guard<asio::io_context::executor_type> work_;
   std::thread serverThread_;
   std::vector<std::thread> threads_;
};

struct Rates
{
   // over the first minute, the first five minutes, the last third of the run and the whole run
   double firstMinute, firstFiveMinutes, steady, overall;
   unsigned long total;
   double seconds;
};

// Follows the logs of `jobs` running jobs, each writing a line every `writeEvery` real seconds
// (zero: quiet), for `realSeconds`.
inline Rates runQuiet(int jobs, int scale, int realSeconds, int writeEvery, double pace)
{
   const auto scaled = [scale](std::chrono::milliseconds real) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(real) / scale;
   };
   asio::io_context serverIo;
   StandIn standIn(serverIo, scaled(std::chrono::seconds(writeEvery)));
   Client client(serverIo, standIn.port(), pace > 0 ? pace * scale : 1e9);
   for (int i = 0; i < jobs; ++i)
   {
      auto stream = boost::make_shared<KubernetesOutputStream>(
         "job" + std::to_string(i), client.api, [](quarvel::core::json::Object&, bool) {}, [] {});
      stream->setQuietLook(scaled(KubernetesOutputStream::QuietLook),
                           scaled(KubernetesOutputStream::QuietLookMax),
                           scaled(KubernetesOutputStream::QuietDeliver),
                           scaled(LookTiming::Soonest));
      stream->init();
      client.streams.push_back(stream);
   }

   const auto start = std::chrono::steady_clock::now();
   const auto realElapsed = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * scale;
   };
   unsigned long atMinute = 0, atFiveMinutes = 0, atTwoThirds = 0;
   double twoThirdsAt = 0;
   while (realElapsed() < realSeconds)
   {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!atMinute && realElapsed() >= 60)
         atMinute = standIn.looks;
      if (!atFiveMinutes && realElapsed() >= 300)
         atFiveMinutes = standIn.looks;
      if (!atTwoThirds && realElapsed() >= realSeconds * 2.0 / 3)
      {
         atTwoThirds = standIn.looks;
         twoThirdsAt = realElapsed();
      }
   }
   Rates rates;
   rates.total = standIn.looks;
   rates.seconds = realElapsed();
   rates.firstMinute = atMinute / 60.0;
   rates.firstFiveMinutes = atFiveMinutes / 300.0;
   rates.steady = (rates.total - atTwoThirds) / (rates.seconds - twoThirdsAt);
   rates.overall = rates.total / rates.seconds;
   client.stop();
   return rates;
}

} // namespace bench

#endif
