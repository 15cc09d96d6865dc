/*
 * AsioAsyncChildProcessTests.cpp
 *
 * The event-loop child with real programs on a real event loop run by two threads, so that its
 * handlers meet concurrently; CI runs this program under ThreadSanitizer too. Children are started
 * before the loop's threads, so the normal start (which allocates between fork and exec) stays
 * sound. The time limits are a few hundred milliseconds instead of their usual seconds.
 */

#include <core/system/AsioAsyncChildProcess.hpp>

#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include "../ChildTestSupport.hpp"

namespace quarvel {
namespace core {
namespace system {
namespace {

using child_test::processListed;
using child_test::waitUntil;

const std::chrono::seconds kEventLimit(10);

class AsioChildTest : public testing::Test
{
protected:
   AsioChildTest() : work_(boost::asio::make_work_guard(ioContext_))
   {
      // A write to a child that has closed its input must not end the test program.
      ::signal(SIGPIPE, SIG_IGN);
      exitFuture_ = exitPromise_.get_future();
      callbacks_.onStdout = [this](ProcessOperations&, const std::string& text) {
         std::lock_guard<std::mutex> lock(mutex_);
         stdOut_ += text;
      };
      callbacks_.onStderr = [this](ProcessOperations&, const std::string& text) {
         std::lock_guard<std::mutex> lock(mutex_);
         stdErr_ += text;
      };
      callbacks_.onError = [this](ProcessOperations&, const Error& error) {
         std::lock_guard<std::mutex> lock(mutex_);
         errors_.push_back(error);
      };
      callbacks_.onExit = [this](int status) {
         {
            std::lock_guard<std::mutex> lock(mutex_);
            ++exitCalls_;
         }
         exitPromise_.set_value(status);
      };
   }

   ~AsioChildTest() override
   {
      work_.reset();
      ioContext_.stop();
      for (std::thread& thread : threads_)
         thread.join();
   }

   boost::shared_ptr<AsioAsyncChildProcess> start(const std::string& command,
                                                  ProcessOptions options = ProcessOptions(),
                                                  AsioAsyncChildProcess::ExitTimes times = shortTimes())
   {
      auto child = boost::make_shared<AsioAsyncChildProcess>(ioContext_, command, options);
      child->setExitTimes(times);
      Error error = child->run(callbacks_);
      EXPECT_FALSE(error);
      return child;
   }

   static AsioAsyncChildProcess::ExitTimes shortTimes()
   {
      AsioAsyncChildProcess::ExitTimes times;
      times.afterOutputsEnd = std::chrono::milliseconds(200);
      times.afterTerminate = std::chrono::milliseconds(200);
      times.recheckInterval = std::chrono::milliseconds(5);
      return times;
   }

   void runLoop()
   {
      for (int i = 0; i < 2; ++i)
         threads_.emplace_back([this] { ioContext_.run(); });
   }

   // The status passed to onExit, or -100 when it did not come in time.
   int waitForExit()
   {
      if (exitFuture_.wait_for(kEventLimit) != std::future_status::ready)
         return -100;
      return exitFuture_.get();
   }

   std::string stdOut()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return stdOut_;
   }

   std::string stdErr()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return stdErr_;
   }

   std::vector<Error> errors()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return errors_;
   }

