/*
 * LookTimingTests.cpp
 *
 * When a quiet followed read is looked at, on a clock of the test's own: the period grows while
 * the read stays quiet and is the first again at once when output comes; a read that was chatty
 * and went silent is looked at sooner (a burst counting as one piece, a new read's first seconds as
 * chatty); failed looks back off and honour Retry-After; each wait is spread by up to a quarter.
 */

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include <gtest/gtest.h>

#include <vorlent/impls/kubernetes/LookTiming.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class LookTimingTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      timing_.setClock([this] { return now_; });
      timing_.readStarted(true);
   }

   // The next look is due `wait` after `from`, give or take the spread (up to a quarter more).
   ::testing::AssertionResult dueAfter(LookTiming::TimePoint from, milliseconds wait)
   {
      const LookTiming::TimePoint due = timing_.due();
      if (due >= from + wait && due <= from + wait + wait / 4)
         return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure()
             << "due " << std::chrono::duration_cast<milliseconds>(due - from).count() << " ms after, expected "
             << wait.count() << " ms (+25%)";
   }

   // The look due is made now and finds nothing new.
   void lookFindingNothing()
   {
      now_ = timing_.due();
      timing_.looking();
      timing_.foundNothing();
   }

   // Pieces `every` apart, the last one now.
   void pieces(int count, milliseconds every, bool output = true)
   {
      for (int i = 0; i < count; ++i)
      {
         now_ += every;
         timing_.piece(output);
      }
   }

   LookTiming timing_{7};
   LookTiming::TimePoint now_{seconds(1000)};
};

TEST_F(LookTimingTest, TheQuietPeriodGrowsUpToItsMostAndIsTheFirstAgainAtOnceWhenOutputComes)
{
   EXPECT_TRUE(dueAfter(now_, seconds(5)));
   for (int wait : {10, 20, 40, 60, 60})
   {
      lookFindingNothing();
      EXPECT_TRUE(dueAfter(now_, seconds(wait))) << wait;
   }
   // A line after two quiet minutes: the look comes the first period after it (or the last piece
   // of a burst), not when the grown period would have ended.
   now_ += seconds(7);
   timing_.piece(true);
   EXPECT_TRUE(dueAfter(now_, seconds(5)));
   EXPECT_EQ(LookTiming::Duration(seconds(5)), timing_.period());
   // A piece that brought no output (text skipped as handed on) keeps the read alive but not the
   // period: it stays as it was.
   lookFindingNothing();
   lookFindingNothing();
   now_ += seconds(1);
   timing_.piece(false);
   EXPECT_TRUE(dueAfter(now_, seconds(20)));
   // A resumed read keeps the period until its output comes; a new pod's log starts anew.
   timing_.readStarted(false);
   EXPECT_TRUE(dueAfter(now_, seconds(20)));
   timing_.readStarted(true);
   EXPECT_TRUE(dueAfter(now_, seconds(5)));
}

TEST_F(LookTimingTest, AChattyReadThatWentSilentIsLookedAtSooner)
{
   struct Case
   {
      milliseconds every;
      milliseconds wait;
   };
   // a few times the recent gap, at least 1 s, at most the period
   const Case cases[] = {
      {milliseconds(200), milliseconds(1000)},
      {milliseconds(50), milliseconds(1000)},
      {milliseconds(500), milliseconds(2000)},
      {milliseconds(1000), milliseconds(4000)},
      {milliseconds(3000), milliseconds(5000)},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.every.count());
      timing_.readStarted(true);
      pieces(10, c.every);
      EXPECT_TRUE(dueAfter(now_, c.wait));
      // Once a silence, and once more where it was sooner than the period (the log may be rotated
      // just after the first look, in a pause before the job's next lines): after that, the period
      // counts (and grows, the read being quiet).
      lookFindingNothing();
      if (c.wait < seconds(5))
      {
         EXPECT_TRUE(dueAfter(now_, c.wait));
         EXPECT_TRUE(timing_.urgent());
         lookFindingNothing();
      }
      EXPECT_TRUE(dueAfter(now_, seconds(10)));
      EXPECT_FALSE(timing_.urgent());
   }

   // One long pause among the pieces does not make the read slow.
   timing_.readStarted(true);
   pieces(4, milliseconds(200));
   pieces(1, milliseconds(3000));
   pieces(4, milliseconds(200));
   EXPECT_TRUE(dueAfter(now_, seconds(1)));
   // Two pieces tell no pace yet: in the read's first period (a new pod's log, rotated in its first
   // seconds) the read is looked at as a chatty one, once; later the period counts.
   timing_.readStarted(true);
   pieces(2, milliseconds(200));
   EXPECT_TRUE(dueAfter(now_, seconds(1)));
   EXPECT_TRUE(timing_.urgent());
   lookFindingNothing();
   EXPECT_TRUE(dueAfter(now_, seconds(10)));
   EXPECT_FALSE(timing_.urgent());
   timing_.readStarted(true);
   now_ += seconds(6);
   pieces(2, milliseconds(200));
   EXPECT_TRUE(dueAfter(now_, seconds(5)));
}

