/*
 * log_rotation_sweep.cpp
 *
 * How soon a job's output shows its lines after the cluster rotates its log, and whether any line
 * is lost or marked, over a sweep of writers and rotation moments, in real time against a stand-in
 * API server on 127.0.0.1 that serves each job's log as a kubelet does (below). It prints figures;
 * it is not a test.
 *
 * Each cell of the sweep is one job and its output stream (a client of its own), independent of
 * the others, so that cells run side by side (--parallel). A cell's job begins as its log is
 * first read and writes as its shape says; its log is rotated at a moment of one of the writer's
 * cycles (the first cycle to begin at 3 s or later, after one write at least; at once for the
 * shapes "fast" and "ten") and again 9 s later; the job ends the larger of 10 s and its gap plus
 * 4 s after that, and the stream is followed to its end. For each cell:
 *   worst lag   the most time from a line's last byte written to its line end shown, of the lines
 *               written after the first rotation ("lost" where such a line is never shown)
 *   bound       the larger of 4 s and the writer's own gap between writes plus 1 s
 *   lost        lines never shown and under no mark
 *   marked      lines never shown, under a mark
 *   marks       the marks that the output holds, and of those the marks under which nothing was
 *               lost ("empty")
 *   rep         lines shown more than once (a resume after a mark shows text again)
 *   looks       the looks at the log's end
 *   other       lines shown that are neither a line written nor a mark (text corrupted, a stamp
 *               let through)
 *   verdict     "ok", or what broke: LOST (lines lost without a mark), LAG (over the bound, or
 *               lines lost under a mark), MARK (a mark where the followed read went on into the
 *               new file), END (the output never completed), TEXT (other lines shown)
 *
 * The dimensions of the sweep (each can be narrowed with a filter, a comma-separated list):
 *   --shape     0.2s, 1s, 2s, 8s (a line every so often), burst (5 lines 20 ms apart every 3 s),
 *               fast (a line every 50 ms for 2 s, silent until 8 s, then a line every second),
 *               ten+0.5 and ten+9 (ten lines 0.1 s apart, the log rotated once, the job ending
 *               0.5 s or 9 s after the rotation); and, only where named, 3s
 *   --offset    the rotation's moment in the writer's cycle, in seconds (eight across the cycle;
 *               bursts also after each of a burst's first four lines)
 *   --form      whole (a line is one write: one entry of the runtime) or split (a line is two
 *               writes 10 ms apart: a partial entry, then its end)
 *   --rotation  reopen (the kubelet renames the file and the runtime opens a new one at the path:
 *               the followed read stays on the renamed file, silent, until the container ends) or
 *               exchange (the new file takes the path in one step: the followed read goes on into
 *               it)
 *   --stamps    entries (a kubelet before 1.26 stamps every entry) or lines (1.26 and later: the
 *               entries that begin a line, and a read's first)
 *   --rounds N  each cell N times (its worst figures; sums of counts)
 *   SWEEP_VERBOSE=1 (environment) prints each cell's rotations, reads, looks and output
 *   --parallel N  cells at a time (default 48)
 *   --tsv       one tab-separated row a cell (for bench/sweep.sh)
 *
 * The figures are taken on a busy machine too: main against main shows their noise (lags within
 * about 1 s of each other, and the cells whose timing sits on an edge, such as "fast", flip).
 *
 * The stand-in's kubelet: the runtime stamps each entry by the wall clock as it takes it; a
 * followed read (follow=true) begins at the start of the file at the path, leaves out the entries
 * stamped before sinceTime (whole seconds: the API server drops the fraction), and stays open,
 * sending each write's entries as they come, until the container has ended (a moment after it has)
 * and it has sent what it can read. A read without follow sends the current file (its last
 * tailLines entries, the first of them stamped as a line's beginning) and ends. The pod runs until
 * the job ends, then it has Succeeded and the Job is Complete.
 *
 * Two figures of 1,000 jobs beside the sweep (modes "quiet" and "beside"):
 *   quiet   the looks a second of 1,000 quiet jobs, and of 1,000 jobs writing a line every 6 s
 *           (the look periods run 20 times faster, the figures in real seconds: first minute,
 *           first 300 s, steady state, over 600 s), as bench_quiet_log_looks measures them
 *   beside  1,000 jobs that each write a line every 10 s (the pace of looks then full of looks at
 *           reads that brought output) and one job that writes a line a second and pauses 12 s at
 *           each rotation of its log: from each rotation, the time to the first look at that log,
 *           to its resumed read and to its next line shown (bound for the look: 10 s)
 *
 *    bench_log_rotation_sweep [sweep|quiet|beside|all] [filters and options]
 *
 * bench/sweep.sh builds this program against two source trees (main and a candidate) and prints
 * their figures side by side.
 */

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_stand_in.hpp"

