/*
 * SignalBlockerTests.cpp
 */

#include <core/system/SignalBlocker.hpp>

#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace quarvel {
namespace core {
namespace system {
namespace {

// SIG_SETMASK with a null new set only reads the thread's current mask.
sigset_t currentMask()
{
   sigset_t mask;
   ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
   return mask;
}

// sigset_t has no portable equality, so the sets are compared signal by signal over 1 to NSIG - 1.
bool sameMask(const sigset_t& a, const sigset_t& b)
{
   for (int s = 1; s < NSIG; ++s)
   {
      if (::sigismember(&a, s) != ::sigismember(&b, s))
         return false;
   }
   return true;
}

bool isBlocked(int signal)
{
   sigset_t mask = currentMask();
   return ::sigismember(&mask, signal) == 1;
}

// Starts each test from a mask with SIGTERM blocked and SIGUSR1, SIGUSR2 unblocked, and puts the
// test program's own mask back afterwards.
class SignalBlockerTest : public testing::Test
{
protected:
   // Starting with SIGTERM blocked lets each test check that restoring keeps blocked the bits the
   // blocker never touched. start_ is read back so later comparisons use the mask exactly as set.
   void SetUp() override
   {
      ::pthread_sigmask(SIG_SETMASK, nullptr, &saved_);
      sigset_t start = saved_;
      ::sigdelset(&start, SIGUSR1);
      ::sigdelset(&start, SIGUSR2);
      ::sigaddset(&start, SIGTERM);
      ::pthread_sigmask(SIG_SETMASK, &start, nullptr);
      start_ = currentMask();
   }

   void TearDown() override
   {
      ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
   }

   sigset_t saved_;
   sigset_t start_;
};

TEST_F(SignalBlockerTest, BlocksForItsLifetime)
{
   {
      SignalBlocker blocker;
      ASSERT_FALSE(blocker.block(SigUsr1));
      EXPECT_TRUE(isBlocked(SIGUSR1));
      EXPECT_FALSE(isBlocked(SIGUSR2));
   }
   // Leaving the scope restores the mask, so SIGUSR1 is free again and SIGTERM is still blocked.
   EXPECT_TRUE(sameMask(start_, currentMask()));
   EXPECT_TRUE(isBlocked(SIGTERM));
}

TEST_F(SignalBlockerTest, SeveralBlocksRestoreTheMaskFromBeforeTheFirst)
{
   {
      SignalBlocker blocker;
      ASSERT_FALSE(blocker.block(SigUsr1));
      ASSERT_FALSE(blocker.block(SigUsr2));
      // Blocking SIGUSR1 a second time still succeeds. The destructor goes back to the mask from
      // before the first block, not one step at a time.
      ASSERT_FALSE(blocker.block(SigUsr1));
      EXPECT_TRUE(isBlocked(SIGUSR1));
      EXPECT_TRUE(isBlocked(SIGUSR2));
   }
   EXPECT_FALSE(isBlocked(SIGUSR1));
   EXPECT_FALSE(isBlocked(SIGUSR2));
   EXPECT_TRUE(sameMask(start_, currentMask()));
}

TEST_F(SignalBlockerTest, NestedBlockersUnwindInOrder)
{
   {
      SignalBlocker outer;
      ASSERT_FALSE(outer.block(SigUsr1));
      {
         SignalBlocker inner;
         // blockAll blocks every blockable signal, SIGUSR2 and SIGINT included.
         ASSERT_FALSE(inner.blockAll());
         EXPECT_TRUE(isBlocked(SIGUSR2));
         EXPECT_TRUE(isBlocked(SIGINT));
      }
      // The inner blocker gives back the mask it found, which holds only the outer block, and the
      // outer one then restores start_.
      EXPECT_TRUE(isBlocked(SIGUSR1));
      EXPECT_FALSE(isBlocked(SIGUSR2));
      EXPECT_FALSE(isBlocked(SIGINT));
   }
   EXPECT_TRUE(sameMask(start_, currentMask()));
}

TEST_F(SignalBlockerTest, BlockAllAfterBlockRestoresTheOriginal)
{
   {
      SignalBlocker blocker;
      ASSERT_FALSE(blocker.block(SigUsr2));
      // A blockAll following a block still restores the mask from before that first block.
      ASSERT_FALSE(blocker.blockAll());
   }
   EXPECT_TRUE(sameMask(start_, currentMask()));
}

TEST_F(SignalBlockerTest, NoSuccessfulBlockChangesNothing)
{
   {
      SignalBlocker unused;
   }
   EXPECT_TRUE(sameMask(start_, currentMask()));

   {
      SignalBlocker blocker;
      // A SignalType value of 10 is refused with EINVAL, so this blocker has nothing to undo.
      EXPECT_EQ(EINVAL, blocker.block(static_cast<SignalType>(10)).code().value());
      // Someone else changes the mask meanwhile; a blocker that never blocked leaves it alone.
      sigset_t extra;
      ::sigemptyset(&extra);
      ::sigaddset(&extra, SIGUSR2);
      ::pthread_sigmask(SIG_BLOCK, &extra, nullptr);
   }
   // SIGUSR2 is still blocked, so the destructor did not reset the mask to start_.
   EXPECT_TRUE(isBlocked(SIGUSR2));
}

// volatile sig_atomic_t so that the write made in the handler is seen by the test.
volatile sig_atomic_t s_delivered = 0;

TEST_F(SignalBlockerTest, HeldSignalArrivesWhenTheBlockerEnds)
{
   struct sigaction action = {}, old;
   // A lambda without captures converts to the plain function pointer that sa_handler takes.
   action.sa_handler = [](int) { s_delivered = 1; };
   ::sigemptyset(&action.sa_mask);
   ::sigaction(SIGUSR1, &action, &old);
   s_delivered = 0;
   {
      SignalBlocker blocker;
      ASSERT_FALSE(blocker.block(SigUsr1));
      ASSERT_FALSE(blocker.block(SigUsr2));
      ::pthread_kill(::pthread_self(), SIGUSR1);
      EXPECT_EQ(0, s_delivered);
   }
   EXPECT_EQ(1, s_delivered);
   ::sigaction(SIGUSR1, &old, nullptr);
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace quarvel
