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
 * The last cases run in real time: ROTATING jobs (default 50) print a line every 0.2 s, and each
 * one's log is rotated every 11 s (staggered) as a node does it, leaving the followed read on the
 * renamed file, silent; the look finds the new file's lines (or the new file empty) and the read
 * is resumed. They print the lag of the first line written after each rotation (from its writing
 * to its output: median, 99th percentile, most) and of every line, beside the looks a second, and
 * how long after each rotation the read was resumed. The cases: a steady writer; a writer that
 * pauses 2 s at each rotation; a rotation in each read's first second (then every 11 s; the reads
 * begun 0.2 s apart); and one such chatty job beside 1000 quiet ones started together, whose looks
 * fill the pace for minutes.
 *
 *    bench_quiet_log_looks [jobs] [scale] [real seconds] [pace] [rotating jobs] [rotating seconds]
 */

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_stand_in.hpp"

namespace {

using namespace bench;

// How the rotating jobs write and are rotated.
struct RotatingCase
{
   const char* name;
   // the writer's pause at each rotation; the first rotation this long after the job's read began
   // (zero: half the period and more, staggered)
   std::chrono::milliseconds pause;
   std::chrono::milliseconds firstRotation;
   // quiet jobs beside (one line, no rotation)
   int quietJobs;
   // the time between the starts of two jobs' reads (zero: all at once), so that reads rotated in
   // their first second are not all rotated in the same second
   std::chrono::milliseconds startEvery;
};

// The rotating case's stand-in: each job's log gets a line every 0.2 s, stamped with the wall
// clock and carrying its steady-clock time of writing (and "rotated" on the first line after a
// rotation); every `rotateEvery` its followed read stops bringing anything (left on the renamed
// file) until the stream reads again, which gets the lines since the rotation (the new file) and
// follows on. The log of a job whose name begins with "quiet" gets one line.
class RotatingStandIn : public StandInServer<RotatingStandIn, QueuedConnection>
{
public:
   RotatingStandIn(asio::io_context& io, std::chrono::milliseconds rotateEvery, const RotatingCase& how)
      : StandInServer(io), rotateEvery_(rotateEvery), how_(how), start_(std::chrono::steady_clock::now())
   {
      accept();
      tick();
   }
   // rotations, and the seconds from each to the read that resumed after it
   std::mutex mutex;
   std::vector<double> untilResumed;

private:
   friend class StandInServer<RotatingStandIn, QueuedConnection>;
   struct Log
   {
      std::vector<std::string> entries;
      std::shared_ptr<Connection> follower;
      std::size_t sent = 0;
      // the first entry of the current file; the read is left on the file before
      std::size_t fileStart = 0;
      bool stuck = false;
      bool quiet = false;
      bool rotated = false;
      std::chrono::steady_clock::time_point rotatedAt;
      std::chrono::steady_clock::time_point nextLine, nextRotation;
   };

   static void send(const std::shared_ptr<Connection>& c, const std::string& data)
   {
      const bool idle = c->out.empty();
      c->out.push_back(data);
      if (idle)
         write(c);
   }
   static void write(const std::shared_ptr<Connection>& c)
   {
      asio::async_write(c->socket, asio::buffer(c->out.front()), [c](const boost::system::error_code& ec, std::size_t) {
         if (ec)
            return;
         c->out.pop_front();
         if (!c->out.empty())
            write(c);
      });
   }
   static std::string chunk(const std::string& body)
   {
      char size[16];
      std::snprintf(size, sizeof(size), "%zx\r\n", body.size());
      return size + body + "\r\n";
   }

