/*
 * ChildProcessSubprocPollTests.cpp
 *
 * The poller on a clock that the test moves by hand, with a scripted lister and lookup.
 */

#include <core/system/ChildProcessSubprocPoll.hpp>

#include <memory>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <gtest/gtest.h>

namespace quarvel {
namespace core {
namespace system {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;

// The pid given to the poller; the tests check that the lister and the lookup are called with it.
const PidType kPollPid = 4242;

class SubprocPollTest : public testing::Test
{
protected:
   // The start time is fixed; only the advances between passes matter to the poller.
   SubprocPollTest() : now_(boost::posix_time::time_from_string("2026-01-01 00:00:00")) {}

   // A poller on the test's clock, with the usual 1000, 200 and 2000 ms intervals.
   std::unique_ptr<ChildProcessSubprocPoll> make(bool withLister,
                                                 bool withLookup,
                                                 std::vector<std::string> whitelist = {})
   {
      // Left empty when not wanted. The first test shows that a poller without a lister or lookup
      // never reports and keeps its first answers.
      ChildProcessSubprocPoll::SubprocLister lister;
      if (withLister)
         lister = [this](PidType pid) {
            listedPids_.push_back(pid);
            return subprocs_;
         };
      ChildProcessSubprocPoll::CwdLookup lookup;
      if (withLookup)
         lookup = [this](PidType pid) {
            lookedUpPids_.push_back(pid);
            return cwd_;
         };
      // The clock lambda reads now_, so advance() is seen at the poller's next pass. The tests
      // below show that the 200 ms interval paces subprocess listings, output counts as recent for
      // 1000 ms, and the working directory is looked up every 2000 ms.
      return std::unique_ptr<ChildProcessSubprocPoll>(new ChildProcessSubprocPoll(
         kPollPid, milliseconds(1000), milliseconds(200), milliseconds(2000), lister, whitelist, lookup,
         [this] { return now_; }));
   }

   // Moves only the test's clock; nothing runs until the next poll.
   void advance(long ms) { now_ += milliseconds(ms); }