namespace {

using namespace bench;
typedef std::chrono::steady_clock SteadyClock;

double secondsBetween(SteadyClock::time_point from, SteadyClock::time_point to)
{
   return std::chrono::duration<double>(to - from).count();
}

// ---------------------------------------------------------------------------------------------
// The writers

struct Shape
{
   std::string name;
   // the writer's own gap between writes (for the bound), the start of the cycle in which the log
   // is rotated first, and the cycle's length
   double gap;
   double cycle;
   double period;
   std::vector<double> offsets;
   // the times of the lines' writes, in seconds from the job's start, up to `until`
   std::function<std::vector<double>(double until)> lines;
   // where not negative: the log is rotated once, and the job ends this long after
   double endAfterRotation = -1;
   // swept only when a filter names it
   bool extra = false;
};

std::vector<Shape> shapes()
{
   std::vector<Shape> all;
   const auto every = [](double gap) {
      return [gap](double until) {
         std::vector<double> times;
         for (int i = 0; i * gap < until; ++i)
            times.push_back(i * gap);
         return times;
      };
   };
   const double fractions[] = {0.02, 0.15, 0.3, 0.45, 0.6, 0.75, 0.9, 0.98};
   for (const double gap : {0.2, 1.0, 2.0, 3.0, 8.0})
   {
      Shape shape;
      shape.extra = gap == 3.0;
      char name[32];
      std::snprintf(name, sizeof(name), "%gs", gap);
      shape.name = name;
      shape.gap = gap;
      shape.period = gap;
      // (a few lines first, as a read's pace is learnt, and at least one)
      shape.cycle = std::max(gap, gap * std::ceil(3.0 / gap));
      for (const double f : fractions)
         shape.offsets.push_back(std::round(f * gap * 1000) / 1000);
      shape.lines = every(gap);
      all.push_back(shape);
   }
   {
      Shape shape;
      shape.name = "burst";
      shape.gap = 3;
      shape.period = 3;
      shape.cycle = 3;
      // after each of a burst's first four lines, just after the burst, then across the cycle
      shape.offsets = {0.01, 0.03, 0.05, 0.07, 0.1, 0.5, 1.0, 1.5, 2.0, 2.5, 2.9, 2.98};
      shape.lines = [](double until) {
         std::vector<double> times;
         for (int burst = 0; burst * 3.0 < until; ++burst)
            for (int i = 0; i < 5; ++i)
               times.push_back(burst * 3.0 + i * 0.02);
         return times;
      };
      all.push_back(shape);
   }
   {
      Shape shape;
      shape.name = "fast";
      shape.gap = 6;
      shape.period = 8;
      shape.cycle = 0;
      shape.offsets = {0.5, 1.0, 1.5, 1.98, 2.1, 3.0, 5.0, 7.9};
      shape.lines = [](double until) {
         std::vector<double> times;
         for (int i = 0; i < 40 && i * 0.05 < until; ++i)
            times.push_back(i * 0.05);
         for (double t = 8; t < until; t += 1)
            times.push_back(t);
         return times;
      };
      all.push_back(shape);
   }
   // ten lines, then nothing; the job ends soon after the rotation or later
   for (const double endAfter : {0.5, 9.0})
   {
      Shape shape;
      char name[32];
      std::snprintf(name, sizeof(name), "ten+%g", endAfter);
      shape.name = name;
      shape.gap = 0;
      shape.period = 5;
      shape.cycle = 0;
      shape.offsets = {1.0, 2.0, 3.0, 5.0};
      shape.endAfterRotation = endAfter;
      shape.lines = [](double until) {
         std::vector<double> times;
         for (int i = 0; i < 10 && i * 0.1 < until; ++i)
            times.push_back(i * 0.1);
         return times;
      };
      all.push_back(shape);
   }
   return all;
}

// ---------------------------------------------------------------------------------------------
// The stand-in API server with a kubelet's logs

// A job's script: its writes and rotations, and when it ends (seconds from the stand-in's start;
// a negative end: never).
struct Script
{
   struct Write
   {
      double at;
      int line;
      // the line's head (a partial entry), its end, or the whole line
      enum Kind { Head, Tail, Whole } kind;
   };
   std::vector<Write> writes;
   std::vector<double> rotations;
   double end = -1;
   bool exchange = false;
   // the rotations at which the writer pauses for this long (seconds), writing later
   double pauseAtRotation = 0;
};

std::string kubeletStamp(std::int64_t ns)
{
   const std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
   std::tm tm;
   gmtime_r(&seconds, &tm);
   char text[64];
   const std::size_t n = std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm);
   std::snprintf(text + n, sizeof(text) - n, ".%09lldZ", static_cast<long long>(ns % 1000000000));
   return text;
}

// The nanoseconds of a sinceTime as the kubelet gets it (whole seconds); the least where there is
// none or it does not read.
std::int64_t sinceOf(const std::string& requestLine)
{
   const std::size_t at = requestLine.find("sinceTime=");
   if (at == std::string::npos)
      return std::numeric_limits<std::int64_t>::min();
   std::tm tm = {};
   if (!strptime(requestLine.c_str() + at + 10, "%Y-%m-%dT%H:%M:%S", &tm))
      return std::numeric_limits<std::int64_t>::min();
   return static_cast<std::int64_t>(timegm(&tm)) * 1000000000;
}

long numberAfter(const std::string& text, const char* key, long none)
{
   const std::size_t at = text.find(key);
   return at == std::string::npos ? none : std::atol(text.c_str() + at + std::strlen(key));
}

class KubeletStandIn : public StandInServer<KubeletStandIn, QueuedConnection>
{
public:
   // `everyEntry`: the kubelet stamps every entry (before 1.26), else the entries that begin a line.
   KubeletStandIn(asio::io_context& io, bool everyEntry)
      : StandInServer(io), io_(io), everyEntry_(everyEntry), start_(SteadyClock::now())
   {
      accept();
   }

   SteadyClock::time_point start() const { return start_; }