   void tick()
   {
      const auto now = std::chrono::steady_clock::now();
      for (auto& entry : logs_)
      {
         Log& log = entry.second;
         while (now >= log.nextLine)
         {
            char stamp[64];
            const auto wall = std::chrono::system_clock::now();
            const std::time_t seconds = std::chrono::system_clock::to_time_t(wall);
            std::tm tm;
            gmtime_r(&seconds, &tm);
            std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%S", &tm);
            const long nanos = static_cast<long>(
               std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count() % 1000000000);
            char line[160];
            std::snprintf(line, sizeof(line), "%s.%09ldZ line %zu written %lld%s\n", stamp, nanos, log.entries.size(),
                          static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                    std::chrono::steady_clock::now() - start_)
                                                    .count()),
                          log.rotated ? " rotated" : "");
            log.entries.push_back(line);
            log.rotated = false;
            log.nextLine = log.quiet ? std::chrono::steady_clock::time_point::max()
                                     : log.nextLine + std::chrono::milliseconds(200);
         }
         if (now >= log.nextRotation)
         {
            log.fileStart = log.entries.size();
            log.stuck = true;
            log.rotated = true;
            log.rotatedAt = now;
            log.nextRotation += rotateEvery_;
            log.nextLine = std::max(log.nextLine, now + how_.pause);
         }
         if (log.follower && !log.stuck && log.sent < log.entries.size())
         {
            std::string body;
            for (; log.sent < log.entries.size(); ++log.sent)
               body += log.entries[log.sent];
            send(log.follower, chunk(body));
         }
      }
      nextTick();
   }

   void answer(const std::shared_ptr<Connection>& c, const std::string& requestLine)
   {
      const std::size_t pod = requestLine.find("/pods/pod-");
      const std::string start = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
      if (pod == std::string::npos)
      {
         const std::size_t at = requestLine.find("job-name=");
         const std::string job = requestLine.substr(at + 9, requestLine.find(' ', at) - at - 9);
         Log& log = logs_[job];
         if (log.nextLine == std::chrono::steady_clock::time_point())
         {
            // (staggered)
            const auto now = std::chrono::steady_clock::now();
            log.nextLine = now;
            log.quiet = job.compare(0, 5, "quiet") == 0;
            if (log.quiet)
               log.nextRotation = std::chrono::steady_clock::time_point::max() - rotateEvery_;
            else if (how_.firstRotation.count() > 0)
               log.nextRotation = now + how_.firstRotation;
            else
               log.nextRotation = now + rotateEvery_ / 2 + rotateEvery_ * (logs_.size() % 10) / 20;
         }
         send(c, start + chunk(R"({"kind":"PodList","items":[{"metadata":{"name":"pod-)" + job +
                               R"(","creationTimestamp":"2026-12-16T06:00:00Z"},"status":{"phase":"Running",)"
                               R"("containerStatuses":[{"state":{"running":{}}}]}}]})") +
                        "0\r\n\r\n");
         read(c);
         return;
      }
      const std::string job = requestLine.substr(pod + 10, requestLine.find('/', pod + 10) - pod - 10);
      Log& log = logs_[job];
      if (requestLine.find("follow=true") == std::string::npos)
      {
         ++looks;
         const std::string last =
            log.entries.size() > log.fileStart ? log.entries.back() : std::string();
         send(c, start + (last.empty() ? "" : chunk(last)) + "0\r\n\r\n");
         read(c);
         return;
      }
      // A read of the current file, from sinceTime on.
      std::string since;
      const std::size_t at = requestLine.find("sinceTime=");
      if (at != std::string::npos)
         since = requestLine.substr(at + 10, 19);
      if (log.stuck)
      {
         std::lock_guard<std::mutex> lock(mutex);
         untilResumed.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - log.rotatedAt).count());
      }
      log.stuck = false;
      log.follower = c;
      std::string body;
      for (log.sent = log.fileStart; log.sent < log.entries.size(); ++log.sent)
         if (log.entries[log.sent].compare(0, 19, since) >= 0)
            body += log.entries[log.sent];
      send(c, start + (body.empty() ? "" : chunk(body)));
   }

   const std::chrono::milliseconds rotateEvery_;
   const RotatingCase how_;
   const std::chrono::steady_clock::time_point start_;
   std::map<std::string, Log> logs_;
};

struct Lags
{
   double looksPerSecond;
   // of every line, and of the first line after each rotation
   std::vector<double> lags;
   std::vector<double> afterRotation;
   std::vector<double> untilResumed;
};

