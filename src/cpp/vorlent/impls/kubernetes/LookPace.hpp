/*
 * LookPace.hpp
 *
 * The pace of the looks at logs' ends that all output streams of the process share (see
 * KubernetesOutputStream): a look is made only in its turn, and turns come at most PerSecond a
 * second in all, however many jobs are quiet at once and however they started or write. A look
 * whose turn has not come waits on a timer of the event loop, in the order in which the looks
 * asked, except that an urgent look (at a read that was bringing output and went silent: its job
 * writes, and a line of it may wait on a rotated file) goes ahead of the looks at quiet reads
 * (but where urgent looks fill the pace, one turn in UrgentRun + 1 is a quiet read's, so that a
 * read left on a renamed file while its job was quiet is still looked at); a look alone, after a
 * quiet while, has its turn at once.
 */

#ifndef VORLENT_IMPLS_KUBERNETES_LOOK_PACE_HPP
#define VORLENT_IMPLS_KUBERNETES_LOOK_PACE_HPP

#include <chrono>
#include <deque>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

class LookPace : public boost::enable_shared_from_this<LookPace>
{
public:
   // Looks a second of all streams together.
   static constexpr double PerSecond = 20;
   // Urgent looks made in a row at most while a look at a quiet read waits.
   static constexpr unsigned UrgentRun = 4;

   // Called in the look's turn, on the event loop (or in runDue()), with no lock of the pace held;
   // returns whether it made the look. A turn that made none (the stream found its read no longer
   // quiet) takes no slot: the next look waiting has it.
   typedef boost::function<bool()> Turn;
   typedef boost::function<std::chrono::steady_clock::time_point()> Clock;

   class Waiter;
   // The place of a look waiting for its turn; dropping the last copy gives the place up.
   typedef boost::shared_ptr<Waiter> Ticket;

   LookPace(boost::asio::io_context& ioContext, double perSecond = PerSecond);

   // Queues the look; the turn comes at once where the pace allows it, else in its order (an
   // urgent one before any look that is not).
   Ticket wait(const Turn& turn, bool urgent = false);

   // For tests and benchmarks: replaces the clock (an empty function restores the default) and
   // the pace.
   void setClock(const Clock& clock);
   void setPerSecond(double perSecond);

   // Runs the turns that have come by the clock; the timer calls it, and tests whose clock is
   // their own.
   void runDue();

   // How many looks wait for their turn (places given up included until their turn).
   std::size_t waiting() const;

private:
   void armTimer(std::chrono::steady_clock::time_point now);
   void onTimer(const boost::system::error_code& ec);

   boost::asio::steady_timer timer_;
   mutable boost::mutex mutex_;
   Clock clock_;
   std::chrono::steady_clock::duration interval_;
   // When the next turn may come.
   std::chrono::steady_clock::time_point next_;
   // the urgent looks, and the others
   std::deque<boost::weak_ptr<Waiter>> urgent_;
   std::deque<boost::weak_ptr<Waiter>> queue_;
   // urgent looks made in a row since the last look at a quiet read
   unsigned urgentRun_ = 0;
   // The timer is armed, or runDue() is handing out turns and will look at the queue again.
   bool armed_ = false;
   bool granting_ = false;
};

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
