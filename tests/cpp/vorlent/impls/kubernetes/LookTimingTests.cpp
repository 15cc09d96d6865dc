/*
 * LookTimingTests.cpp
 *
 * When a quiet followed read is looked at, on a clock of the test's own: the period grows while
 * the read stays quiet and is the first again at once when output comes; a read that was bringing
 * output on a rhythm is looked at when its rhythm is broken (a burst counting as one piece, a burst
 * cut short at once, a new read's first seconds as chatty); a look made sooner than the period
 * grows no period; failed looks back off and honour Retry-After; each wait is spread by up to a
 * quarter. A sweep of writers and rotation moments bounds the lag of a line written into a new file
 * while the read stays on the renamed one.
 */

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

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

TEST_F(LookTimingTest, AReadBringingOutputOnARhythmIsLookedAtWhenItsRhythmIsBroken)
{
   struct Case
   {
      milliseconds every;
      milliseconds wait;
   };
   // the recent gap and a second more (four times the gap where that is less), at least a second,
   // at most the period
   const Case cases[] = {
      {milliseconds(200), milliseconds(1000)},
      {milliseconds(300), milliseconds(1200)},
      {milliseconds(50), milliseconds(1000)},
      {milliseconds(500), milliseconds(1500)},
      {milliseconds(1000), milliseconds(2000)},
      {milliseconds(3000), milliseconds(4000)},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.every.count());
      timing_.readStarted(true);
      pieces(10, c.every);
      EXPECT_TRUE(dueAfter(now_, c.wait));
      EXPECT_TRUE(timing_.urgent());
      // Once a silence, and once more after the same wait (the log may be rotated just after the
      // first look, in a pause before the job's next lines); neither grows the period, whose looks
      // come after them.
      lookFindingNothing();
      EXPECT_TRUE(dueAfter(now_, c.wait));
      EXPECT_TRUE(timing_.urgent());
      lookFindingNothing();
      for (int wait : {5, 10, 20})
      {
         EXPECT_TRUE(dueAfter(now_, seconds(wait))) << wait;
         EXPECT_FALSE(timing_.urgent());
         lookFindingNothing();
      }
   }

   // One long pause among the pieces does not make the read slow.
   timing_.readStarted(true);
   pieces(4, milliseconds(200));
   pieces(1, milliseconds(3000));
   pieces(4, milliseconds(200));
   EXPECT_TRUE(dueAfter(now_, milliseconds(1000)));
   // One gap tells the rhythm, in the read's first period or later.
   for (seconds after : {seconds(0), seconds(6)})
   {
      timing_.readStarted(true);
      now_ += after;
      pieces(2, milliseconds(400));
      EXPECT_TRUE(dueAfter(now_, milliseconds(1400)));
   }
}

// A read whose pace is not known yet (pieces in its first period, none apart enough to tell a gap)
// is looked at a second after its last piece. Where it brought a run of pieces (a job that writes
// fast, then pauses: its log may be rotated just after the look) the look is made once more and
// the period counts after it, not grown; where it brought a line and no more (one piece, or the
// two of a line written in parts) the look comes after 1.5 s and is the period's: made once,
// and the period grows, so that a job that writes a line and goes quiet costs no more looks than
// the period makes. After the first period, the period counts.
TEST_F(LookTimingTest, AReadOfUnknownPaceIsLookedAtAfterASecond)
{
   struct Case
   {
      const char* name;
      seconds after;
      int pieces;
      milliseconds every;
      std::vector<int> waits; // ms
   };
   const Case cases[] = {
      {"a line", seconds(0), 1, milliseconds(200), {1500, 10000, 20000, 40000, 60000}},
      {"a line in two parts", seconds(0), 2, milliseconds(10), {1500, 10000, 20000, 40000}},
      {"a run of three pieces", seconds(0), 3, milliseconds(10), {1000, 1000, 5000, 10000}},
      {"a burst of five lines", seconds(0), 5, milliseconds(20), {1000, 1000, 5000, 10000}},
      {"a line after the first period", seconds(6), 1, milliseconds(200), {5000, 10000, 20000}},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      timing_.readStarted(true);
      now_ += c.after;
      pieces(c.pieces, c.every);
      for (int wait : c.waits)
      {
         EXPECT_TRUE(dueAfter(now_, milliseconds(wait))) << wait;
         lookFindingNothing();
      }
   }

   // A job that writes a line and goes quiet: at most four looks in its first 130 s (1.5 s, then
   // the period doubling from ten), whatever the spread.
   for (std::uint32_t seed = 1; seed <= 16; ++seed)
   {
      LookTiming timing(seed);
      LookTiming::TimePoint now = now_;
      timing.setClock([&now] { return now; });
      timing.readStarted(true);
      const LookTiming::TimePoint start = now;
      now += milliseconds(300);
      timing.piece(true);
      int looks = 0;
      while (timing.due() < start + seconds(130))
      {
         now = timing.due();
         timing.looking();
         timing.foundNothing();
         ++looks;
      }
      EXPECT_LE(looks, 4) << "seed " << seed;
   }
}

