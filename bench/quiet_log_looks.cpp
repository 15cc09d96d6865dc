/*
 * quiet_log_looks.cpp
 *
 * What quiet running jobs cost the API server: the output streams of N jobs (default 1000) follow
 * logs that bring nothing after their first line, against a stand-in server on 127.0.0.1, and each
 * stream looks at its log's end now and then (tailLines=1) to find a read left on a rotated file.
 * The look periods run SCALE times faster than the real ones (default 20), so that the run takes
 * seconds; the figures are given in real seconds: the looks a second of all jobs, over the first
 * minute and in the steady state (the last third of the run). A second case has each job write a
 * line every 6 s (staggered), so that its quiet period begins again after each line. The looks of
 * all streams share one pace (LookPace, PACE looks a second, default 20; 0 for none).
 *
 *    bench_quiet_log_looks [jobs] [scale] [real seconds] [pace]
 */

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/make_shared.hpp>

#include <vorlent/impls/kubernetes/KubernetesApi.hpp>
#include <vorlent/impls/kubernetes/KubernetesOutputStream.hpp>
#include <vorlent/impls/kubernetes/LookPace.hpp>

using namespace quarvel::vorlent::impls::kubernetes;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const char kLine[] = "2026-12-16T06:00:00.000000000Z ready\n";

// A stand-in API server: a running pod for each job, a followed log that brings one line and then
// stays open, and the log's end (that same line) for a look.
class StandIn
{
public:
   // Each followed log brings a line every `writeEvery` (zero: never) after its first.
   StandIn(asio::io_context& io, std::chrono::milliseconds writeEvery)
      : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), ticker_(io), writeEvery_(writeEvery)
   {
      accept();
      if (writeEvery_.count() > 0)
         tick();
   }
   unsigned short port() const { return acceptor_.local_endpoint().port(); }
   std::atomic<unsigned long> looks{0};

private:
   struct Connection
   {
      explicit Connection(tcp::socket s) : socket(std::move(s)) {}
      tcp::socket socket;
      asio::streambuf in;
      std::string out;
      bool writing = false;
   };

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
      ticker_.expires_after(std::chrono::milliseconds(10));
      ticker_.async_wait([this](const boost::system::error_code& ec) {
         if (!ec)
            tick();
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
         answer(c, head.substr(0, head.find("\r\n")));
      });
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

   tcp::acceptor acceptor_;
   asio::steady_timer ticker_;
   const std::chrono::milliseconds writeEvery_;
   std::size_t ticks_ = 0;
   unsigned long lines_ = 0;
   std::vector<std::shared_ptr<Connection>> held_;
};

struct Rates
{
   double firstMinute, steady, overall;
   unsigned long total;
   double seconds;
};

// Follows the logs of `jobs` running jobs, each writing a line every `writeEvery` real seconds
// (zero: quiet), for `realSeconds`.
Rates run(int jobs, int scale, int realSeconds, int writeEvery, double pace)
{
   const auto scaled = [scale](std::chrono::seconds real) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(real) / scale;
   };
   asio::io_context serverIo;
   StandIn standIn(serverIo, scaled(std::chrono::seconds(writeEvery)));
   std::thread serverThread([&] { serverIo.run(); });

   asio::io_context io;
   auto work = asio::make_work_guard(io);
   std::vector<std::thread> threads;
   for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] { io.run(); });
   boost::shared_ptr<KubernetesApi> api =
      boost::make_shared<KubernetesApi>(io, "http://127.0.0.1:" + std::to_string(standIn.port()), "token");
   if (api->initialize())
   {
      std::fprintf(stderr, "cannot set up the client\n");
      std::exit(1);
   }
   api->lookPace()->setPerSecond(pace > 0 ? pace * scale : 1e9);

   std::vector<boost::shared_ptr<KubernetesOutputStream>> streams;
   for (int i = 0; i < jobs; ++i)
   {
      auto stream = boost::make_shared<KubernetesOutputStream>(
         "job" + std::to_string(i), api, [](quarvel::core::json::Object&, bool) {}, [] {});
      stream->setQuietLook(scaled(KubernetesOutputStream::QuietLook),
                           scaled(KubernetesOutputStream::QuietLookMax),
                           scaled(KubernetesOutputStream::QuietDeliver));
      stream->init();
      streams.push_back(stream);
   }

   const auto start = std::chrono::steady_clock::now();
   const auto realElapsed = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * scale;
   };
   unsigned long atMinute = 0, atTwoThirds = 0;
   double twoThirdsAt = 0;
   while (realElapsed() < realSeconds)
   {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!atMinute && realElapsed() >= 60)
         atMinute = standIn.looks;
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
   rates.steady = (rates.total - atTwoThirds) / (rates.seconds - twoThirdsAt);
   rates.overall = rates.total / rates.seconds;

   for (auto& stream : streams)
      stream->cleanup();
   streams.clear();
   api.reset();
   work.reset();
   io.stop();
   for (std::thread& thread : threads)
      thread.join();
   serverIo.stop();
   serverThread.join();
   return rates;
}

} // anonymous namespace

int main(int argc, char** argv)
{
   const int jobs = argc > 1 ? std::atoi(argv[1]) : 1000;
   const int scale = argc > 2 ? std::atoi(argv[2]) : 20;
   const int realSeconds = argc > 3 ? std::atoi(argv[3]) : 600;
   const double pace = argc > 4 ? std::atof(argv[4]) : LookPace::PerSecond;

   std::printf("running jobs: %d, looks at their logs' end (real time, run %d times faster), ", jobs, scale);
   if (pace > 0)
      std::printf("paced at %.0f looks/s\n", pace);
   else
      std::printf("not paced\n");
   const struct
   {
      const char* name;
      int writeEvery;
   } cases[] = {{"quiet", 0}, {"a line every 6 s", 6}};
   for (const auto& c : cases)
   {
      const Rates rates = run(jobs, scale, realSeconds, c.writeEvery, pace);
      std::printf(" %s\n", c.name);
      std::printf("  first minute:  %.1f looks/s\n", rates.firstMinute);
      std::printf("  steady state:  %.1f looks/s (bound: 20)\n", rates.steady);
      std::printf("  over %.0f s:    %.1f looks/s, %lu in all\n", rates.seconds, rates.overall, rates.total);
   }
   return 0;
}