   // Adds a job with its script (before the run), which begins with the log's first followed read.
   void addJob(const std::string& name, const Script& script)
   {
      auto log = std::make_shared<Log>(io_);
      log->script = script;
      logs_[name] = log;
   }

   // What the run saw of a job (read once the stand-in's thread has stopped), in seconds of the
   // job's script.
   struct Seen
   {
      // when the job began, in seconds from the stand-in's start (negative: it never did)
      double origin = -1;
      // when each line was written whole
      std::map<int, double> written;
      // when each rotation happened, the looks at the log's end, and the followed reads begun
      std::vector<double> rotatedAt;
      std::vector<double> looksAt;
      std::vector<double> readsAt;
   };
   const Seen& seen(const std::string& name) const { return logs_.at(name)->seen; }

private:
   friend class StandInServer<KubeletStandIn, QueuedConnection>;

   struct Entry
   {
      std::int64_t stamp;
      bool partial;
      std::string text;
   };
   struct Read
   {
      std::shared_ptr<Connection> connection;
      std::size_t index = 0;
      // where a read left on a renamed file stops (none: it goes on into the next file)
      std::size_t stop = std::numeric_limits<std::size_t>::max();
      bool newLine = true;
      std::int64_t since = std::numeric_limits<std::int64_t>::min();
      bool timestamps = false;
      bool ended = false;
   };
   struct Log
   {
      explicit Log(asio::io_context& io) : timer(io) {}
      Script script;
      asio::steady_timer timer;
      // the next write and rotation of the script, the pause's end
      std::size_t nextWrite = 0;
      std::size_t nextRotation = 0;
      double pausedUntil = 0;
      // the entries of each write; the first write of each file
      std::vector<std::vector<Entry>> writes;
      std::vector<std::size_t> fileStarts{0};
      std::vector<std::shared_ptr<Read>> reads;
      std::int64_t lastStamp = 0;
      bool started = false;
      bool ended = false;
      Seen seen;
   };

   double now() const { return secondsBetween(start_, SteadyClock::now()); }
   // the time of the job's script
   double now(const Log& log) const { return now() - log.seen.origin; }

   static std::int64_t wallNanos()
   {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
         .count();
   }

   // Arms the job's timer for the next thing its script does.
   void schedule(const std::shared_ptr<Log>& log, double after)
   {
      double next = std::numeric_limits<double>::infinity();
      if (log->nextWrite < log->script.writes.size())
         next = std::max(log->script.writes[log->nextWrite].at, log->pausedUntil);
      if (log->nextRotation < log->script.rotations.size())
         next = std::min(next, log->script.rotations[log->nextRotation]);
      if (!log->ended && log->script.end >= 0)
         next = std::min(next, log->script.end);
      if (next == std::numeric_limits<double>::infinity())
         return;
      next = std::max(next, after) + log->seen.origin;
      log->timer.expires_at(start_ + std::chrono::microseconds(static_cast<std::int64_t>(next * 1e6)));
      log->timer.async_wait([this, log](const boost::system::error_code& ec) {
         if (!ec)
            step(log);
      });
   }

   void step(const std::shared_ptr<Log>& log)
   {
      const double t = now(*log);
      Script& script = log->script;
      // (in the script's order: a rotation before a write at the same moment)
      while (true)
      {
         const bool rotationDue =
            log->nextRotation < script.rotations.size() && script.rotations[log->nextRotation] <= t;
         const bool writeDue = !log->ended && log->nextWrite < script.writes.size() &&
                               std::max(script.writes[log->nextWrite].at, log->pausedUntil) <= t;
         if (rotationDue && (!writeDue || script.rotations[log->nextRotation] <= script.writes[log->nextWrite].at))
         {
            ++log->nextRotation;
            rotate(*log, t);
            if (script.pauseAtRotation > 0)
            {
               log->pausedUntil = t + script.pauseAtRotation;
               // (the lines the writer would have written meanwhile are not written)
               while (log->nextWrite < script.writes.size() && script.writes[log->nextWrite].at < log->pausedUntil)
                  ++log->nextWrite;
            }
         }
         else if (writeDue)
            write(*log, script.writes[log->nextWrite++], t);
         else
            break;
      }
      if (!log->ended && script.end >= 0 && script.end <= t)
      {
         log->ended = true;
         // The kubelet's followed read finds the container ended when it next waits for the file.
         auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
         timer->async_wait([this, log, timer](const boost::system::error_code&) {
            for (const auto& read : log->reads)
               endRead(*log, *read);
            log->reads.clear();
         });
      }
      schedule(log, t);
   }

   void write(Log& log, const Script::Write& w, double t)
   {
      char text[64];
      if (w.kind == Script::Write::Head)
         std::snprintf(text, sizeof(text), "line %d", w.line);
      else if (w.kind == Script::Write::Tail)
         std::snprintf(text, sizeof(text), " ends\n");
      else
         std::snprintf(text, sizeof(text), "line %d\n", w.line);
      // a stream's stamps never go back
      const std::int64_t stamp = std::max(wallNanos(), log.lastStamp);
      log.lastStamp = stamp;
      log.writes.push_back({Entry{stamp, w.kind == Script::Write::Head, text}});
      if (w.kind != Script::Write::Head)
         log.seen.written[w.line] = t;
      for (const auto& read : log.reads)
         pump(log, *read);
   }

