/*
 * KubeletReadLogsModelTests.cpp
 *
 * The log model (LogModel.hpp) against the kubelet's own code: for a fixed set of seeded model
 * cases, the CRI log files that the model's runtime wrote are served by kubeletlogs
 * (tools/realcluster/kubeletlogs: the ReadLogs of the kubelet 1.20 source tree, with the query
 * decoded as the kubelet's server decodes it) with timestamps and a sinceTime, and what it serves
 * must be what the model says a kubelet before 1.26 serves, byte for byte.
 *
 * A read that begins in file k and follows the log through its rotations serves file k, then the
 * files that came after it: the model's rendering from file k is compared with what kubeletlogs
 * serves of each of those files, one after the other. (The 1.20 code reads only the file at the
 * log's path and goes on into the next one when it sees the rename; each file is served as the
 * current one here. How its follow takes a rotation is measured against the node agent in
 * tests/python/realcluster/test_kubelet_logs.py.)
 *
 * The files are written as runtimes write them: containerd stamps in Go's RFC3339Nano (the
 * trailing zeros of the fraction dropped), conmon with nine digits (UTC also as "+00:00", from a
 * runtime in local time on a node in UTC, which the kubelet serves as "Z"), and some entries on
 * standard error, which the kubelet serves in the same answer. sinceTime is none, the whole second the
 * plugin's reader asks for (the API server passes whole seconds on), an entry's own stamp in the
 * runtime's zone, or one nanosecond after it. The read is followed (the container has ended, so it
 * ends at the file's end, as the plugin's reads of an ended container do) or not (the plugin's last
 * read).
 *
 * Needs kubeletlogs: QUARVEL_KUBE_BIN names its directory (`bash tools/realcluster/build.sh`
 * prints it); skipped without it. tests/python/realcluster runs this test with it. A failing case
 * prints its seed; QUARVEL_KUBELET_MODEL_SEED=<seed> runs that case alone and
 * QUARVEL_KUBELET_MODEL_CASES=<count> runs more of them (from QUARVEL_KUBELET_MODEL_FIRST).
 */

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <vorlent/impls/kubernetes/TimestampedLogReader.hpp>

