/*
 * output_stream_cpu.cpp
 *
 * The CPU that a job's output stream spends on each MiB of a followed log: a KubernetesOutputStream
 * follows the log of a stand-in API server on 127.0.0.1 (its own thread), and the CPU time of the
 * one thread that runs the client's event loop (the HTTP client, the log reader, the stream, a
 * callback that only counts the text) is measured from the stream's start until all the text has
 * come. The log is one of 1 MiB lines, each in the runtime's 16 KiB entries, every entry stamped
 * (a kubelet before 1.26), sent in pieces of 32 KiB or 4 KiB as the API server forwards them.
 *
 *    [QUARVEL_BENCH_LOG_MIB=16] bench_output_stream_cpu [--benchmark_filter=...] [--benchmark_repetitions=N]
 *
 * Figures: "cpu_ms_per_MiB" (the client thread's CPU per MiB of the log as served) and
 * "MiB_per_cpu_s"; the benchmark's own time is that CPU time too. Built against an older tree's
 * library, it measures that tree's stream in the same way (only the stream's constructor, init()
 * and cleanup() are used). Under callgrind, its instruction counts are a second, noise-free figure:
 *
 *    QUARVEL_BENCH_LOG_MIB=4 valgrind --tool=callgrind bench_output_stream_cpu \
 *       --benchmark_filter=Pieces4KiB --benchmark_min_time=0.000001
 */

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/make_shared.hpp>

#include <benchmark/benchmark.h>

#include <core/json/Json.hpp>

#include <vorlent/impls/kubernetes/KubernetesApi.hpp>
#include <vorlent/impls/kubernetes/KubernetesOutputStream.hpp>

using namespace quarvel::vorlent::impls::kubernetes;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// the log's text, in MiB (QUARVEL_BENCH_LOG_MIB, default 16)
std::size_t logBytes()
{
   const char* mib = std::getenv("QUARVEL_BENCH_LOG_MIB");
   const int value = mib ? std::atoi(mib) : 0;
   return static_cast<std::size_t>(value > 0 ? value : 16) << 20;
}

const std::size_t kLineBytes = 1 << 20;
const std::size_t kEntryBytes = 16384;

// "2026-12-15T01:17:12.123456789Z" of nanoseconds since the epoch.
std::string stamp(std::int64_t ns)
{
   const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
   std::tm tm;
   gmtime_r(&seconds, &tm);
   char text[64];
   std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ns % 1000000000));
   return text;
}

struct Log
{
   // the log as served (stamps and all), and the text that the stream hands on
   std::string served;
   std::size_t textBytes = 0;
};

// Lines of kLineBytes of text, each in entries of kEntryBytes, every entry stamped, an hour ago so
// that no stamp lies ahead of the clock.
const Log& theLog()
{
   static const Log log = [] {
      Log made;
      std::int64_t now =
         std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() -
         3600LL * 1000000000;
      const std::size_t bytes = logBytes();
      made.served.reserve(bytes + bytes / 256);
      std::size_t line = 0;
      while (made.textBytes < bytes)
      {
         std::string text = "line " + std::to_string(line++) + " ";
         while (text.size() + 1 < kLineBytes)
            text += "the quick brown fox jumps over the lazy dog 0123456789 ";
         text.resize(kLineBytes - 1);
         text += '\n';
         for (std::size_t at = 0; at < text.size(); at += kEntryBytes)
         {
            now += 1000;
            made.served += stamp(now);
            made.served += ' ';
            made.served.append(text, at, kEntryBytes);
         }
         made.textBytes += text.size();
      }
      return made;
   }();
   return log;
}