   void rotate(Log& log, double t)
   {
      log.seen.rotatedAt.push_back(t);
      if (!log.script.exchange)
      {
         // The followed reads take the rename for a new file, find none at the path yet, and stay
         // on the renamed one.
         for (const auto& read : log.reads)
            read->stop = std::min(read->stop, log.writes.size());
      }
      if (log.fileStarts.back() != log.writes.size())
         log.fileStarts.push_back(log.writes.size());
   }

   // The entries of a write as the read shows them.
   std::string show(Read& read, const std::vector<Entry>& entries) const
   {
      std::string out;
      for (const Entry& entry : entries)
      {
         const bool startsLine = read.newLine;
         read.newLine = !entry.partial;
         if (entry.stamp < read.since)
            continue;
         if (read.timestamps && (everyEntry_ || startsLine))
            out += kubeletStamp(entry.stamp) + " ";
         out += entry.text;
      }
      return out;
   }

   void pump(Log& log, Read& read)
   {
      if (read.ended)
         return;
      std::string body;
      const std::size_t limit = std::min(read.stop, log.writes.size());
      for (; read.index < limit; ++read.index)
         body += show(read, log.writes[read.index]);
      if (!body.empty())
         send(read.connection, chunk(body));
   }

   void endRead(Log& log, Read& read)
   {
      pump(log, read);
      read.ended = true;
      send(read.connection, "0\r\n\r\n");
      this->read(read.connection);
   }

   static void send(const std::shared_ptr<Connection>& c, const std::string& data)
   {
      const bool idle = c->out.empty();
      c->out.push_back(data);
      if (idle)
         writeOut(c);
   }
   static void writeOut(const std::shared_ptr<Connection>& c)
   {
      asio::async_write(c->socket, asio::buffer(c->out.front()), [c](const boost::system::error_code& ec, std::size_t) {
         if (ec)
            return;
         c->out.pop_front();
         if (!c->out.empty())
            writeOut(c);
      });
   }
   static std::string chunk(const std::string& body)
   {
      char size[24];
      std::snprintf(size, sizeof(size), "%zx\r\n", body.size());
      return size + body + "\r\n";
   }

