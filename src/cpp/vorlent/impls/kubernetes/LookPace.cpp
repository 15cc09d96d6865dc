/*
 * LookPace.cpp
 */

#include <vorlent/impls/kubernetes/LookPace.hpp>

#include <algorithm>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

// Holds a look's turn; the queues keep only weak pointers to it, so dropping every Ticket copy
// gives the place up.
class LookPace::Waiter
{
public:
   explicit Waiter(const Turn& turn) : turn(turn) {}
   const Turn turn;
};

namespace {

std::chrono::steady_clock::duration intervalOf(double perSecond)
{
   // perSecond is clamped to at least 1e-3, so zero or a negative rate gives a 1000 s interval
   // rather than a division by zero; 20 a second gives 50 ms.
   return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / std::max(perSecond, 1e-3)));
}

} // anonymous namespace

constexpr double LookPace::PerSecond;
constexpr unsigned LookPace::UrgentRun;

LookPace::LookPace(boost::asio::io_context& ioContext, double perSecond)
   : timer_(ioContext),
     clock_(&std::chrono::steady_clock::now),
     interval_(intervalOf(perSecond)),
     next_(std::chrono::steady_clock::time_point::min())
{
}

void LookPace::setClock(const Clock& clock)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   clock_ = clock ? clock : Clock(&std::chrono::steady_clock::now);
   // Clears next_ so that a deadline read on the old clock does not hold back the first look on
   // the new one.
   next_ = std::chrono::steady_clock::time_point::min();
}

void LookPace::setPerSecond(double perSecond)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   interval_ = intervalOf(perSecond);
}

std::size_t LookPace::waiting() const
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   return urgent_.size() + queue_.size();
}

LookPace::Ticket LookPace::wait(const Turn& turn, bool urgent)
{
   Ticket ticket = boost::make_shared<Waiter>(turn);
   boost::lock_guard<boost::mutex> lock(mutex_);
   (urgent ? urgent_ : queue_).push_back(ticket);
   if (!armed_)
      armTimer(clock_());
   return ticket;
}

void LookPace::armTimer(std::chrono::steady_clock::time_point now)
{
   // (the mutex held)
   armed_ = true;
   // A weak pointer lets the pace be destroyed with a wait still pending; shared_from_this needs
   // the pace to be owned by a boost::shared_ptr.
   boost::weak_ptr<LookPace> weakThis = shared_from_this();
   // Zero once next_ has passed, so a due turn runs on the next pass of the event loop.
   timer_.expires_after(std::max(next_, now) - now);
   timer_.async_wait([weakThis](const boost::system::error_code& ec) {
      if (boost::shared_ptr<LookPace> pace = weakThis.lock())
         pace->onTimer(ec);
   });
}

void LookPace::onTimer(const boost::system::error_code& ec)
{
   if (ec == boost::asio::error::operation_aborted)
      return;
   runDue();
}

void LookPace::runDue()
{
   boost::unique_lock<boost::mutex> lock(mutex_);
   // Keeps a second caller (the timer on another pool thread, or a test) from handing out turns at
   // the same time.
   if (granting_)
      return;
   granting_ = true;
   armed_ = true;
   for (;;)
   {
      const std::chrono::steady_clock::time_point now = clock_();
      // (looks given up take no turn)
      while (!urgent_.empty() && urgent_.front().expired())
         urgent_.pop_front();
      while (!queue_.empty() && queue_.front().expired())
         queue_.pop_front();
      // (urgent looks that fill the pace still leave every UrgentRun+1-th turn to a quiet read's)
      const bool quietTurn = urgent_.empty() || (urgentRun_ >= UrgentRun && !queue_.empty());
      std::deque<boost::weak_ptr<Waiter>>& queue = quietTurn ? queue_ : urgent_;
      if (queue.empty())
      {
         armed_ = false;
         break;
      }
      if (now < next_)
      {
         armTimer(now);
         break;
      }
      Ticket ticket = queue.front().lock();
      queue.pop_front();
      if (!ticket)
         continue;
      // The lock is released around the turn so that it can call wait() without deadlocking.
      lock.unlock();
      const bool looked = ticket->turn();
      ticket.reset();
      lock.lock();
      if (looked)
      {
         // Counted from the time read before the turn; a turn that made no look leaves next_ as it
         // was, so the next waiter is tried at once.
         next_ = now + interval_;
         urgentRun_ = quietTurn ? 0 : urgentRun_ + 1;
      }
   }
   granting_ = false;
}

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