// A stand-in API server on a thread of its own: a running pod for the job, and its followed log,
// the whole log at once in chunks of `pieceBytes`, then open until the client goes.
class StandIn
{
public:
   explicit StandIn(std::size_t pieceBytes)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), pieceBytes_(pieceBytes)
   {
      thread_ = std::thread([this] { serve(); });
   }

   ~StandIn()
   {
      // (a connection wakes the accept that the thread waits in)
      stopped_ = true;
      asio::io_context io;
      tcp::socket wake(io);
      boost::system::error_code ec;
      wake.connect(acceptor_.local_endpoint(), ec);
      thread_.join();
   }

   unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
   void serve()
   {
      std::vector<std::shared_ptr<tcp::socket>> open;
      while (!stopped_)
      {
         auto socket = std::make_shared<tcp::socket>(io_);
         boost::system::error_code ec;
         acceptor_.accept(*socket, ec);
         if (ec || stopped_)
            break;
         asio::streambuf in;
         const std::size_t n = asio::read_until(*socket, in, "\r\n\r\n", ec);
         if (ec)
            continue;
         const std::string head(asio::buffers_begin(in.data()), asio::buffers_begin(in.data()) + n);
         if (head.find("/log?") != std::string::npos)
         {
            sendLog(*socket);
            // (held open: a followed read that brings nothing more)
            open.push_back(socket);
            continue;
         }
         const std::string body =
            R"({"kind":"PodList","items":[{"metadata":{"name":"pod-1","creationTimestamp":"2026-12-16T06:00:00Z"},)"
            R"("status":{"phase":"Running","containerStatuses":[{"state":{"running":{}}}]}}]})";
         const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
         asio::write(*socket, asio::buffer(reply), ec);
      }
   }

   void sendLog(tcp::socket& socket)
   {
      const std::string& served = theLog().served;
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
      out.reserve(served.size() + served.size() / pieceBytes_ * 16 + 256);
      for (std::size_t at = 0; at < served.size(); at += pieceBytes_)
      {
         const std::size_t size = std::min(pieceBytes_, served.size() - at);
         char line[16];
         std::snprintf(line, sizeof(line), "%zx\r\n", size);
         out += line;
         out.append(served, at, size);
         out += "\r\n";
      }
      boost::system::error_code ec;
      asio::write(socket, asio::buffer(out), ec);
   }

   asio::io_context io_;
   tcp::acceptor acceptor_;
   const std::size_t pieceBytes_;
   std::atomic<bool> stopped_{false};
   std::thread thread_;
};

double threadCpuSeconds(pthread_t thread)
{
   clockid_t clock;
   timespec ts;
   if (pthread_getcpuclockid(thread, &clock) || clock_gettime(clock, &ts))
      return 0;
   return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Follows the log once; returns the CPU seconds of the client's thread.
double followOnce(StandIn& standIn)
{
   const Log& log = theLog();
   asio::io_context io;
   auto work = asio::make_work_guard(io);
   std::thread client([&io] { io.run(); });
   const double before = threadCpuSeconds(client.native_handle());

   std::mutex mutex;
   std::condition_variable done;
   std::size_t got = 0;
   bool failed = false;
   auto api = boost::make_shared<KubernetesApi>(io, "http://127.0.0.1:" + std::to_string(standIn.port()), "token");
   if (api->initialize())
   {
      std::fprintf(stderr, "cannot set up the client\n");
      std::exit(1);
   }
   auto stream = boost::make_shared<KubernetesOutputStream>(
      "job-1",
      api,
      [&](quarvel::core::json::Object& output, bool) {
         const quarvel::core::json::Value& text = output["output"];
         std::lock_guard<std::mutex> lock(mutex);
         if (text.isString())
            got += text.getString().size();
         if (got >= log.textBytes)
            done.notify_all();
      },
      [&] {
         std::lock_guard<std::mutex> lock(mutex);
         failed = true;
         done.notify_all();
      });
   stream->init();
   {
      std::unique_lock<std::mutex> lock(mutex);
      if (!done.wait_for(lock, std::chrono::seconds(120), [&] { return got >= log.textBytes || failed; }) || failed)
      {
         std::fprintf(stderr, "the stream brought %zu of %zu bytes\n", got, log.textBytes);
         std::exit(1);
      }
   }
   const double cpu = threadCpuSeconds(client.native_handle()) - before;
   stream->cleanup();
   stream.reset();
   api.reset();
   work.reset();
   io.stop();
   client.join();
   return cpu;
}

void run(benchmark::State& state, std::size_t pieceBytes)
{
   const Log& log = theLog();
   StandIn standIn(pieceBytes);
   double total = 0;
   for (auto _ : state)
   {
      const double cpu = followOnce(standIn);
      state.SetIterationTime(cpu);
      total += cpu;
   }
   const double mib = static_cast<double>(log.served.size()) / (1 << 20) * state.iterations();
   state.counters["cpu_ms_per_MiB"] = total * 1000 / mib;
   state.counters["MiB_per_cpu_s"] = mib / total;
   state.SetBytesProcessed(static_cast<std::int64_t>(log.served.size()) * state.iterations());
}

void BM_StampedMiBLines_Pieces32KiB(benchmark::State& state)
{
   run(state, 32768);
}

void BM_StampedMiBLines_Pieces4KiB(benchmark::State& state)
{
   run(state, 4096);
}

} // anonymous namespace

BENCHMARK(BM_StampedMiBLines_Pieces32KiB)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StampedMiBLines_Pieces4KiB)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