   void answerWhole(const std::shared_ptr<Connection>& c, int status, const std::string& body)
   {
      send(c, std::string(status == 200 ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                 "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                 (body.empty() ? "" : chunk(body)) + "0\r\n\r\n");
      read(c);
   }

   static std::string podJson(const std::string& job, bool ended)
   {
      return R"({"metadata":{"name":"pod-)" + job + R"(","creationTimestamp":"2026-12-16T06:00:00Z",)"
             R"("labels":{"job-name":")" + job + R"("}},"status":{"phase":")" + (ended ? "Succeeded" : "Running") +
             R"(","containerStatuses":[{"state":)" +
             (ended ? R"({"terminated":{"exitCode":0}})" : R"({"running":{}})") + "}]}}";
   }

   void answer(const std::shared_ptr<Connection>& c, const std::string& requestLine)
   {
      const std::size_t pod = requestLine.find("/pods/pod-");
      if (pod == std::string::npos)
      {
         const std::size_t jobAt = requestLine.find("/jobs/");
         if (jobAt != std::string::npos)
         {
            const std::string job = requestLine.substr(jobAt + 6, requestLine.find_first_of(" ?", jobAt + 6) - jobAt - 6);
            const auto found = logs_.find(job);
            if (found == logs_.end())
            {
               answerWhole(c, 404, R"({"kind":"Status","code":404})");
               return;
            }
            answerWhole(c, 200,
                        R"({"kind":"Job","metadata":{"name":")" + job + R"("},"status":)" +
                           (found->second->ended ? R"({"conditions":[{"type":"Complete","status":"True"}]})"
                                                 : R"({"active":1})") +
                           "}");
            return;
         }
         const std::size_t at = requestLine.find("job-name=");
         if (at == std::string::npos)
         {
            answerWhole(c, 404, R"({"kind":"Status","code":404})");
            return;
         }
         const std::string job = requestLine.substr(at + 9, requestLine.find_first_of(" &", at) - at - 9);
         const auto found = logs_.find(job);
         answerWhole(c, 200,
                     R"({"kind":"PodList","items":[)" +
                        (found == logs_.end() ? std::string() : podJson(job, found->second->ended)) + "]}");
         return;
      }
      const std::string job = requestLine.substr(pod + 10, requestLine.find('/', pod + 10) - pod - 10);
      const auto found = logs_.find(job);
      if (found == logs_.end())
      {
         answerWhole(c, 404, R"({"kind":"Status","code":404})");
         return;
      }
      Log& log = *found->second;
      auto read = std::make_shared<Read>();
      read->connection = c;
      read->index = log.fileStarts.back();
      read->timestamps = requestLine.find("timestamps=true") != std::string::npos;
      read->since = sinceOf(requestLine);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
      if (requestLine.find("follow=true") == std::string::npos)
      {
         log.seen.looksAt.push_back(now(log));
         ++looks;
         // The current file, or its last tailLines entries (the kubelet counts the file's lines, one
         // an entry, from its end, and begins there as at a read's start).
         std::vector<Entry> entries;
         for (std::size_t i = log.fileStarts.back(); i < log.writes.size(); ++i)
            entries.insert(entries.end(), log.writes[i].begin(), log.writes[i].end());
         const long tail = numberAfter(requestLine, "tailLines=", -1);
         if (tail >= 0 && static_cast<std::size_t>(tail) < entries.size())
            entries.erase(entries.begin(), entries.end() - tail);
         const std::string body = show(*read, entries);
         send(c, head + (body.empty() ? "" : chunk(body)) + "0\r\n\r\n");
         this->read(c);
         return;
      }
      if (!log.started)
      {
         // The job begins as its log is first read, however long the client took to start.
         log.started = true;
         log.seen.origin = now();
         schedule(found->second, 0);
      }
      log.seen.readsAt.push_back(now(log));
      send(c, head);
      if (log.ended)
      {
         endRead(log, *read);
         return;
      }
      pump(log, *read);
      log.reads.push_back(read);
   }

   asio::io_context& io_;
   const bool everyEntry_;
   const SteadyClock::time_point start_;
   std::map<std::string, std::shared_ptr<Log>> logs_;
};

// ---------------------------------------------------------------------------------------------
// What the output showed

struct Shown
{
   // in the order shown: a line's number, or -1 for a mark
   std::vector<int> sequence;
   std::map<int, double> firstShownAt;
   std::vector<std::string> others;
   int repeats = 0;
   bool completed = false;
};

// Collects a stream's output, line by line, with the time each line end was shown.
class OutputCollector
{
public:
   // `split`: the job writes each line in two writes, "line <n>" and " ends"; a mark may come
   // between them (shown where the read resumed across a rotation), which cuts no line.
   OutputCollector(SteadyClock::time_point start, bool split) : start_(start), split_(split) {}

   void operator()(quarvel::core::json::Object& record, bool complete)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      if (complete)
      {
         shown_.completed = true;
         done_.notify_all();
         return;
      }
      const double t = secondsBetween(start_, SteadyClock::now());
      text_ += record["output"].getString();
      std::size_t end;
      while ((end = text_.find('\n')) != std::string::npos)
      {
         const std::string line = text_.substr(0, end);
         text_.erase(0, end + 1);
         if (line.compare(0, 9, "[quarvel:") == 0)
         {
            shown_.sequence.push_back(-1);
            continue;
         }
         int n = -1;
         if (split_ && line == " ends" && head_ >= 0)
            n = head_;
         else if (line.compare(0, 5, "line ") == 0 && line.find_first_not_of("0123456789", 5) == std::string::npos)
         {
            n = std::atoi(line.c_str() + 5);
            if (split_)
            {
               // (a head whose end comes after a mark)
               head_ = n;
               continue;
            }
         }
         else if (line.compare(0, 5, "line ") == 0 && split_ && line.size() > 10 &&
                  line.compare(line.size() - 5, 5, " ends") == 0 &&
                  line.find_first_not_of("0123456789", 5) == line.size() - 5)
            n = std::atoi(line.c_str() + 5);
         head_ = -1;
         if (n < 0)
         {
            // (text that is no line written, nor a mark: corrupted, or a stamp let through)
            shown_.others.push_back(line);
            continue;
         }
         shown_.sequence.push_back(n);
         if (shown_.firstShownAt.count(n))
            ++shown_.repeats;
         else
            shown_.firstShownAt[n] = t;
      }
   }

   // Waits until the output is complete or the time is up; what was shown.
   Shown wait(SteadyClock::time_point until)
   {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait_until(lock, until, [this] { return shown_.completed; });
      return shown_;
   }

private:
   const SteadyClock::time_point start_;
   const bool split_;
   std::mutex mutex_;
   std::condition_variable done_;
   std::string text_;
   int head_ = -1;
   Shown shown_;
};

// ---------------------------------------------------------------------------------------------
// The sweep

struct Cell
{
   const Shape* shape;
   double offset;
   bool split;
   bool exchange;
   bool everyEntry;

   std::string key() const
   {
      char text[96];
      std::snprintf(text, sizeof(text), "%s\t%.3f\t%s\t%s\t%s", shape->name.c_str(), offset, split ? "split" : "whole",
                    exchange ? "exchange" : "reopen", everyEntry ? "entries" : "lines");
      return text;
   }
};

struct CellResult
{
   // of the lines written after the first rotation: the worst lag (infinity where one is lost)
   double worstLag = 0;
   int lost = 0;
   int lostMarked = 0;
   int marks = 0;
   int emptyMarks = 0;
   int repeats = 0;
   int looks = 0;
   int incomplete = 0;
   // lines shown that are neither a line written nor a mark
   int others = 0;
   int runs = 0;