   ptime now_;
   std::vector<SubprocInfo> subprocs_;
   FilePath cwd_;
   std::vector<PidType> listedPids_;
   std::vector<PidType> lookedUpPids_;
};

TEST_F(SubprocPollTest, WithoutListerOrLookupNeverReportsAndKeepsItsFirstAnswers)
{
   auto poll = make(false, false);
   for (int i = 0; i < 50; ++i)
   {
      // Passes with output (every seventh) and without are mixed, so neither kind can start a
      // check.
      EXPECT_FALSE(poll->poll(i % 7 == 0));
      advance(100);
   }
   // The first answers are kept: a subprocess that is not whitelisted is assumed, and the
   // directory is empty.
   EXPECT_TRUE(poll->hasNonWhitelistSubprocess());
   EXPECT_FALSE(poll->hasWhitelistSubprocess());
   EXPECT_TRUE(poll->getCwd().empty());
}

TEST_F(SubprocPollTest, ListsSubprocessesOneIntervalAfterTheFirstPassAndThenEveryInterval)
{
   auto poll = make(true, false);
   EXPECT_FALSE(poll->poll(true));  // schedules the first check
   advance(200);
   EXPECT_FALSE(poll->poll(true));  // due, but not yet past
   EXPECT_TRUE(listedPids_.empty());
   advance(1);
   // At 201 ms the check is past due: it lists once, for kPollPid, and the pass reports it.
   EXPECT_TRUE(poll->poll(true));
   EXPECT_EQ(std::vector<PidType>{ kPollPid }, listedPids_);
   // An empty listing clears both flags, unlike the first answers of a poller that never lists.
   EXPECT_FALSE(poll->hasNonWhitelistSubprocess());  // nothing listed
   EXPECT_FALSE(poll->hasWhitelistSubprocess());

   advance(100);
   // 100 ms after the listing the next one, due at 200, is not yet due.
   EXPECT_FALSE(poll->poll(true));
   advance(101);
   // 201 ms after the first listing the second one runs.
   EXPECT_TRUE(poll->poll(true));
   EXPECT_EQ(2u, listedPids_.size());
}

TEST_F(SubprocPollTest, TellsWhitelistedSubprocessesFromOthersByExactName)
{
   struct Case
   {
      std::vector<std::string> exes;
      bool nonWhitelisted;
      bool whitelisted;
   };
   // Names are matched exactly: "Sleep" differs in case and "sleep " has a trailing space, so both
   // count as not whitelisted.
   const std::vector<Case> cases = {
      { {}, false, false },
      { { "sleep" }, false, true },
      { { "bash" }, true, false },
      { { "sleep", "bash" }, true, true },
      { { "Sleep", "sleep " }, true, false },
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(testing::PrintToString(c.exes));
      subprocs_.clear();
      for (const std::string& exe : c.exes)
         subprocs_.push_back(SubprocInfo{ 77, exe });
      // A fresh poller for each case, with a whitelist of two names; every listed process carries
      // pid 77.
      auto poll = make(true, false, { "sleep", "less" });
      poll->poll(true);
      advance(201);
      // The first listing comes 201 ms after the scheduling pass.
      ASSERT_TRUE(poll->poll(true));
      EXPECT_EQ(c.nonWhitelisted, poll->hasNonWhitelistSubprocess());
      EXPECT_EQ(c.whitelisted, poll->hasWhitelistSubprocess());
   }
}

TEST_F(SubprocPollTest, OutputStopsBeingRecentAfterItsIntervalAndChecksSlowDown)
{
   // Times are in ms from the first pass, which delivers output: recent until 1000.
   auto poll = make(true, false);
   // At 0 ms there is output, so it counts as recent until 1000.
   poll->poll(true);
   advance(201);
   ASSERT_TRUE(poll->poll(false));  // 201: first listing; next due at 401
   advance(798);
   ASSERT_TRUE(poll->poll(false));  // 999: still recent; next due at 1199
   EXPECT_TRUE(poll->hasRecentOutput());

   advance(2);
   EXPECT_FALSE(poll->poll(false));  // 1001: no longer recent; next pushed to 1801
   EXPECT_FALSE(poll->hasRecentOutput());
   advance(799);
   EXPECT_FALSE(poll->poll(false));  // 1800
   advance(2);
   EXPECT_TRUE(poll->poll(false));  // 1802: the slow listing
   EXPECT_EQ(3u, listedPids_.size());

   advance(201);
   EXPECT_FALSE(poll->poll(false));  // 2003: still quiet, next pushed to 2803
   advance(799);
   EXPECT_FALSE(poll->poll(false));
   advance(2);
   EXPECT_TRUE(poll->poll(false));  // 2804
   EXPECT_EQ(4u, listedPids_.size());

   // Output again: recent at once and back to the busy pace.
   EXPECT_FALSE(poll->poll(true));
   // New output makes the poller's output recent at once, though the pass runs no check.
   EXPECT_TRUE(poll->hasRecentOutput());
   advance(201);
   // 201 ms after the output the listing runs at the 200 ms pace again.
   EXPECT_TRUE(poll->poll(false));
   EXPECT_EQ(5u, listedPids_.size());
}

TEST_F(SubprocPollTest, LooksUpTheWorkingDirectoryEveryIntervalAndReportsEitherCheck)
{
   // Only the lookup is set, so only the working directory is checked.
   auto poll = make(false, true);
   cwd_ = FilePath("/tmp");
   // The first pass schedules the lookup 2000 ms ahead; it runs only once that time is strictly
   // past.
   EXPECT_FALSE(poll->poll(false));
   advance(2000);
   EXPECT_FALSE(poll->poll(false));
   advance(1);
   EXPECT_TRUE(poll->poll(false));
   EXPECT_EQ("/tmp", poll->getCwd().absolutePath());
   // Exactly one lookup so far, for kPollPid.
   EXPECT_EQ(std::vector<PidType>{ kPollPid }, lookedUpPids_);

   cwd_ = FilePath("/var");
   // The last lookup ran at 2001, so the next one is due at 4001: at 4000 nothing happens and at
   // 4002 it runs.
   advance(1999);
   EXPECT_FALSE(poll->poll(false));
   advance(2);
   EXPECT_TRUE(poll->poll(false));
   EXPECT_EQ("/var", poll->getCwd().absolutePath());
}

TEST_F(SubprocPollTest, StoppedPollerAnswersFalseAndChecksNothing)
{
   auto poll = make(true, true);
   poll->poll(true);
   // Stopped after the first pass has scheduled both checks.
   poll->stop();
   advance(5000);
   // After 5000 ms every interval has passed, yet neither the lister nor the lookup is called.
   EXPECT_FALSE(poll->poll(true));
   EXPECT_TRUE(listedPids_.empty());
   EXPECT_TRUE(lookedUpPids_.empty());
}

} // namespace
} // namespace system
} // namespace core
} // namespace quarvel