// Pieces less than a burst's gap apart count as one in the read's pace: a job writing two lines at
// once every few seconds is not taken for a chatty one (a look a second after each burst); pieces
// that come ever closer than that (a steady fast writer) are a chatty read; bursts of ten lines
// every half second are looked at after four times the gap between bursts.
TEST_F(LookTimingTest, ABurstCountsAsOneInTheReadsPace)
{
   struct Case
   {
      const char* name;
      int perBurst;
      milliseconds inBurst;
      milliseconds every;
      int mostLooks;
   };
   const Case cases[] = {
      {"two lines 3 ms apart every 2.5 s", 2, milliseconds(3), milliseconds(2500), 2},
      {"ten lines 1 ms apart every 0.5 s", 10, milliseconds(1), milliseconds(500), 1},
      {"a line every 20 ms", 1, milliseconds(0), milliseconds(20), 1},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      timing_.readStarted(true);
      const LookTiming::TimePoint start = now_;
      const LookTiming::TimePoint end = start + milliseconds(22500);
      int looks = 0;
      for (LookTiming::TimePoint burst = start; burst < end; burst += c.every)
      {
         // (the looks that came due before the burst)
         while (timing_.due() < burst)
         {
            lookFindingNothing();
            ++looks;
         }
         now_ = burst;
         timing_.piece(true);
         for (int i = 1; i < c.perBurst; ++i)
         {
            now_ += c.inBurst;
            timing_.piece(true);
         }
      }
      std::printf("%s: %d looks in 22.5 s\n", c.name, looks);
      EXPECT_LE(looks, c.mostLooks);
      // Silent after the last burst: the look of a chatty read comes after four times its pace, at
      // least a second, at most the period.
      const milliseconds pace = c.perBurst > 1 ? c.every - c.inBurst * (c.perBurst - 1) : c.every;
      EXPECT_TRUE(dueAfter(now_, std::min<milliseconds>(std::max<milliseconds>(pace * 4, seconds(1)), seconds(5))));
   }
}

TEST_F(LookTimingTest, FailedLooksBackOffAndHonourRetryAfter)
{
   // A quiet read whose looks fail: as quiet ones, doubling up to the most.
   for (int wait : {10, 20, 40, 60, 60})
   {
      now_ = timing_.due();
      timing_.looking();
      timing_.failed();
      EXPECT_TRUE(dueAfter(now_, seconds(wait))) << wait;
   }
   // A look that succeeds again ends the back-off; the period is where it grew to.
   lookFindingNothing();
   EXPECT_TRUE(dueAfter(now_, seconds(10)));

   // A chatty read gone silent whose look fails: twice its wait, and no sooner than Retry-After.
   timing_.readStarted(true);
   pieces(10, milliseconds(200));
   now_ = timing_.due();
   timing_.looking();
   timing_.failed();
   EXPECT_TRUE(dueAfter(now_, seconds(2)));
   now_ = timing_.due();
   timing_.looking();
   timing_.failed(seconds(30));
   EXPECT_GE(timing_.due(), now_ + seconds(30));
   EXPECT_LE(timing_.due(), now_ + seconds(30) + seconds(1));
   // Output ends the back-off, but not the wait that the server asked for.
   pieces(5, milliseconds(200));
   EXPECT_GE(timing_.due(), now_ - milliseconds(1000) + seconds(30));
   now_ += seconds(40);
   timing_.piece(true);
   EXPECT_TRUE(dueAfter(now_, seconds(5)));
}

// Output that comes while a look is made (between the look and its answer) is output all the same:
// whatever the look finds, or where it fails, the period is the first and counts from then.
TEST_F(LookTimingTest, OutputWhileALookIsMadeBringsThePeriodBackToTheFirst)
{
   for (bool fails : {false, true})
   {
      SCOPED_TRACE(fails ? "the look fails" : "the look finds nothing");
      timing_.readStarted(true);
      lookFindingNothing();
      lookFindingNothing();
      now_ = timing_.due();
      timing_.looking();
      now_ += milliseconds(50);
      timing_.piece(true);
      now_ += milliseconds(50);
      if (fails)
         timing_.failed();
      else
         timing_.foundNothing();
      EXPECT_TRUE(dueAfter(now_, seconds(5)));
      EXPECT_EQ(LookTiming::Duration(seconds(5)), timing_.period());
   }
}

TEST_F(LookTimingTest, WaitsAreSpreadByUpToAQuarter)
{
   std::set<long long> dues;
   for (std::uint32_t seed = 1; seed <= 20; ++seed)
   {
      LookTiming timing(seed);
      timing.setClock([this] { return now_; });
      const milliseconds after = std::chrono::duration_cast<milliseconds>(timing.due() - now_);
      EXPECT_GE(after, seconds(5));
      EXPECT_LE(after, milliseconds(6250));
      dues.insert(after.count());
   }
   EXPECT_GT(dues.size(), 10u);
}

} // anonymous namespace
} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