// `jobs` jobs print a line every 0.2 s and have their logs rotated every 11 s, as the case has it,
// for `seconds`, in real time.
Lags runRotating(const RotatingCase& how, int jobs, int seconds, double pace)
{
   asio::io_context serverIo;
   RotatingStandIn standIn(serverIo, std::chrono::seconds(11), how);
   Client client(serverIo, standIn.port(), pace > 0 ? pace : 1e9);

   const auto start = std::chrono::steady_clock::now();
   std::mutex lagMutex;
   Lags result;
   for (int i = 0; i < how.quietJobs; ++i)
   {
      auto stream = boost::make_shared<KubernetesOutputStream>(
         "quiet" + std::to_string(i), client.api, [](quarvel::core::json::Object&, bool) {}, [] {});
      stream->init();
      client.streams.push_back(stream);
   }
   for (int i = 0; i < jobs; ++i)
   {
      if (i > 0)
         std::this_thread::sleep_for(how.startEvery);
      auto text = std::make_shared<std::string>();
      auto stream = boost::make_shared<KubernetesOutputStream>(
         "job" + std::to_string(i), client.api,
         [&, text](quarvel::core::json::Object& output, bool) {
            const auto now = std::chrono::steady_clock::now();
            text->append(output["output"].getString());
            std::size_t end;
            while ((end = text->find('\n')) != std::string::npos)
            {
               const std::size_t at = text->rfind(" written ", end);
               if (at != std::string::npos)
               {
                  const double written = std::atof(text->c_str() + at + 9) / 1e6;
                  const double lag = std::chrono::duration<double>(now - start).count() - written;
                  std::lock_guard<std::mutex> lock(lagMutex);
                  result.lags.push_back(lag);
                  if (text->compare(end - 8, 8, " rotated") == 0)
                     result.afterRotation.push_back(lag);
               }
               text->erase(0, end + 1);
            }
         },
         [] {});
      stream->init();
      client.streams.push_back(stream);
   }
   std::this_thread::sleep_for(std::chrono::seconds(seconds));
   result.looksPerSecond = standIn.looks / static_cast<double>(seconds);
   client.stop();
   {
      std::lock_guard<std::mutex> lock(standIn.mutex);
      result.untilResumed = standIn.untilResumed;
   }
   return result;
}

double percentile(std::vector<double> values, double p)
{
   if (values.empty())
      return 0;
   std::sort(values.begin(), values.end());
   return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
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
      const Rates rates = runQuiet(jobs, scale, realSeconds, c.writeEvery, pace);
      std::printf(" %s\n", c.name);
      std::printf("  first minute:  %.1f looks/s\n", rates.firstMinute);
      std::printf("  steady state:  %.1f looks/s (bound: 20)\n", rates.steady);
      std::printf("  over %.0f s:    %.1f looks/s, %lu in all\n", rates.seconds, rates.overall, rates.total);
   }

   const int rotating = argc > 5 ? std::atoi(argv[5]) : 50;
   const int rotatingSeconds = argc > 6 ? std::atoi(argv[6]) : 35;
   const RotatingCase rotatingCases[] = {
      {"a steady writer", std::chrono::milliseconds(0), std::chrono::milliseconds(0), 0, std::chrono::milliseconds(0)},
      {"a writer that pauses 2 s at each rotation", std::chrono::seconds(2), std::chrono::milliseconds(0), 0,
       std::chrono::milliseconds(0)},
      {"a rotation in the read's first second (reads begun 0.2 s apart)", std::chrono::milliseconds(0),
       std::chrono::milliseconds(600), 0, std::chrono::milliseconds(200)},
      {"one chatty job beside 1000 quiet ones", std::chrono::milliseconds(0), std::chrono::milliseconds(0), 1000,
       std::chrono::milliseconds(0)},
   };
   for (const RotatingCase& how : rotatingCases)
   {
      if (rotating <= 0)
         break;
      // (the chatty job beside quiet ones is one, followed long enough for the quiet jobs' looks
      // to fill the pace at first and to thin out after)
      const int jobs = how.quietJobs > 0 ? 1 : rotating;
      const int seconds = how.quietJobs > 0 ? std::max(rotatingSeconds, 120) : rotatingSeconds;
      const Lags lags = runRotating(how, jobs, seconds, pace);
      std::printf(" %s: %d job(s) printing a line every 0.2 s, each log rotated every 11 s (real time, %d s)\n",
                  how.name, jobs, seconds);
      std::printf("  looks:                    %.1f looks/s\n", lags.looksPerSecond);
      std::printf("  lag after a rotation:     median %.2f s, 99th percentile %.2f s, most %.2f s (%zu rotations)\n",
                  percentile(lags.afterRotation, 0.5), percentile(lags.afterRotation, 0.99),
                  percentile(lags.afterRotation, 1.0), lags.afterRotation.size());
      std::printf("  lag of a line:            median %.2f s, 99th percentile %.2f s, most %.2f s (%zu lines)\n",
                  percentile(lags.lags, 0.5), percentile(lags.lags, 0.99), percentile(lags.lags, 1.0),
                  lags.lags.size());
      std::printf("  rotation to resumed read: median %.2f s, most %.2f s (%zu rotations)\n",
                  percentile(lags.untilResumed, 0.5), percentile(lags.untilResumed, 1.0), lags.untilResumed.size());
   }
   return 0;
}