// A new read whose job writes `a`, then `b` 3 s later, then pauses: the read's rhythm is the one gap,
// and the look comes 4 s after `b`; that look, made sooner than the period, finds nothing, is made
// once more and leaves the period as it was, so that a log rotated just after it is looked at again
// soon, not after twice the period. (The look after `a` alone, of a read whose pace is not known,
// is the period's; `b` brings the period back to the first.)
TEST_F(LookTimingTest, ASoonerLookThatFindsNothingGrowsNoPeriod)
{
   const LookTiming::TimePoint start = now_;
   pieces(1, milliseconds(100));
   EXPECT_TRUE(dueAfter(now_, milliseconds(1500)));
   lookFindingNothing();
   now_ = start + milliseconds(3100);
   timing_.piece(true);
   EXPECT_TRUE(dueAfter(now_, seconds(4)));
   for (int wait : {4, 5, 10, 20})
   {
      lookFindingNothing();
      EXPECT_TRUE(dueAfter(now_, seconds(wait))) << wait;
   }
}

// A writer slower than the period (a line every 8 s): the period's look finds the last line, and the
// next one is made where the next line is due by the rhythm (9 s after the last one), not when the
// grown period ends; the looks between lines are no more than before (one a line).
TEST_F(LookTimingTest, AWriterSlowerThanThePeriodIsLookedAtWhereItsNextLineIsDue)
{
   pieces(4, seconds(8));
   const LookTiming::TimePoint last = now_;
   EXPECT_TRUE(dueAfter(last, seconds(5)));
   lookFindingNothing();
   EXPECT_TRUE(timing_.urgent());
   EXPECT_TRUE(dueAfter(last, seconds(9)));
   lookFindingNothing();
   EXPECT_FALSE(timing_.urgent());
   EXPECT_TRUE(dueAfter(now_, seconds(10)));
   // a line every 10 s: the look after the period's is due after the next line
   timing_.readStarted(true);
   pieces(4, seconds(10));
   const LookTiming::TimePoint tenth = now_;
   lookFindingNothing();
   EXPECT_GE(timing_.due(), tenth + seconds(10));
}

// A read that brings a line every so often is looked at between two lines no more often than the
// period doubling from the first makes it (the looks of many such jobs share one pace): the look
// where the next line is due is made in place of a look of the period, never beside it.
TEST_F(LookTimingTest, AWriterSlowerThanThePeriodIsLookedAtNoMoreOftenThanThePeriodMakesIt)
{
   struct Case
   {
      int every;
      int mostLooks;
   };
   // (the period's looks come 5, 15, 35 s after a line)
   const Case cases[] = {{6, 1}, {10, 1}, {12, 1}, {14, 1}, {20, 2}, {30, 2}, {50, 3}};
   for (const Case& c : cases)
   {
      for (std::uint32_t seed = 1; seed <= 8; ++seed)
      {
         LookTiming timing(seed);
         LookTiming::TimePoint now = now_;
         timing.setClock([&now] { return now; });
         timing.readStarted(true);
         int looks = 0;
         LookTiming::TimePoint line = now;
         for (int k = 0; k < 6; ++k)
         {
            line += seconds(c.every);
            looks = 0;
            while (timing.due() < line)
            {
               now = timing.due();
               timing.looking();
               timing.foundNothing();
               ++looks;
            }
            now = line;
            timing.piece(true);
         }
         // (the last line's silence, the rhythm known)
         EXPECT_LE(looks, c.mostLooks) << "a line every " << c.every << " s, seed " << seed;
      }
   }
}

