/*
 * timestamped_log_reader.cpp
 *
 * The throughput of TimestampedLogReader over logs of the shapes a kubelet sends with
 * "timestamps=true", fed in pieces as the HTTP client delivers them (16 KiB), by the system
 * clock as in the plugin. Prints MB/s of the served log for each shape.
 *
 *    bench_timestamped_log_reader [--benchmark_filter=...] [--benchmark_repetitions=N]
 *
 * The stamps are in the kubelet's form (nine digits of fraction); "handed_on" is the share of the
 * served bytes handed on as text, which tells a reader that leaves stamps in the text.
 */

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include <benchmark/benchmark.h>

#include <vorlent/impls/kubernetes/TimestampedLogReader.hpp>

using quarvel::vorlent::impls::kubernetes::TimestampedLogReader;

namespace {

const std::size_t kLogBytes = 32 << 20;
const std::size_t kPieceBytes = 16384;

struct Shape
{
   // bytes of each entry's text (the last one of a line ends with a line feed)
   std::size_t entryBytes;
   // entries of each line: more than one is a line that a kubelet before 1.26 stamps entry by entry
   int entriesPerLine;
   // nanoseconds between stamps
   std::int64_t tick;
   bool offsetZone;
   // text that looks like the beginning of a stamp inside the lines ("2026-12-15 ...")
   bool datedText;
};

// "2026-12-15T01:17:12.123456789Z" (or "+01:00") of nanoseconds since the epoch.
std::string stamp(std::int64_t ns, bool offsetZone)
{
   const std::int64_t shifted = ns + (offsetZone ? 3600LL * 1000000000 : 0);
   const std::time_t seconds = static_cast<std::time_t>(shifted / 1000000000);
   std::tm tm;
   gmtime_r(&seconds, &tm);
   char text[64];
   std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%09lld%s", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(shifted % 1000000000),
                 offsetZone ? "+01:00" : "Z");
   return text;
}

std::string makeLog(const Shape& shape)
{
   // an hour ago, so that no stamp lies ahead of the clock
   std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
         .count() -
      3600LL * 1000000000;
   now -= now % 1000;
   std::string log;
   log.reserve(kLogBytes + 65536);
   std::size_t line = 0;
   while (log.size() < kLogBytes)
   {
      for (int e = 0; e < shape.entriesPerLine; ++e)
      {
         now += shape.tick;
         log += stamp(now, shape.offsetZone);
         log += ' ';
         std::string text;
         if (shape.datedText)
            text = "2026-12-15 01:17:12 INFO worker-" + std::to_string(line % 97) + " request-id=a1-b2-c3-d4 ";
         text += "line " + std::to_string(line) + " ";
         while (text.size() + 1 < shape.entryBytes)
            text += static_cast<char>('a' + text.size() % 26);
         text += e + 1 == shape.entriesPerLine ? '\n' : (shape.entryBytes > 40 ? '.' : '\r');
         log += text;
      }
      ++line;
   }
   return log;
}

void run(benchmark::State& state, const Shape& shape)
{
   const std::string log = makeLog(shape);
   std::size_t handed = 0;
   std::string piece, out;
   for (auto _ : state)
   {
      TimestampedLogReader reader;
      reader.beginRead();
      handed = 0;
      // as the output stream takes each piece that the HTTP client delivers
      for (std::size_t at = 0; at < log.size(); at += kPieceBytes)
      {
         piece.assign(log, at, kPieceBytes);
         out.clear();
         reader.consume(piece, &out);
         handed += out.size();
         benchmark::DoNotOptimize(out.data());
      }
      out.clear();
      reader.finish(&out);
      handed += out.size();
   }
   state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * log.size()));
   state.counters["handed_on"] = static_cast<double>(handed) / static_cast<double>(log.size());
}

// Lines of 100 bytes, one entry each, stamps 1 us + 1 ns apart.
void BM_Lines(benchmark::State& state)
{
   run(state, Shape{100, 1, 1001, false, false});
}
// The same in a zone of its own.
void BM_LinesOffsetZone(benchmark::State& state)
{
   run(state, Shape{100, 1, 1001, true, false});
}
// Lines of log records whose text begins with a date and holds dashes.
void BM_DatedLines(benchmark::State& state)
{
   run(state, Shape{160, 1, 1001, false, true});
}
// Long lines cut into 16 KiB entries.
void BM_LongLines(benchmark::State& state)
{
   run(state, Shape{16384, 3, 1001, false, false});
}
// Progress lines of short writes without a line feed, each its own entry (every entry stamped).
void BM_ProgressEntries(benchmark::State& state)
{
   run(state, Shape{12, 20, 1001, false, false});
}
// Lines stamped by a runtime clock of 100 ns ticks (every stamp ends in 00).
void BM_Lines100nsTicks(benchmark::State& state)
{
   run(state, Shape{100, 1, 1000, false, false});
}
// Progress entries stamped by 100 ns ticks.
void BM_ProgressEntries100nsTicks(benchmark::State& state)
{
   run(state, Shape{12, 20, 1000, false, false});
}
// Lines all under one stamp (a runtime clock that does not move within the log): the text the
// reader keeps of that stamp to compare a resumed read with grows with the log.
void BM_LinesOneStamp(benchmark::State& state)
{
   run(state, Shape{100, 1, 0, false, false});
}

} // anonymous namespace

BENCHMARK(BM_Lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinesOffsetZone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatedLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressEntries)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lines100nsTicks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProgressEntries100nsTicks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinesOneStamp)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