   void add(const CellResult& other)
   {
      worstLag = std::max(worstLag, other.worstLag);
      lost += other.lost;
      lostMarked += other.lostMarked;
      marks += other.marks;
      emptyMarks += other.emptyMarks;
      repeats += other.repeats;
      looks += other.looks;
      incomplete += other.incomplete;
      others += other.others;
      runs += other.runs;
   }
};

double boundOf(const Shape& shape)
{
   return std::max(4.0, shape.gap + 1.0);
}

// Which marks cover lost lines: a lost line is under a mark shown between the line before it and
// the line after it (their first showing).
void countLost(const std::map<int, double>& written, const Shown& shown, CellResult* result)
{
   std::map<int, std::size_t> firstAt;
   for (std::size_t i = 0; i < shown.sequence.size(); ++i)
      if (shown.sequence[i] >= 0 && !firstAt.count(shown.sequence[i]))
         firstAt[shown.sequence[i]] = i;
   std::vector<std::size_t> markPositions;
   for (std::size_t i = 0; i < shown.sequence.size(); ++i)
      if (shown.sequence[i] < 0)
         markPositions.push_back(i);
   std::set<std::size_t> coveringMarks;
   for (const auto& line : written)
   {
      if (firstAt.count(line.first))
         continue;
      // the place the line would have: after the line before it, before the line after it
      std::size_t from = 0, to = shown.sequence.size();
      for (auto it = firstAt.begin(); it != firstAt.end(); ++it)
      {
         if (it->first < line.first)
            from = std::max(from, it->second);
         else
            to = std::min(to, it->second);
      }
      bool marked = false;
      for (std::size_t at : markPositions)
         if (at >= from && at <= to)
         {
            coveringMarks.insert(at);
            marked = true;
         }
      if (marked)
         ++result->lostMarked;
      else
         ++result->lost;
   }
   result->marks = static_cast<int>(markPositions.size());
   result->emptyMarks = result->marks - static_cast<int>(coveringMarks.size());
}

CellResult runCell(const Cell& cell)
{
   const Shape& shape = *cell.shape;
   const double firstRotation = shape.cycle + cell.offset;
   const double secondRotation = firstRotation + 9;
   const double end = shape.endAfterRotation >= 0 ? firstRotation + shape.endAfterRotation
                                                  : secondRotation + std::max(10.0, shape.gap + 4);

   Script script;
   script.exchange = cell.exchange;
   script.rotations = {firstRotation};
   if (shape.endAfterRotation < 0)
      script.rotations.push_back(secondRotation);
   script.end = end;
   int line = 0;
   for (const double at : shape.lines(end))
   {
      if (cell.split)
      {
         script.writes.push_back({at, line, Script::Write::Head});
         script.writes.push_back({at + 0.01, line, Script::Write::Tail});
      }
      else
         script.writes.push_back({at, line, Script::Write::Whole});
      ++line;
   }
   std::sort(script.writes.begin(), script.writes.end(),
             [](const Script::Write& a, const Script::Write& b) { return a.at < b.at; });

   asio::io_context serverIo;
   KubeletStandIn standIn(serverIo, cell.everyEntry);
   standIn.addJob("job0", script);
   Client client(serverIo, standIn.port(), LookPace::PerSecond, 2);
   auto collector = std::make_shared<OutputCollector>(standIn.start(), cell.split);
   auto stream = boost::make_shared<KubernetesOutputStream>(
      "job0", client.api, [collector](quarvel::core::json::Object& record, bool complete) { (*collector)(record, complete); },
      [] {});
   stream->init();
   client.streams.push_back(stream);
   const Shown shown =
      collector->wait(standIn.start() + std::chrono::milliseconds(static_cast<int>((end + 60) * 1000)));
   client.stop();

   CellResult result;
   result.runs = 1;
   const KubeletStandIn::Seen& seen = standIn.seen("job0");
   countLost(seen.written, shown, &result);
   for (const auto& w : seen.written)
   {
      if (w.second < firstRotation)
         continue;
      const auto at = shown.firstShownAt.find(w.first);
      result.worstLag = std::max(result.worstLag, at == shown.firstShownAt.end()
                                                     ? std::numeric_limits<double>::infinity()
                                                     : at->second - seen.origin - w.second);
   }
   if (std::getenv("SWEEP_VERBOSE"))
   {
      std::ostringstream out;
      out << cell.key() << ": lost " << result.lost << "/" << result.lostMarked << ", rotations";
      for (const double t : seen.rotatedAt)
         out << " " << t;
      out << "; reads";
      for (const double t : seen.readsAt)
         out << " " << t;
      out << "; looks";
      for (const double t : seen.looksAt)
         out << " " << t;
      out << "; end " << end << "; shown";
      for (const int n : shown.sequence)
         out << " " << (n < 0 ? std::string("MARK") : std::to_string(n) + "@" + std::to_string(shown.firstShownAt.at(n) - seen.origin));
      out << (shown.completed ? " (complete)" : " (incomplete)");
      for (const std::string& other : shown.others)
         out << "; other: " << other;
      out << "\n";
      std::fputs(out.str().c_str(), stderr);
   }
   result.repeats = shown.repeats;
   result.looks = static_cast<int>(seen.looksAt.size());
   result.incomplete = shown.completed ? 0 : 1;
   result.others = static_cast<int>(shown.others.size());
   return result;
}

std::string verdictOf(const Cell& cell, const CellResult& r)
{
   std::string broken;
   const auto add = [&broken](const char* what) { broken += (broken.empty() ? "" : ",") + std::string(what); };
   if (r.lost > 0)
      add("LOST");
   if (r.worstLag > boundOf(*cell.shape))
      add("LAG");
   if (cell.exchange && r.marks > 0)
      add("MARK");
   if (r.incomplete > 0)
      add("END");
   if (r.others > 0)
      add("TEXT");
   return broken.empty() ? "ok" : broken;
}

std::vector<std::string> splitList(const std::string& text)
{
   std::vector<std::string> items;
   std::stringstream in(text);
   std::string item;
   while (std::getline(in, item, ','))
      if (!item.empty())
         items.push_back(item);
   return items;
}

struct Options
{
   std::string mode = "all";
   std::map<std::string, std::vector<std::string>> filters;
   int rounds = 1;
   int parallel = 48;
   bool tsv = false;
   int quietJobs = 1000;
   int besideSeconds = 130;
};

bool passes(const Options& options, const std::string& dimension, const std::string& value)
{
   const auto found = options.filters.find(dimension);
   if (found == options.filters.end())
      return true;
   for (const std::string& wanted : found->second)
   {
      if (wanted == value)
         return true;
      // offsets compare as numbers
      if (dimension == "offset" && std::fabs(std::atof(wanted.c_str()) - std::atof(value.c_str())) < 1e-6)
         return true;
   }
   return false;
}

void sweep(const Options& options)
{
   const std::vector<Shape> all = shapes();
   std::vector<Cell> cells;
   for (const Shape& shape : all)
   {
      if (!passes(options, "shape", shape.name) || (shape.extra && !options.filters.count("shape")))
         continue;
      for (const double offset : shape.offsets)
      {
         char text[32];
         std::snprintf(text, sizeof(text), "%g", offset);
         if (!passes(options, "offset", text))
            continue;
         for (const bool split : {false, true})
            for (const bool exchange : {false, true})
               for (const bool everyEntry : {true, false})
                  if (passes(options, "form", split ? "split" : "whole") &&
                      passes(options, "rotation", exchange ? "exchange" : "reopen") &&
                      passes(options, "stamps", everyEntry ? "entries" : "lines"))
                     cells.push_back(Cell{&shape, offset, split, exchange, everyEntry});
      }
   }
   std::vector<CellResult> results(cells.size());
   std::atomic<std::size_t> next{0};
   std::atomic<std::size_t> done{0};
   const std::size_t runs = cells.size() * static_cast<std::size_t>(options.rounds);
   const auto began = SteadyClock::now();
   std::mutex resultMutex;
   std::vector<std::thread> workers;
   for (int w = 0; w < std::max(1, options.parallel); ++w)
   {
      workers.emplace_back([&] {
         for (std::size_t i; (i = next++) < runs;)
         {
            const std::size_t c = i % cells.size();
            const CellResult r = runCell(cells[c]);
            {
               std::lock_guard<std::mutex> lock(resultMutex);
               results[c].add(r);
            }
            std::fprintf(stderr, "\r%zu of %zu cells run (%.0f s)   ", ++done, runs,
                         secondsBetween(began, SteadyClock::now()));
         }
      });
   }
   for (std::thread& worker : workers)
      worker.join();
   std::fprintf(stderr, "\n");

   int broken = 0;
   if (!options.tsv)
   {
      std::printf("Lag after a rotation, lines lost and marks: %zu cells, %d round(s), %.0f s in all\n", cells.size(),
                  options.rounds, secondsBetween(began, SteadyClock::now()));
      std::printf("%-7s %7s %-6s %-9s %-8s %9s %6s %5s %7s %6s %6s %4s %6s %5s  %s\n", "shape", "offset", "form",
                  "rotation", "stamps", "worst lag", "bound", "lost", "marked", "marks", "empty", "rep", "looks",
                  "other", "verdict");
   }
   for (std::size_t c = 0; c < cells.size(); ++c)
   {
      const Cell& cell = cells[c];
      const CellResult& r = results[c];
      const std::string verdict = verdictOf(cell, r);
      if (verdict != "ok")
         ++broken;
      char lag[16];
      if (std::isinf(r.worstLag))
         std::snprintf(lag, sizeof(lag), "lost");
      else
         std::snprintf(lag, sizeof(lag), "%.2f", r.worstLag);
      if (options.tsv)
         std::printf("%s\t%s\t%.1f\t%d\t%d\t%d\t%d\t%d\t%d\t%d\t%s\n", cell.key().c_str(), lag, boundOf(*cell.shape),
                     r.lost, r.lostMarked, r.marks, r.emptyMarks, r.repeats, r.looks, r.others, verdict.c_str());
      else
         std::printf("%-7s %7.3f %-6s %-9s %-8s %9s %6.1f %5d %7d %6d %6d %4d %6d %5d  %s\n",
                     cell.shape->name.c_str(), cell.offset, cell.split ? "split" : "whole",
                     cell.exchange ? "exchange" : "reopen", cell.everyEntry ? "entries" : "lines", lag,
                     boundOf(*cell.shape), r.lost, r.lostMarked, r.marks, r.emptyMarks, r.repeats, r.looks, r.others,
                     verdict.c_str());
   }
   if (!options.tsv)
      std::printf("cells that break a bound: %d of %zu\n", broken, cells.size());
   std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------------
// Beside 1,000 jobs

void quiet(const Options& options)
{
   const int scale = 20;
   const int realSeconds = 600;
   std::printf("%d running jobs, looks at their logs' end (run %d times faster, paced at %.0f looks/s):\n",
               options.quietJobs, scale, LookPace::PerSecond);
   for (const int writeEvery : {0, 6})
   {
      const Rates rates = runQuiet(options.quietJobs, scale, realSeconds, writeEvery, LookPace::PerSecond);
      std::printf(" %s\n", writeEvery ? "a line every 6 s" : "quiet");
      std::printf("  first minute:     %.1f looks/s\n", rates.firstMinute);
      std::printf("  first 300 s:      %.1f looks/s\n", rates.firstFiveMinutes);
      std::printf("  steady state:     %.1f looks/s (the last third)\n", rates.steady);
      std::printf("  over %.0f s:       %.1f looks/s, %lu in all\n", rates.seconds, rates.overall, rates.total);
   }
   std::fflush(stdout);
}

void beside(const Options& options)
{
   const int jobs = options.quietJobs;
   const double seconds = options.besideSeconds;
   asio::io_context serverIo;
   // (the stamping rule of a kubelet of 1.26 and later; whole lines)
   KubeletStandIn standIn(serverIo, false);
   for (int i = 0; i < jobs; ++i)
   {
      Script script;
      // staggered across the 10 s
      const double first = 10.0 * i / jobs;
      int line = 0;
      for (double t = first; t < seconds + 10; t += 10)
         script.writes.push_back({t, line++, Script::Write::Whole});
      standIn.addJob("busy" + std::to_string(i), script);
   }
   Script target;
   int line = 0;
   for (double t = 0; t < seconds + 10; t += 1)
      target.writes.push_back({t, line++, Script::Write::Whole});
   for (double t = 40; t < seconds - 15; t += 25)
      target.rotations.push_back(t);
   target.pauseAtRotation = 12;
   standIn.addJob("target", target);

   Client client(serverIo, standIn.port(), LookPace::PerSecond);
   auto collector = std::make_shared<OutputCollector>(standIn.start(), false);
   for (int i = 0; i < jobs; ++i)
   {
      auto stream = boost::make_shared<KubernetesOutputStream>(
         "busy" + std::to_string(i), client.api, [](quarvel::core::json::Object&, bool) {}, [] {});
      stream->init();
      client.streams.push_back(stream);
   }
   auto stream = boost::make_shared<KubernetesOutputStream>(
      "target", client.api, [collector](quarvel::core::json::Object& record, bool complete) { (*collector)(record, complete); },
      [] {});
   stream->init();
   client.streams.push_back(stream);
   std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
   const unsigned long looks = standIn.looks;
   const Shown shown = collector->wait(SteadyClock::now());
   client.stop();

   const KubeletStandIn::Seen& seen = standIn.seen("target");
   std::printf("%d jobs writing a line every 10 s (looks: %.1f/s over %.0f s) and one that writes a line a second and "
               "pauses 12 s at each rotation:\n",
               jobs, looks / seconds, seconds);
   for (const double rotated : seen.rotatedAt)
   {
      const auto firstAfter = [rotated](const std::vector<double>& times) {
         for (const double t : times)
            if (t >= rotated)
               return t - rotated;
         return std::numeric_limits<double>::infinity();
      };
      double nextLine = std::numeric_limits<double>::infinity();
      for (const auto& w : seen.written)
         if (w.second >= rotated)
         {
            const auto at = shown.firstShownAt.find(w.first);
            if (at != shown.firstShownAt.end())
               nextLine = at->second - seen.origin - rotated;
            break;
         }
      const double look = firstAfter(seen.looksAt);
      std::printf("  rotation at %5.1f s: first look %6.2f s after it (bound 10 s: %s), resumed read %6.2f s, next line "
                  "shown %6.2f s (written 12 s after it)\n",
                  rotated, look, look <= 10 ? "ok" : "BROKEN", firstAfter(seen.readsAt), nextLine);
   }
   std::fflush(stdout);
}

} // anonymous namespace

int main(int argc, char** argv)
{
   Options options;
   for (int i = 1; i < argc; ++i)
   {
      const std::string arg = argv[i];
      const auto value = [&](const std::string& name) -> std::string {
         if (arg.compare(0, name.size() + 1, name + "=") == 0)
            return arg.substr(name.size() + 1);
         if (arg == name && i + 1 < argc)
            return argv[++i];
         std::fprintf(stderr, "%s needs a value\n", name.c_str());
         std::exit(2);
      };
      const auto is = [&arg](const std::string& name) { return arg == name || arg.compare(0, name.size() + 1, name + "=") == 0; };
      if (arg == "sweep" || arg == "quiet" || arg == "beside" || arg == "all")
         options.mode = arg;
      else if (is("--shape") || is("--offset") || is("--form") || is("--rotation") || is("--stamps"))
      {
         const std::string name = arg.substr(2, arg.find('=') == std::string::npos ? std::string::npos : arg.find('=') - 2);
         options.filters[name] = splitList(value("--" + name));
      }
      else if (is("--rounds"))
         options.rounds = std::max(1, std::atoi(value("--rounds").c_str()));
      else if (is("--parallel"))
         options.parallel = std::max(1, std::atoi(value("--parallel").c_str()));
      else if (is("--jobs"))
         options.quietJobs = std::max(1, std::atoi(value("--jobs").c_str()));
      else if (is("--beside-seconds"))
         options.besideSeconds = std::max(60, std::atoi(value("--beside-seconds").c_str()));
      else if (arg == "--tsv")
         options.tsv = true;
      else
      {
         std::fprintf(stderr,
                      "usage: %s [sweep|quiet|beside|all] [--shape 0.2s,1s,2s,8s,burst,fast] [--offset s,...] "
                      "[--form whole,split] [--rotation reopen,exchange] [--stamps entries,lines] [--rounds N] "
                      "[--parallel N] [--tsv] [--jobs N] [--beside-seconds N]\n",
                      argv[0]);
         return 2;
      }
   }
   if (options.mode == "sweep" || options.mode == "all")
      sweep(options);
   if (options.mode == "quiet" || options.mode == "all")
      quiet(options);
   if (options.mode == "beside" || options.mode == "all")
      beside(options);
   return 0;
}
