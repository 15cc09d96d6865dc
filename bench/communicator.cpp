/*
 * communicator.cpp
 *
 * Pushes framed requests through a real communicator over pipes to a handler that answers at
 * once, and reports requests per second with the median and 99th-percentile latency from the
 * request being written to its response being read, for several pool sizes.
 *
 *    bench_communicator [requests] [window]
 */

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <vorlent/impls/FrameworkCommunicator.hpp>
#include <vorlent/plugins/PluginMessageHandler.hpp>

using namespace quarvel;
using namespace quarvel::vorlent;
typedef std::chrono::steady_clock Clock;

namespace {

// Loops because a pipe write may take only part of the bytes. The first write that fails or writes
// nothing returns false, and the sender then stops sending.
bool writeAll(int fd, const std::string& bytes)
{
   size_t written = 0;
   while (written < bytes.size())
   {
      ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (n <= 0)
         return false;
      written += static_cast<size_t>(n);
   }
   return true;
}

// The "requestId" of a compact response text, without a JSON parser of its own in the way.
uint64_t requestIdOf(const std::string& text)
{
   static const std::string key = "\"requestId\":";
   size_t pos = text.find(key);
   // A text without the key gives 0. The reader's range check drops that, because request ids
   // start at 1.
   return pos == std::string::npos ? 0 : std::strtoull(text.c_str() + pos + key.size(), nullptr, 10);
}

// One row of the printed table. complete is false when any request went unanswered or the
// communicator reported an error.
struct Result
{
   double requestsPerSecond;
   double medianMicros;
   double p99Micros;
   bool complete;
};

// Each pool size gets its own pipes, communicator and reader thread. Requests are numbered from 1
// to requests, so an id is also the index into the sent and received times.
Result run(unsigned int poolSize, size_t requests, size_t window)
{
   int toPlugin[2], fromPlugin[2];
   // The communicator is built on toPlugin[0] for reading and fromPlugin[1] for writing. The bench
   // writes requests into toPlugin[1] and reads responses from fromPlugin[0].
   if (::pipe(toPlugin) != 0 || ::pipe(fromPlugin) != 0)
      std::abort();

   std::atomic<bool> failed(false);
   boost::shared_ptr<impls::FrameworkCommunicator> communicator = boost::make_shared<impls::FrameworkCommunicator>(
      plugins::PluginHeartbeatTimer::Interval::zero(), poolSize,
      [&failed](const core::Error&) { failed = true; }, toPlugin[0], fromPlugin[1]);
   ::close(toPlugin[0]);
   ::close(fromPlugin[1]);

   impls::FrameworkCommunicator* raw = communicator.get();
   // The handler answers at once and puts the request's own requestId into the response, so the
   // reader can match each response to the request it answers.
   communicator->registerRequestHandler(boost::function<void(boost::shared_ptr<plugins::JobControlRequest>)>(
      [raw](boost::shared_ptr<plugins::JobControlRequest> request) {
         raw->sendResponse(plugins::JobControlResponse(request->requestId(), request->requestId(), "ok", true));
      }));
   communicator->start();

   // Sized requests + 1 so that id n sits at index n; slot 0 is never used. A default time_point
   // left in received marks a request that was never answered.
   std::vector<Clock::time_point> sent(requests + 1);
   std::vector<Clock::time_point> received(requests + 1);
   std::mutex mutex;
   std::condition_variable progress;
   // Counts responses seen by the reader, guarded by mutex. The reader sets it to requests + 1
   // when it stops, which the sender reads as "stop waiting and stop sending".
   size_t answered = 0;

   std::thread reader([&] {
      plugins::PluginMessageHandler framing;
      std::vector<char> buffer(65536);
      std::vector<std::string> texts;
      size_t count = 0;
      while (count < requests)
      {
         // A read of 0 or an error means the communicator's end is closed. The reader then leaves
         // early, and the run reports as incomplete.
         ssize_t n = ::read(fromPlugin[0], buffer.data(), buffer.size());
         if (n <= 0)
            break;
         texts.clear();
         // framing lives across reads, so a frame split between two reads still reaches the same
         // decoder; texts holds only the messages this call yields.
         framing.handleBytes(buffer.data(), static_cast<size_t>(n), &texts);
         // Every response decoded from one read gets the same receive time.
         const Clock::time_point now = Clock::now();
         for (const std::string& text : texts)
         {
            uint64_t id = requestIdOf(text);
            if (id >= 1 && id <= requests)
               received[id] = now;
         }
         count += texts.size();
         std::lock_guard<std::mutex> lock(mutex);
         answered = count;
         progress.notify_all();
      }
      std::lock_guard<std::mutex> lock(mutex);
      // requests + 1 is above any real count. It wakes the sender whether the reader finished or
      // gave up early.
      answered = requests + 1;
      progress.notify_all();
   });

   const Clock::time_point start = Clock::now();
   // The batch size is clamped to 1..32 and never above window, so the wait below can always be
   // met. For example, window 256 gives batches of 32 and window 8 gives batches of 8.
   const size_t batch = std::max<size_t>(1, std::min<size_t>(32, window));
   for (size_t next = 1; next <= requests;)
   {
      {
         // Keep at most `window` requests unanswered, so latency measures the channel and not
         // the depth of a queue.
         std::unique_lock<std::mutex> lock(mutex);
         // Unanswered requests are (next-1) - min(answered, next-1); the min keeps the unsigned
         // difference from wrapping. For example, with next=301, answered=100, batch 32 and window
         // 256: 200+32=232 ≤ 256, so the next batch goes out.
         progress.wait(lock, [&] { return next - 1 - std::min(answered, next - 1) + batch <= window || answered > requests; });
         if (answered > requests)
            break;
      }
      std::string bytes;
      // The last id of this batch, capped so the final batch may be short.
      const size_t last = std::min(requests, next + batch - 1);
      for (size_t id = next; id <= last; ++id)
      {
         bytes += plugins::PluginMessageHandler::formatMessage(
            R"({"jobId":"job-1","messageType":5,"operation":0,"requestId":)" + std::to_string(id) +
            R"(,"username":"user"})");
      }
      // The whole batch is stamped once, before the write. Its latency therefore includes the time
      // spent writing.
      const Clock::time_point now = Clock::now();
      for (size_t id = next; id <= last; ++id)
         sent[id] = now;
      if (!writeAll(toPlugin[1], bytes))
         break;
      next = last + 1;
   }

   // The join comes before received is read, so every timestamp the reader wrote is visible here.
   // end marks the last response or the reader giving up.
   reader.join();
   const Clock::time_point end = Clock::now();

   // Shutdown comes after end, so stopping the communicator is not counted in the timing.
   communicator->stop();
   communicator->waitForExit();
   communicator.reset();
   ::close(toPlugin[1]);
   ::close(fromPlugin[0]);

   std::vector<double> latencies;
   latencies.reserve(requests);
   for (size_t id = 1; id <= requests; ++id)
   {
      if (received[id] != Clock::time_point())
         latencies.push_back(std::chrono::duration<double, std::micro>(received[id] - sent[id]).count());
   }
   std::sort(latencies.begin(), latencies.end());

   Result result;
   result.complete = latencies.size() == requests && !failed;
   // Throughput counts only answered requests, over the time from the first batch to the reader
   // finishing.
   result.requestsPerSecond = static_cast<double>(latencies.size()) /
                              std::chrono::duration<double>(end - start).count();
   // For 300000 latencies the median is element 150000 and the p99 is element 297000 of the sorted
   // list.
   result.medianMicros = latencies.empty() ? 0 : latencies[latencies.size() / 2];
   result.p99Micros = latencies.empty() ? 0 : latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
   return result;
}

} // anonymous namespace

// SIGPIPE is ignored so that a write to a closed pipe fails inside writeAll instead of ending the
// process.
int main(int argc, char** argv)
{
   ::signal(SIGPIPE, SIG_IGN);
   const size_t requests = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300000;
   // A window of 0 or a non-numeric one becomes 1, because strtoull yields 0 for it. requests is
   // used as given, so 0 makes an empty run.
   const size_t window = std::max<size_t>(1, argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256);

   std::printf("communicator: %zu requests, at most %zu unanswered\n", requests, window);
   std::printf("%8s %14s %14s %14s\n", "threads", "requests/s", "median (us)", "p99 (us)");
   // Each pool size is a separate run with its own communicator.
   for (unsigned int threads : { 1u, 4u, 8u })
   {
      Result result = run(threads, requests, window);
      std::printf("%8u %14.0f %14.1f %14.1f%s\n", threads, result.requestsPerSecond, result.medianMicros,
                  result.p99Micros, result.complete ? "" : "  (incomplete)");
   }
   return 0;
}