   boost::asio::io_context ioContext_;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
   std::vector<std::thread> threads_;
   ProcessCallbacks callbacks_;
   std::mutex mutex_;
   std::string stdOut_;
   std::string stdErr_;
   std::vector<Error> errors_;
   int exitCalls_ = 0;
   std::promise<int> exitPromise_;
   std::future<int> exitFuture_;
};

TEST_F(AsioChildTest, ChildThatPrintsAndExitsReportsItsOutputThenItsExit)
{
   auto child = start("echo hello; echo oops >&2; exit 3");
   runLoop();
   EXPECT_EQ(3, waitForExit());
   EXPECT_TRUE(child->exited());
   EXPECT_EQ("hello\n", stdOut());
   EXPECT_EQ("oops\n", stdErr());
   EXPECT_TRUE(errors().empty());
}

TEST_F(AsioChildTest, QueuedInputArrivesInOrderFollowedByItsEnd)
{
   auto child = start("cat; echo end");
   child->asyncWriteToStdin("a", false);
   child->asyncWriteToStdin("b", true);
   child->asyncWriteToStdin("never", false);  // behind the end of input
   runLoop();
   EXPECT_EQ(0, waitForExit());
   EXPECT_EQ("abend\n", stdOut());
}

TEST_F(AsioChildTest, LargeInputAndBothLargeOutputsFlowConcurrently)
{
   const std::size_t kSize = 1024 * 1024;
   // The child writes 1 MiB to each output at once while it is fed 1 MiB of input.
   auto child = start("head -c 1048576 /dev/zero | tr '\\0' o & "
                      "head -c 1048576 /dev/zero | tr '\\0' e >&2 & "
                      "wc -c; wait");
   runLoop();
   child->asyncWriteToStdin(std::string(kSize, 'i'), true);
   EXPECT_EQ(0, waitForExit());
   std::string out = stdOut();
   std::string err = stdErr();
   ASSERT_EQ(kSize + 8, out.size());  // the count of the input with its line end, among the o's
   EXPECT_NE(std::string::npos, out.find("1048576\n"));
   ASSERT_EQ(kSize, err.size());
   EXPECT_EQ(std::string(kSize, 'e'), err);
}

TEST_F(AsioChildTest, ChildCollectedElsewhereCountsAsExitedWithUnknownStatus)
{
   auto child = start("exit 5");
   int status;
   ASSERT_EQ(child->pid(), ::waitpid(child->pid(), &status, 0));  // before the loop looks
   runLoop();
   EXPECT_EQ(-1, waitForExit());
   EXPECT_TRUE(child->exited());
}

TEST_F(AsioChildTest, ChildThatClosesItsOutputsButKeepsRunningIsReportedAndTerminated)
{
   auto child = start("exec >&- 2>&-; exec sleep 10");
   runLoop();
   EXPECT_EQ(SIGTERM, waitForExit());
   ASSERT_EQ(1u, errors().size());
   EXPECT_FALSE(errors()[0].getProperty("description").empty());
}

TEST_F(AsioChildTest, ChildIgnoringSigtermIsDeclaredExitedKilledAndReaped)
{
   ProcessOptions options;
   options.newProcessGroup = true;
   // The shell's own child ignores SIGTERM as well and shares its group.
   auto child = start("trap '' TERM; sleep 10 & echo ready; exec sleep 10", options);
   runLoop();
   ASSERT_TRUE(waitUntil([&] { return stdOut() == "ready\n"; }));

   auto start = std::chrono::steady_clock::now();
   ASSERT_FALSE(child->terminate());
   EXPECT_EQ(-1, waitForExit());
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
   EXPECT_TRUE(child->exited());

   // Killed and collected: no zombie is left, and nothing of its group runs on.
   EXPECT_TRUE(waitUntil([&] { return !processListed(child->pid()); }));
   EXPECT_TRUE(waitUntil([&] { return !child_test::groupHasLiveMembers(child->pid()); }));
   EXPECT_FALSE(child->terminate());  // after the exit: nothing to do
}

// A grouped child started in the thread-safe form runs in its own group (or session), and
// terminate ends it with all of its group: onExit reports SIGTERM, not a forced end. The loop's
// threads run before the start, as they do where this form is needed.
class AsioGroupedChildTest : public AsioChildTest, public testing::WithParamInterface<bool>
{
};

TEST_P(AsioGroupedChildTest, ThreadSafeChildIsTerminatedWithItsGroup)
{
   const bool detach = GetParam();
   ProcessOptions options;
   options.threadSafe = true;
   options.newProcessGroup = !detach;
   options.detachProcess = detach;
   runLoop();
   auto child = start("sleep 100 & echo ready; wait", options);
   child_test::KillOnExit cleanup(child->pid());
   ASSERT_TRUE(waitUntil([&] { return stdOut() == "ready\n"; }));

   const child_test::ProcessIds ids = child_test::processIds(child->pid());
   EXPECT_EQ(child->pid(), ids.group);
   EXPECT_EQ(detach ? child->pid() : ::getsid(0), ids.session);

   ASSERT_FALSE(child->terminate());
   EXPECT_EQ(SIGTERM, waitForExit());
   EXPECT_TRUE(waitUntil([&] { return !processListed(child->pid()); }));
   EXPECT_TRUE(waitUntil([&] { return !child_test::groupHasLiveMembers(child->pid()); }));
}

INSTANTIATE_TEST_SUITE_P(OwnGroupOrOwnSession, AsioGroupedChildTest, testing::Bool());

TEST_F(AsioChildTest, InputAfterTheExitIsDropped)
{
   auto child = start("exit 0");
   runLoop();
   EXPECT_EQ(0, waitForExit());
   child->asyncWriteToStdin("late", true);
   EXPECT_TRUE(errors().empty());
   std::lock_guard<std::mutex> lock(mutex_);
   EXPECT_EQ(1, exitCalls_);
}

TEST_F(AsioChildTest, PseudoterminalIsRefused)
{
   ProcessOptions options;
   options.pseudoterminal = Pseudoterminal(80, 24);
   auto child = boost::make_shared<AsioAsyncChildProcess>(ioContext_, "true", options);
   Error error = child->run(callbacks_);
   EXPECT_EQ(EOPNOTSUPP, error.code().value());
   EXPECT_EQ(-1, child->pid());
}

} // namespace
} // namespace system
} // namespace core
} // namespace quarvel
