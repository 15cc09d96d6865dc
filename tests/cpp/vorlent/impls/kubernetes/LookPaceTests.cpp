/*
 * LookPaceTests.cpp
 *
 * The pace that the looks of all output streams share, on a clock of the test's own: the rate of
 * looks never passes the bound, however many streams ask and however they started, every stream
 * still has its look, a look alone is not held back, an urgent look goes ahead of the others, and
 * a place given up is no look.
 */

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <vorlent/impls/kubernetes/LookPace.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
typedef std::chrono::steady_clock::time_point TimePoint;

class LookPaceTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      // (the event loop is never run: the test hands out the turns by its own clock)
      pace_ = boost::make_shared<LookPace>(io_, 20);
      pace_->setClock([this] { return now_; });
   }

   // A look that notes its turn's time; `looks` tells whether it makes the look.
   LookPace::Ticket wait(std::vector<TimePoint>* turns, bool looks = true)
   {
      return pace_->wait([this, turns, looks] {
         turns->push_back(now_);
         return looks;
      });
   }

   boost::asio::io_context io_;
   boost::shared_ptr<LookPace> pace_;
   TimePoint now_{seconds(1000)};
};

// Jobs quiet after their start (all together, or spread), or writing a line every 6 s, each
// asking for a look a period after its last look or line as the output stream does: 5 s doubling
// up to 60 s while quiet, back to 5 s after output, each up to a quarter longer.
TEST_F(LookPaceTest, ManyStreamsNeverPassTheBoundAndEachHasItsLooks)
{
   struct Case
   {
      const char* name;
      int jobs;
      bool startTogether;
      int writeEverySeconds;
   };
   const Case cases[] = {
      {"1000 quiet jobs started together", 1000, true, 0},
      {"1000 quiet jobs started over a minute", 1000, false, 0},
      {"1000 jobs writing every 6 s", 1000, true, 6},
      {"10 quiet jobs", 10, true, 0},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      SetUp();
      struct Job
      {
         TimePoint due;
         std::chrono::steady_clock::duration period = seconds(5);
         LookPace::Ticket ticket;
         TimePoint askedAt;
         TimePoint lastLine;
         int looks = 0;
      };
      std::minstd_rand random(7);
      const auto spread = [&](std::chrono::steady_clock::duration period) {
         return period + period / 4 * static_cast<int>(random() % 1000) / 1000;
      };
      const TimePoint start = now_;
      std::vector<Job> jobs(c.jobs);
      for (int i = 0; i < c.jobs; ++i)
      {
         jobs[i].lastLine = start + (c.startTogether ? milliseconds(0) : milliseconds(60000 * i / c.jobs));
         jobs[i].due = jobs[i].lastLine + spread(seconds(5));
      }
      std::vector<TimePoint> looks;
      for (; now_ < start + seconds(600); now_ += milliseconds(10))
      {
         for (Job& job : jobs)
         {
            if (c.writeEverySeconds && now_ - job.lastLine >= seconds(c.writeEverySeconds))
            {
               job.lastLine = now_;
               job.period = seconds(5);
            }
            if (job.ticket || now_ < job.due)
               continue;
            job.askedAt = now_;
            job.ticket = pace_->wait([&, this] {
               job.ticket.reset();
               // A read that brought something while the look waited makes none.
               if (job.lastLine > job.askedAt)
               {
                  job.due = job.lastLine + spread(job.period);
                  return false;
               }
               looks.push_back(now_);
               ++job.looks;
               job.period = std::min<std::chrono::steady_clock::duration>(job.period * 2, seconds(60));
               job.due = now_ + spread(job.period);
               return true;
            });
         }
         pace_->runDue();
      }
      // No two looks closer than a twentieth of a second, so that no second holds more than 20.
      ASSERT_GT(looks.size(), 0u);
      for (std::size_t i = 1; i < looks.size(); ++i)
         ASSERT_GE(looks[i] - looks[i - 1], milliseconds(50)) << "look " << i;
      // Every quiet job has its looks (one that writes needs none).
      if (!c.writeEverySeconds)
      {
         for (const Job& job : jobs)
            EXPECT_GE(job.looks, 4);
      }
   }
}

