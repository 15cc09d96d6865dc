/*
 * ProcessLookupsTests.cpp
 *
 * Subprocesses, working directories and process ids, from /proc and from pgrep, lsof and pidof;
 * the parsers meet hostile program names.
 */

#include <core/system/ProcessLookups.hpp>

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "../LogCapture.hpp"
#include "ChildTestSupport.hpp"

namespace quarvel {
namespace core {
namespace system {
namespace {

using child_test::NamedChild;

// True when one entry has both the pid and the name.
bool lists(const std::vector<SubprocInfo>& subprocesses, pid_t pid, const std::string& exe)
{
   return std::any_of(subprocesses.begin(), subprocesses.end(),
                      [&](const SubprocInfo& s) { return s.pid == pid && s.exe == exe; });
}

// parseSubprocessStat returns true only when the parent id after the name is 7. The name runs from
// the first "(" to the last ")", which is why case 47 yields "spoof) S 8 (x" with parent 7.
TEST(ProcessLookupsTest, StatParserTakesTheNameBetweenTheFirstAndLastParenthesis)
{
   struct Case
   {
      std::string stat;
      bool child;
      PidType pid;
      std::string exe;
   } cases[] = {
      {"42 (bash) S 7 42 42 0 -1\n", true, 42, "bash"},
      {"43 (a) S 1 1 () S 7 43 43\n", true, 43, "a) S 1 1 ("},
      {"44 (x (y) z) R 7 1\n", true, 44, "x (y) z"},
      {"45 (p\n8 (q) S 7 1) S 7 1\n", true, 45, "p\n8 (q) S 7 1"},
      {"46 (other) S 8 1 1\n", false, -1, ""},
      {"47 (spoof) S 8 (x) S 7 1\n", true, 47, "spoof) S 8 (x"},
   };
   for (const Case& c : cases)
   {
      SubprocInfo info;
      EXPECT_EQ(c.child, impl::parseSubprocessStat(c.stat, 7, &info)) << c.stat;
      EXPECT_EQ(c.pid, info.pid) << c.stat;
      EXPECT_EQ(c.exe, info.exe) << c.stat;
   }
}

TEST(ProcessLookupsTest, StatParserLogsEachMalformedText)
{
   struct Case
   {
      const char* stat;
      const char* message;
   } cases[] = {
      {"42 bash S 7", "no closing parenthesis"},
      {"42 (bash) S", "no integer after closing parenthesis"},
      {"42 (bash) S 7", "no non-int after first int"},
      {"42 (bash) S 99999999999999 1", "unrecognized parent process id"},
      {"42 bash) S 7 1", "no opening parenthesis"},
      {"4(bash) S 7 1", "no pid before exe name"},
      {"42 x) (bash S 7 1", "closing paren before open paren"},
      {"4x (bash) S 7 1", "unrecognized child process id"},
   };
   for (const Case& c : cases)
   {
      // Discards whatever was logged before this case, so the next take() returns only this case's
      // entries.
      test::logCapture().take();
      SubprocInfo info;
      EXPECT_FALSE(impl::parseSubprocessStat(c.stat, 7, &info)) << c.stat;
      const std::vector<std::string> entries = test::logCapture().take();
      ASSERT_EQ(1u, entries.size()) << c.stat;
      // Each malformed text must give false and exactly one ERROR entry with its own message; for
      // example, a parent id too large for a pid gives "unrecognized parent process id".
      EXPECT_NE(std::string::npos, entries[0].find(std::string("ERROR ") + c.message)) << entries[0];
   }
}

TEST(ProcessLookupsTest, PgrepParserReadsPidAndNameAndLogsOtherLines)
{
   test::logCapture().take();
   // Blank and whitespace-only lines are skipped without a log, and a name keeps everything after
   // the first blank. The oversized pid line is dropped without a log, and the last line is parsed
   // even without a line break. Only "not a pid line" is logged.
   const std::vector<SubprocInfo> subprocesses =
      impl::parsePgrepOutput("12 bash\n\n  \n13 two words) (x\nnot a pid line\n99999999999 big\n14 tail");
   ASSERT_EQ(3u, subprocesses.size());
   EXPECT_EQ(12, subprocesses[0].pid);
   EXPECT_EQ("bash", subprocesses[0].exe);
   EXPECT_EQ(13, subprocesses[1].pid);
   EXPECT_EQ("two words) (x", subprocesses[1].exe);
   EXPECT_EQ(14, subprocesses[2].pid);

   const std::vector<std::string> entries = test::logCapture().take();
   ASSERT_EQ(1u, entries.size());
   EXPECT_NE(std::string::npos, entries[0].find("Unrecognized output from pgrep -l: 'not a pid line'"));
}

TEST(ProcessLookupsTest, LsofParserTakesTheFirstNameLine)
{
   struct Case
   {
      const char* output;
      const char* path;
   } cases[] = {
      {"p12\nfcwd\nn/home/me\n", "/home/me"},
      {"p12\nn/no/line/break", "/no/line/break"},
      {"p12\nfcwd\nn/first\nn/second\n", "/first"},
      {"p12\nfcwd", ""},
      {"", ""},
      {"p12\nfcwd\n", ""},
   };
   // The path comes from the first line that starts with "n", minus that letter. With no such
   // line, the path is empty.
   for (const Case& c : cases)
      EXPECT_EQ(c.path, impl::parseLsofCwdOutput(c.output).absolutePath()) << c.output;
}

TEST(ProcessLookupsTest, SubprocessesOfThisProcessComeWithTheirNames)
{
   NamedChild plain("quarvel-plain");
   // The ")" and the line break aim to make the stat or pgrep output look like a further process
   // with pid 2.
   NamedChild hostile("h) S 1 (\n2 x");
   ASSERT_GT(plain.pid(), 0);
   ASSERT_GT(hostile.pid(), 0);

   const std::vector<SubprocInfo> viaProc = getSubprocesses(::getpid());
   EXPECT_TRUE(lists(viaProc, plain.pid(), "quarvel-plain"));
   EXPECT_TRUE(lists(viaProc, hostile.pid(), "h) S 1 (\n2 x"));

   const std::vector<SubprocInfo> viaPgrep = getSubprocessesViaPgrep(::getpid());
   EXPECT_TRUE(lists(viaPgrep, plain.pid(), "quarvel-plain"));
   // pgrep prints the line break as "?": the name cannot forge a line of its own.
   EXPECT_TRUE(lists(viaPgrep, hostile.pid(), "h) S 1 (?2 x"));
   // The forged "2 x" line must not turn into an entry.
   EXPECT_TRUE(std::none_of(viaPgrep.begin(), viaPgrep.end(), [](const SubprocInfo& s) { return s.pid == 2; }));

   // The named children start no processes of their own, so both lookups come back empty.
   EXPECT_TRUE(getSubprocesses(hostile.pid()).empty());
   EXPECT_TRUE(getSubprocessesViaPgrep(hostile.pid()).empty());
}

TEST(ProcessLookupsTest, WorkingDirectoryOfAProcess)
{
   FilePath dir;
   ASSERT_FALSE(FilePath::tempFilePath(&dir));
   // The blank in the directory name checks that the /proc and lsof readers keep the path whole.
   const FilePath odd = FilePath(dir.absolutePath() + " with blank");
   ASSERT_FALSE(odd.ensureDirectory());
   {
      // Scoped so the child has ended before the directory is removed below.
      NamedChild child("quarvel-cwd", odd.absolutePath());
      EXPECT_EQ(odd.absolutePath(), currentWorkingDir(child.pid()).absolutePath());
      EXPECT_EQ(odd.absolutePath(), currentWorkingDirViaLsof(child.pid()).absolutePath());
   }
   // An unknown pid gives an empty path, not an error.
   EXPECT_TRUE(currentWorkingDir(999999999).empty());
   EXPECT_TRUE(currentWorkingDirViaLsof(999999999).empty());
   EXPECT_FALSE(odd.remove());
}

TEST(ProcessLookupsTest, PidofFindsAProgramAndHandsANameOverWhole)
{
   NamedChild child("quarvel-pidof");
   // Seeded with -7: pidof must append and keep the existing entry.
   std::vector<PidType> pids = {-7};
   const std::string ownName = FilePath("/proc/self/exe").resolveSymlink().filename();
   ASSERT_FALSE(pidof(ownName, &pids));
   EXPECT_EQ(-7, pids[0]);
   EXPECT_NE(pids.end(), std::find(pids.begin(), pids.end(), ::getpid()));

   FilePath marker;
   ASSERT_FALSE(FilePath::tempFilePath(&marker));
   std::vector<PidType> none;
   // The name holds shell command substitutions. No pids and no marker file show the name was
   // passed whole to pidof and never run through a shell.
   ASSERT_FALSE(pidof("x $(touch " + marker.absolutePath() + ") `touch " + marker.absolutePath() + "`", &none));
   EXPECT_TRUE(none.empty());
   EXPECT_FALSE(marker.exists());
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace quarvel