// A burst that stops short of the pieces the recent bursts brought (the log rotated inside it) is
// looked at after a second; a whole one after the rhythm. A burst the network split in two tells
// nothing against the median of the last three.
TEST_F(LookTimingTest, ABurstCutShortIsLookedAtAfterASecond)
{
   auto burst = [this](int count) {
      for (int i = 0; i < count; ++i)
      {
         now_ += milliseconds(i == 0 ? 2920 : 20);
         timing_.piece(true);
      }
   };
   burst(2);
   burst(3);
   for (int i = 0; i < 3; ++i)
      burst(5);
   EXPECT_TRUE(dueAfter(now_, milliseconds(3920)));
   burst(2);
   EXPECT_TRUE(dueAfter(now_, seconds(1)));
   EXPECT_TRUE(timing_.urgent());
   lookFindingNothing();
   EXPECT_TRUE(dueAfter(now_, seconds(1)));
   // a burst whose pieces came 200 ms apart (less than an eighth of the rhythm) is one burst
   burst(5);
   for (int i = 0; i < 4; ++i)
   {
      now_ += milliseconds(200);
      timing_.piece(true);
   }
   burst(5);
   EXPECT_TRUE(dueAfter(now_, milliseconds(3920)));
}

// Pieces less than a burst's gap apart count as one in the read's pace: a job writing two lines at
// once every few seconds is not taken for a chatty one (a look a second after each burst); pieces
// that come ever closer than that (a steady fast writer) are a chatty read; bursts of ten lines
// every half second are looked at a second after the gap between bursts.
TEST_F(LookTimingTest, ABurstCountsAsOneInTheReadsPace)
{
   struct Case
   {
      const char* name;
      int perBurst;
      milliseconds inBurst;
      milliseconds every;
      int mostLooks;
      milliseconds wait;
   };
   const Case cases[] = {
      {"two lines 3 ms apart every 2.5 s", 2, milliseconds(3), milliseconds(2500), 2, milliseconds(3497)},
      {"ten lines 1 ms apart every 0.5 s", 10, milliseconds(1), milliseconds(500), 1, milliseconds(1491)},
      {"a line every 20 ms", 1, milliseconds(0), milliseconds(20), 1, seconds(1)},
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
      // Silent after the last burst: the look comes the gap between bursts and a second after it (a
      // second for pieces too close to part).
      EXPECT_TRUE(dueAfter(now_, c.wait));
   }
}