// 1000 quiet jobs started over a minute (looks as above) fill the pace for minutes; a chatty job
// beside them, which goes silent for a second every 3 s and asks for an urgent look then, has its
// turn within about a second each time, and the bound holds.
TEST_F(LookPaceTest, AnUrgentLookGoesAheadOfTheLooksAtQuietReads)
{
   struct Job
   {
      TimePoint due;
      std::chrono::steady_clock::duration period = seconds(5);
      LookPace::Ticket ticket;
   };
   std::minstd_rand random(7);
   const auto spread = [&](std::chrono::steady_clock::duration period) {
      return period + period / 4 * static_cast<int>(random() % 1000) / 1000;
   };
   const TimePoint start = now_;
   std::vector<Job> jobs(1000);
   for (std::size_t i = 0; i < jobs.size(); ++i)
      jobs[i].due = start + milliseconds(60000 * static_cast<int>(i) / 1000) + spread(seconds(5));
   std::vector<TimePoint> looks;
   std::vector<double> chattyWaits;
   LookPace::Ticket chatty;
   TimePoint chattyAsked;
   for (; now_ < start + seconds(300); now_ += milliseconds(10))
   {
      for (Job& job : jobs)
      {
         if (job.ticket || now_ < job.due)
            continue;
         job.ticket = pace_->wait([&, this] {
            job.ticket.reset();
            looks.push_back(now_);
            job.period = std::min<std::chrono::steady_clock::duration>(job.period * 2, seconds(60));
            job.due = now_ + spread(job.period);
            return true;
         });
      }
      if (!chatty && (now_ - start) % seconds(3) == milliseconds(0))
      {
         chattyAsked = now_;
         chatty = pace_->wait(
            [&, this] {
               chatty.reset();
               looks.push_back(now_);
               chattyWaits.push_back(std::chrono::duration<double>(now_ - chattyAsked).count());
               return true;
            },
            true);
      }
      pace_->runDue();
   }
   ASSERT_GT(chattyWaits.size(), 90u);
   double sum = 0, most = 0;
   for (double wait : chattyWaits)
   {
      sum += wait;
      most = std::max(most, wait);
   }
   std::printf("a chatty read's look beside 1000 quiet jobs started over a minute: %zu looks, waits %.3f s on "
               "average, %.3f s at most; %zu looks in all over 300 s\n",
               chattyWaits.size(), sum / chattyWaits.size(), most, looks.size());
   EXPECT_LE(most, 1.0);
   for (std::size_t i = 1; i < looks.size(); ++i)
      ASSERT_GE(looks[i] - looks[i - 1], milliseconds(50)) << "look " << i;
}

// Many jobs writing every few seconds each ask for an urgent look after each line, more than the
// pace hands out: the look at a quiet read (whose read may be left on a renamed file while its job
// writes again) still has its turn within seconds, and the bound holds.
TEST_F(LookPaceTest, LooksAtQuietReadsHaveTheirTurnsWhileUrgentLooksFillThePace)
{
   std::vector<TimePoint> looks;
   std::vector<LookPace::Ticket> urgent(40);
   std::vector<TimePoint> quiet;
   LookPace::Ticket quietTicket;
   const TimePoint start = now_;
   for (; now_ < start + seconds(60); now_ += milliseconds(10))
   {
      // (each urgent look is asked again as soon as it was made)
      for (LookPace::Ticket& ticket : urgent)
      {
         if (ticket)
            continue;
         LookPace::Ticket* place = &ticket;
         ticket = pace_->wait(
            [&looks, place, this] {
               place->reset();
               looks.push_back(now_);
               return true;
            },
            true);
      }
      if (now_ == start + seconds(10))
         quietTicket = wait(&quiet);
      pace_->runDue();
   }
   ASSERT_EQ(quiet.size(), 1u);
   EXPECT_LE(quiet[0] - (start + seconds(10)), seconds(1));
   looks.insert(looks.end(), quiet.begin(), quiet.end());
   std::sort(looks.begin(), looks.end());
   for (std::size_t i = 1; i < looks.size(); ++i)
      ASSERT_GE(looks[i] - looks[i - 1], milliseconds(50)) << "look " << i;
}

TEST_F(LookPaceTest, ALookAloneHasItsTurnAtOnceAndTheNextWaitsForItsSlot)
{
   std::vector<TimePoint> first, second;
   LookPace::Ticket a = wait(&first);
   LookPace::Ticket b = wait(&second);
   pace_->runDue();
   ASSERT_EQ(first.size(), 1u);
   EXPECT_EQ(first[0], now_);
   EXPECT_TRUE(second.empty());
   now_ += milliseconds(49);
   pace_->runDue();
   EXPECT_TRUE(second.empty());
   now_ += milliseconds(1);
   pace_->runDue();
   ASSERT_EQ(second.size(), 1u);

   // After a quiet while a look goes at once again.
   now_ += seconds(5);
   std::vector<TimePoint> third;
   LookPace::Ticket c = wait(&third);
   pace_->runDue();
   EXPECT_EQ(third.size(), 1u);
}

TEST_F(LookPaceTest, APlaceGivenUpOrATurnNotTakenLeavesTheSlotToTheNext)
{
   std::vector<TimePoint> busy, gone, declined, next;
   LookPace::Ticket a = wait(&busy);
   LookPace::Ticket b = wait(&gone);
   LookPace::Ticket c = wait(&declined, false);
   LookPace::Ticket d = wait(&next);
   pace_->runDue();
   ASSERT_EQ(busy.size(), 1u);
   // The stream of the second look ends while it waits: its look is never made.
   b.reset();
   now_ += milliseconds(50);
   pace_->runDue();
   EXPECT_TRUE(gone.empty());
   // The third found its read no longer quiet and made no look: the fourth has the same slot.
   EXPECT_EQ(declined.size(), 1u);
   ASSERT_EQ(next.size(), 1u);
   EXPECT_EQ(next[0], now_);
   EXPECT_EQ(pace_->waiting(), 0u);
}

} // anonymous namespace
} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