#include "LogModel.hpp"

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
// (a namespace of its own: in a unity build this file shares a translation unit with others)
namespace kubelet_model_check {
namespace {

namespace fs = boost::filesystem;

const std::int64_t kSecond = 1000000000;

std::uint64_t fromEnvironment(const char* name, std::uint64_t otherwise)
{
   const char* value = std::getenv(name);
   return value && *value ? std::strtoull(value, nullptr, 10) : otherwise;
}

// kubeletlogs where QUARVEL_KUBE_BIN names its directory, else empty.
std::string kubeletLogsProgram()
{
   const char* dir = std::getenv("QUARVEL_KUBE_BIN");
   if (!dir || !*dir)
      return std::string();
   const std::string program = std::string(dir) + "/kubeletlogs";
   return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
}

// A stamp in Go's RFC3339Nano: the fraction without its trailing zeros, none at all when it is 0.
std::string withoutTrailingZeros(const std::string& stamp)
{
   const std::size_t dot = stamp.find('.');
   if (dot == std::string::npos)
      return stamp;
   const std::size_t zone = stamp.find_first_of("Z+-", dot);
   std::size_t end = zone;
   while (end > dot + 1 && stamp[end - 1] == '0')
      --end;
   if (end == dot + 1)
      end = dot;
   return stamp.substr(0, end) + stamp.substr(zone);
}

// Nanoseconds since the epoch as UTC text, with nine digits of fraction or none.
std::string utcText(std::int64_t ns, bool fraction)
{
   const std::time_t seconds = static_cast<std::time_t>(ns / kSecond);
   std::tm tm;
   gmtime_r(&seconds, &tm);
   char text[48];
   const int n = std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
   if (fraction)
      std::snprintf(text + n, sizeof(text) - n, ".%09lldZ", static_cast<long long>(ns % kSecond));
   else
      std::snprintf(text + n, sizeof(text) - n, "Z");
   return text;
}

// Runs the program with its standard output and error into files; its exit status, -1 when it did
// not start or did not exit. (posix_spawn and not core::system::runProgram: a fork of this test
// program, with the sanitizers' large mappings, doubled the cost of each of the many reads.)
int runInto(const std::string& program, const std::vector<std::string>& args, const std::string& out)
{
   posix_spawn_file_actions_t actions;
   ::posix_spawn_file_actions_init(&actions);
   ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
   ::posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   ::posix_spawn_file_actions_addopen(&actions, 2, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   std::vector<char*> argv{const_cast<char*>(program.c_str())};
   for (const std::string& arg : args)
      argv.push_back(const_cast<char*>(arg.c_str()));
   argv.push_back(nullptr);
   pid_t pid;
   const int error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
   ::posix_spawn_file_actions_destroy(&actions);
   if (error != 0)
      return -1;
   int status = 0;
   while (::waitpid(pid, &status, 0) < 0)
   {
      if (errno != EINTR)
         return -1;
   }
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string fileText(const std::string& path)
{
   std::ifstream in(path, std::ios::binary);
   return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string shown(const std::string& text)
{
   std::string out;
   for (char c : text)
      out += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
   return out;
}

// Where two answers part, with some of each around that point.
std::string difference(const std::string& expected, const std::string& got)
{
   const std::size_t at = static_cast<std::size_t>(
      std::mismatch(expected.begin(), expected.begin() + std::min(expected.size(), got.size()), got.begin()).first -
      expected.begin());
   const std::size_t from = at > 120 ? at - 120 : 0;
   return "they part at byte " + std::to_string(at) + " (the model's " + std::to_string(expected.size()) +
          " bytes, the kubelet's " + std::to_string(got.size()) + ")\n  model:   ..." +
          shown(expected.substr(from, 240)) + "\n  kubelet: ..." + shown(got.substr(from, 240));
}

// One case: the model's files as the runtime wrote them, the read's sinceTime, and what
// kubeletlogs served of each file.
struct Case
{
   Case(std::uint64_t seed, const LogModel& model) : seed(seed), model(model) {}

   std::uint64_t seed;
   LogModel model;
   std::vector<std::string> files;
   std::string sinceText;   // the read's sinceTime, empty for none
   bool trimmedStamps = false;  // the stamps in RFC3339Nano, else with nine digits
   bool utcAsOffset = false;    // (nine digits) UTC written as +00:00
   bool follow = false;     // a followed read (of the ended container) or a read to the file's end
   std::int64_t sinceNs = 0;
   // per file: kubeletlogs' exit status, standard output and error
   struct Served
   {
      int exitStatus = -1;
      std::string stdOut, stdErr;
   };
   std::vector<Served> served;
};

Case makeCase(std::uint64_t seed)
{
   // odd seeds rotate also inside a line and between entries of one stamp
   Case c(seed, LogModel(seed, false, seed % 2 == 1));
   std::mt19937_64 random(seed * 0x9E3779B97F4A7C15ULL + 7);
   c.trimmedStamps = random() % 2 == 0;
   c.utcAsOffset = random() % 2 == 0;
   std::vector<std::string> stamps;  // each entry's stamp as written
   for (const std::string& model : c.model.criFiles())
   {
      std::string file;
      for (std::size_t at = 0; at < model.size();)
      {
         std::size_t end = model.find('\n', at);
         end = end == std::string::npos ? model.size() : end + 1;
         const std::size_t space = model.find(' ', at);
         std::string stamp = model.substr(at, space - at);
         if (c.trimmedStamps)
            stamp = withoutTrailingZeros(stamp);
         else if (c.utcAsOffset && stamp.back() == 'Z')
            stamp.replace(stamp.size() - 1, 1, "+00:00");
         std::string rest = model.substr(space, end - space);  // " stdout F text\n"
         if (random() % 4 == 0)
            rest.replace(1, 6, "stderr");
         stamps.push_back(stamp);
         file += stamp + rest;
         at = end;
      }
      c.files.push_back(file);
   }

   const std::vector<LogModel::Entry>& entries = c.model.entries();
   const std::size_t entry = static_cast<std::size_t>(random() % entries.size());
   switch (random() % 4)
   {
   case 0: break;
   case 1:
      c.sinceNs = entries[entry].stamp / kSecond * kSecond;
      c.sinceText = utcText(c.sinceNs, false);
      break;
   case 2:
      EXPECT_TRUE(TimestampedLogReader::parseTime(stamps[entry], &c.sinceNs)) << stamps[entry];
      c.sinceText = stamps[entry];
      break;
   default:
      c.sinceNs = entries[entry].stamp + 1;
      c.sinceText = utcText(c.sinceNs, true);
      break;
   }
   c.follow = random() % 2 == 0;
   return c;
}

TEST(KubeletReadLogsModelTest, TheKubeletsOwnCodeServesTheModelsFilesAsTheModelRendersThemBefore126)
{
   const std::string program = kubeletLogsProgram();
   if (program.empty())
      GTEST_SKIP() << "kubeletlogs not built: set QUARVEL_KUBE_BIN (bash tools/realcluster/build.sh)";

   std::uint64_t first = fromEnvironment("QUARVEL_KUBELET_MODEL_FIRST", 1);
   std::uint64_t count = fromEnvironment("QUARVEL_KUBELET_MODEL_CASES", 200);
   if (std::getenv("QUARVEL_KUBELET_MODEL_SEED"))
   {
      first = fromEnvironment("QUARVEL_KUBELET_MODEL_SEED", 1);
      count = 1;
   }
   // the cases' files, removed however the test ends
   struct Directory
   {
      fs::path path = fs::temp_directory_path() / fs::unique_path("kubelet-model-%%%%-%%%%");
      Directory() { fs::create_directories(path); }
      ~Directory()
      {
         boost::system::error_code ignored;
         fs::remove_all(path, ignored);
      }
   } directory;
   const fs::path& dir = directory.path;

   std::vector<Case> cases;
   struct Read
   {
      std::size_t c;
      std::size_t file;
      std::vector<std::string> args;
      std::string out;
   };
   std::vector<Read> reads;
   for (std::uint64_t seed = first; seed < first + count; ++seed)
   {
      cases.push_back(makeCase(seed));
      Case& c = cases.back();
      c.served.resize(c.files.size());
      for (std::size_t f = 0; f < c.files.size(); ++f)
      {
         const std::string base = (dir / (std::to_string(seed) + "-" + std::to_string(f))).string();
         std::ofstream(base + ".log", std::ios::binary) << c.files[f];
         std::ofstream(base + ".json") << "{\"state\": \"exited\", \"logPath\": \"" << base << ".log\"}";
         std::string query = std::string(c.follow ? "follow=true" : "follow=false") + "&timestamps=true";
         if (!c.sinceText.empty())
         {
            query += "&sinceTime=";
            for (char ch : c.sinceText)
               query += ch == '+' ? std::string("%2B") : std::string(1, ch);
         }
         reads.push_back(Read{cases.size() - 1, f,
                              {"-status", base + ".json", "-container", "containerd://6a2f0c3e", "-query", query},
                              base + ".out"});
      }
   }

   // A few reads at a time: each is a process of its own.
   std::atomic<std::size_t> next(0);
   std::vector<std::thread> workers;
   for (int w = 0; w < 4; ++w)
   {
      workers.emplace_back([&] {
         for (std::size_t r; (r = next++) < reads.size();)
         {
            Case::Served& served = cases[reads[r].c].served[reads[r].file];
            served.exitStatus = runInto(program, reads[r].args, reads[r].out);
            served.stdOut = fileText(reads[r].out);
            served.stdErr = fileText(reads[r].out + ".err");
         }
      });
   }
   for (std::thread& worker : workers)
      worker.join();

   const int maxFailures = static_cast<int>(fromEnvironment("QUARVEL_KUBELET_MODEL_MAX_FAILURES", 5));
   int failures = 0;
   std::size_t comparedBytes = 0, rotatedCases = 0, sinceCases = 0;
   for (const Case& c : cases)
   {
      const std::string replay = c.model.describe() + ", stamps " +
                                 (c.trimmedStamps ? "in RFC3339Nano" : c.utcAsOffset ? "with nine digits, UTC as +00:00"
                                                                     : "with nine digits") +
                                 (c.follow ? ", followed" : "") + ", sinceTime " +
                                 (c.sinceText.empty() ? "none" : c.sinceText) +
                                 " (replay: QUARVEL_KUBELET_MODEL_SEED=" + std::to_string(c.seed) + ")\n";
      std::string followed;
      for (std::size_t f = c.files.size(); f-- > 0;)
      {
         const Case::Served& result = c.served[f];
         if (result.exitStatus != 0 || result.stdOut.compare(0, 4, "200\n") != 0)
         {
            ADD_FAILURE() << replay << "kubeletlogs on file " << f << " ended with " << result.exitStatus << ": "
                          << shown(result.stdOut.substr(0, 300)) << " " << result.stdErr;
            ++failures;
            break;
         }
         followed = result.stdOut.substr(4) + followed;
         const std::string expected = c.model.render(static_cast<int>(f), c.sinceNs, false);
         comparedBytes += expected.size();
         if (followed != expected)
         {
            ADD_FAILURE() << replay << "a read from file " << f << " of " << c.files.size()
                          << ", as a kubelet before 1.26 serves it: "
                          << difference(expected, followed);
            ++failures;
            break;
         }
      }
      rotatedCases += c.files.size() > 1;
      sinceCases += !c.sinceText.empty();
      if (failures >= maxFailures)
         break;
   }
   std::printf("%zu cases, %zu reads of kubeletlogs, %zu of them rotated, %zu with a sinceTime, %zu bytes compared\n",
               cases.size(), reads.size(), rotatedCases, sinceCases, comparedBytes);
   if (count > 1)
   {
      // not a vacuous comparison: rotated logs and sinceTime came up, and answers held text
      EXPECT_GT(rotatedCases, 0u);
      EXPECT_GT(sinceCases, 0u);
      EXPECT_GT(comparedBytes, 0u);
   }
}

} // anonymous namespace
} // namespace kubelet_model_check
} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