// The rules judged on a sweep: writers of a line every 0.2, 1, 2 and 8 s and of bursts of five lines
// 20 ms apart every 3 s, against the log's rotation at sixteen moments across two of the writer's
// periods, from the read's second write on (a new read) and after it has written for a while,
// inside bursts too; and a job that writes a line every 50 ms for 2 s, is silent until 8 s and then
// writes a line a second, its log rotated during its fast start or its pause. The read
// brings every line before the rotation and none after it (left on the renamed file); the first look
// after the rotation finds the new file (empty, or with lines) and the read is resumed after the
// time the stream gives it (1.25 s) and a little more: the first line written after the rotation is
// shown then. Its lag is at most the larger of 4 s and the writer's gap and a second.
TEST_F(LookTimingTest, ALineWrittenAfterARotationIsShownWithinBoundsForEveryWriterAndMoment)
{
   const milliseconds resumed(1250 + 200);
   // The lag of the first line written after `rotation`, the writes in order.
   const auto lagOf = [this, resumed](std::uint32_t seed, const std::vector<LookTiming::TimePoint>& writes,
                                      LookTiming::TimePoint rotation) {
      LookTiming timing(seed);
      LookTiming::TimePoint now = now_;
      timing.setClock([&now] { return now; });
      timing.readStarted(true);
      const LookTiming::TimePoint firstAfter =
         *std::find_if(writes.begin(), writes.end(), [&](LookTiming::TimePoint t) { return t > rotation; });
      std::size_t next = 0;
      LookTiming::TimePoint look;
      for (;;)
      {
         const LookTiming::TimePoint due = timing.due();
         if (next < writes.size() && writes[next] < rotation && writes[next] <= due)
         {
            now = writes[next++] + milliseconds(5);
            timing.piece(true);
            continue;
         }
         now = look = due;
         if (due >= rotation)
            break;
         timing.looking();
         timing.foundNothing();
      }
      return std::chrono::duration_cast<milliseconds>(
         std::max<LookTiming::Duration>(look + resumed - firstAfter, LookTiming::Duration(0)));
   };

   struct Writer
   {
      const char* name;
      milliseconds every;
      int perBurst;
   };
   const Writer writers[] = {
      {"a line every 0.2 s", milliseconds(200), 1},
      {"a line every 1 s", milliseconds(1000), 1},
      {"a line every 2 s", milliseconds(2000), 1},
      {"a line every 8 s", milliseconds(8000), 1},
      {"bursts of 5 every 3 s", milliseconds(3000), 5},
   };
   const LookTiming::TimePoint start = now_ + milliseconds(300);
   for (const Writer& w : writers)
   {
      const milliseconds bound = std::max<milliseconds>(seconds(4), w.every + seconds(1));
      for (int warm : {0, 6})
      {
         std::vector<LookTiming::TimePoint> writes;
         for (int k = 0; k < warm + 12; ++k)
         {
            for (int i = 0; i < w.perBurst; ++i)
               writes.push_back(start + w.every * k + milliseconds(20) * i);
         }
         for (int at = 0; at < 16; ++at)
         {
            const LookTiming::TimePoint rotation =
               start + w.every * (warm + 1) + w.every * 2 * at / 16 + milliseconds(1);
            const milliseconds lag = lagOf(static_cast<std::uint32_t>(at * 7 + warm + 1), writes, rotation);
            EXPECT_LE(lag, bound) << w.name << ", rotated " << (warm ? "after the rhythm was learnt, " : "")
                                  << std::chrono::duration_cast<milliseconds>(rotation - start).count()
                                  << " ms after the first write, lag " << lag.count() << " ms";
         }
      }
   }

   // (its longest gap 6 s, the bound 7 s)
   std::vector<LookTiming::TimePoint> fast;
   for (int i = 0; i < 40; ++i)
      fast.push_back(start + milliseconds(50) * i);
   for (int k = 0; k < 12; ++k)
      fast.push_back(start + seconds(8 + k));
   for (int at : {500, 1000, 1500, 1980, 2100, 3000, 4000, 5000, 6000, 7000, 7900})
   {
      for (std::uint32_t seed = 1; seed <= 4; ++seed)
      {
         const milliseconds lag = lagOf(seed, fast, start + milliseconds(at));
         EXPECT_LE(lag, seconds(7)) << "fast, then a pause: rotated " << at << " ms after the first write, seed "
                                    << seed << ", lag " << lag.count() << " ms";
      }
   }

   // A new read's log rotated before the writer's second line, after the look made a second into
   // its silence: the read's pace is not known yet, and the line in the new file is found by the
   // next look; a writer of a line every 1.5 s (whole, or each line in two writes 10 ms apart), or
   // one of a line every 2 s rotated before the look, still sees it within 4 s, and so do faster
   // writers.
   struct Early
   {
      const char* name;
      milliseconds every;
      int perLine;
      std::vector<int> rotations;
   };
   const Early early[] = {
      {"a line every 0.2 s", milliseconds(200), 1, {100, 190}},
      {"a line every 1 s", milliseconds(1000), 1, {500, 990}},
      {"a line every 1.5 s", milliseconds(1500), 1, {500, 1300, 1450}},
      {"a line in two writes every 1.5 s", milliseconds(1500), 2, {500, 1300, 1450}},
      {"a line every 2 s", milliseconds(2000), 1, {1000, 1400}},
   };
   for (const Early& e : early)
   {
      std::vector<LookTiming::TimePoint> writes;
      for (int k = 0; k < 20; ++k)
      {
         for (int i = 0; i < e.perLine; ++i)
            writes.push_back(start + e.every * k + milliseconds(10) * i);
      }
      for (int at : e.rotations)
      {
         for (std::uint32_t seed = 1; seed <= 8; ++seed)
         {
            const milliseconds lag = lagOf(seed, writes, start + milliseconds(at));
            EXPECT_LE(lag, seconds(4)) << e.name << ": rotated " << at << " ms after the first write, seed " << seed
                                       << ", lag " << lag.count() << " ms";
         }
      }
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
   // A look that succeeds again ends the back-off; the period grows from there.
   lookFindingNothing();
   EXPECT_TRUE(dueAfter(now_, seconds(10)));

   // A chatty read gone silent whose look fails: twice its wait, and no sooner than Retry-After.
   timing_.readStarted(true);
   pieces(10, milliseconds(200));
   now_ = timing_.due();
   timing_.looking();
   timing_.failed();
   EXPECT_TRUE(dueAfter(now_, milliseconds(2000)));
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
   EXPECT_TRUE(dueAfter(now_, milliseconds(1000)));
   // (a quiet stretch of a minute: the rhythm is learnt anew)
   now_ += seconds(61);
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
