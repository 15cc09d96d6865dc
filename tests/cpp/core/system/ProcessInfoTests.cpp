/*
 * ProcessInfoTests.cpp
 *
 * Process records from /proc, the process tree and waiting for and signalling processes.
 */

#include <core/system/ProcessInfo.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include <gtest/gtest.h>

#include <core/FilePath.hpp>
#include <core/system/User.hpp>

#include "ChildTestSupport.hpp"

namespace quarvel {
namespace core {
namespace system {
namespace {

using child_test::NamedChild;

// Resolves the /proc/self/exe link and keeps only the file name. That is the name expected in
// ProcessInfo::exe for this test program.
std::string ownName()
{
   return FilePath(FilePath("/proc/self/exe").resolveSymlink()).filename();
}

TEST(ProcessInfoTest, DescribesTheCurrentProcess)
{
   ProcessInfo info;
   // processInfo returns an Error, which is false on success.
   ASSERT_FALSE(processInfo(::getpid(), &info));
   EXPECT_EQ(::getpid(), info.pid);
   EXPECT_EQ(::getppid(), info.ppid);
   EXPECT_EQ(::getpgrp(), info.pgrp);
   user::User me;
   ASSERT_FALSE(user::currentUser(&me));
   EXPECT_EQ(me.username, info.username);
   EXPECT_EQ(ownName(), info.exe);

   std::ostringstream text;
   text << info;
   // Streaming a ProcessInfo is expected to give "pid - username".
   EXPECT_EQ(std::to_string(::getpid()) + " - " + me.username, text.str());
}

TEST(ProcessInfoTest, AProgramNameWithBlanksAndParenthesesDoesNotShiftTheFields)
{
   // Each name has blanks, parentheses or a line break placed so that a parser splitting the stat
   // line naively would read the wrong parent and group.
   for (const char* name : {"a) S 1 1 (", "x (y) z", "p\n77 q) R"})
   {
      NamedChild child(name);
      ASSERT_GT(child.pid(), 0);
      ProcessInfo info;
      ASSERT_FALSE(processInfo(child.pid(), &info)) << name;
      EXPECT_EQ(::getpid(), info.ppid) << name;
      EXPECT_EQ(::getpgrp(), info.pgrp) << name;
   }
}

TEST(ProcessInfoTest, AnEndedProcessIsNotFound)
{
   // The child exits at once; once waitForProcessExit has reaped it, its pid is expected to give
   // ENOENT and to count as not running.
   const pid_t pid = ::fork();
   if (pid == 0)
      ::_exit(0);
   ASSERT_FALSE(waitForProcessExit(pid));
   ProcessInfo info;
   EXPECT_EQ(ENOENT, processInfo(pid, &info).code().value());
   EXPECT_FALSE(isProcessRunning(pid));
}

TEST(ProcessInfoTest, ListsProcessesByNameAndFilter)
{
   // Starts with one default-constructed entry; the none_of check below requires every entry in
   // the list to have a positive pid.
   std::vector<ProcessInfo> all = {ProcessInfo()};
   // An empty name is expected to list every process, including this one.
   ASSERT_FALSE(processInfo("", &all, true));
   EXPECT_TRUE(std::none_of(all.begin(), all.end(), [](const ProcessInfo& p) { return p.pid <= 0; }));
   EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const ProcessInfo& p) { return p.pid == ::getpid(); }));

   std::vector<ProcessInfo> mine;
   ASSERT_FALSE(processInfo(ownName(), &mine, true));
   EXPECT_TRUE(std::any_of(mine.begin(), mine.end(), [](const ProcessInfo& p) { return p.pid == ::getpid(); }));
   // Every record in a by-name listing must carry exactly that executable name.
   EXPECT_TRUE(std::all_of(mine.begin(), mine.end(), [](const ProcessInfo& p) { return p.exe == ownName(); }));

   std::vector<ProcessInfo> filtered;
   // The predicate keeps only this process, so exactly one record may remain.
   ASSERT_FALSE(processInfo("", &filtered, true, [](const ProcessInfo& p) { return p.pid == ::getpid(); }));
   ASSERT_EQ(1u, filtered.size());
   EXPECT_EQ(::getpid(), filtered[0].pid);
}

// Builds a synthetic record whose exe is "p" plus the pid, e.g. process(12, 11) gives exe "p12"
// with parent 11.
ProcessInfo process(PidType pid, PidType ppid)
{
   ProcessInfo info;
   info.pid = pid;
   info.ppid = ppid;
   info.exe = "p" + std::to_string(pid);
   return info;
}

TEST(ProcessInfoTest, TreeAttachesChildrenAndWalksDepthFirst)
{
   // 13 is listed twice (the first wins); 1 is not listed, so 10 stays a root.
   const std::vector<ProcessInfo> processes = {process(12, 11), process(10, 1), process(13, 10),
                                               process(11, 10), process(13, 99), process(14, 12)};
   // Pids 10 to 14 give five nodes, because the duplicate 13 collapses into one.
   ProcessTreeT tree;
   createProcessTree(processes, &tree);
   ASSERT_EQ(5u, tree.size());
   // Node 13 keeps the parent 10 from its first listing, not 99.
   EXPECT_EQ(10, tree[13]->data->ppid);

   std::vector<ProcessInfo> descendants;
   // Collects every descendant of 10, not only its direct children.
   getChildren(tree[10], &descendants);
   std::vector<PidType> pids;
   for (const ProcessInfo& info : descendants)
      pids.push_back(info.pid);
   // Depth-first: 11, then its child 12, then 12's child 14, and only then 13. This puts 11's
   // subtree first even though 13 comes before 11 in the list.
   EXPECT_EQ((std::vector<PidType>{11, 12, 14, 13}), pids);
}

TEST(ProcessInfoTest, FindsAndSignalsTheDescendantsOfAProcess)
{
   // Starts with one entry, so that the size check below shows the lookup added nothing for a
   // childless process.
   std::vector<ProcessInfo> none = {process(1, 0)};
   // A null output vector must be refused with EINVAL.
   EXPECT_EQ(EINVAL, getChildProcesses(::getpid(), nullptr).code().value());

   NamedChild child("quarvel-leaf");
   const pid_t leaf = child.pid();
   ASSERT_FALSE(getChildProcesses(leaf, &none));
   EXPECT_EQ(1u, none.size());

   std::vector<ProcessInfo> mine;
   // The overload without a pid lists the children of this process.
   ASSERT_FALSE(getChildProcesses(&mine));
   EXPECT_TRUE(std::any_of(mine.begin(), mine.end(), [&](const ProcessInfo& p) { return p.pid == leaf; }));

   // Sending SIGTERM to this process's children must reach the leaf. The waitpid below reaps it
   // and checks that it died of that signal.
   ASSERT_FALSE(terminateChildProcesses(SIGTERM));
   int status = 0;
   ASSERT_EQ(leaf, ::waitpid(leaf, &status, 0));
   EXPECT_TRUE(WIFSIGNALED(status));
   EXPECT_EQ(SIGTERM, WTERMSIG(status));
   child.release();
}

TEST(ProcessInfoTest, WaitingForANonChildSucceedsAtOnce)
{
   // Pid 1 is not a child of this process, so waiting for it is expected to return success at
   // once.
   EXPECT_FALSE(waitForProcessExit(1));
   EXPECT_TRUE(isProcessRunning(::getpid()));
   // Signal 0 to a pid that cannot exist must fail with ESRCH.
   EXPECT_EQ(ESRCH, killProcess(999999999, 0).code().value());
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace quarvel
