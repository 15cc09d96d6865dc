/*
 * LookTiming.hpp
 *
 * When an output stream looks at its log's end next while its followed read is quiet (see
 * KubernetesOutputStream): the time alone, on a clock that can be replaced; the stream arms its
 * timer and makes the look.
 *
 *  - A read that has brought nothing for a period is looked at. The period is First at first,
 *    doubles each time a look finds nothing the read has not brought, up to Most, and is First again
 *    as soon as output comes, counted from the last piece.
 *  - A read that was bringing pieces often and went silent is looked at sooner: after GapTimes its
 *    recent gap between bursts (the median of the last few; pieces less than Burst apart are one
 *    burst, so that a job writing two lines at once every few seconds is not taken for a chatty
 *    one), at least Soonest, at most the period. A read whose pace is not known yet is looked at
 *    after Soonest where it brought pieces in its first period (a new pod's log rotated in its
 *    first seconds) or pieces in a run of bursts too close to part. That look is made once a
 *    silence, and where the read's pace was known and it found nothing, once more after the same
 *    wait (a job that pauses may have its log rotated just after the first); after that, the period
 *    counts. Such a look is urgent: it goes ahead of the looks at quiet reads in the pace that all
 *    streams share (see LookPace).
 *  - A look that fails (the log's path between the kubelet's rename and the runtime's reopen, a
 *    refusal of the API server) is made again after twice the wait that led to it, up to Most, and
 *    not before the Retry-After that came with it.
 *  - Each wait is up to a quarter longer at random, so that the looks of jobs started together
 *    spread out.
 *
 * Not thread-safe: the stream calls it under its mutex.
 */

#ifndef VORLENT_IMPLS_KUBERNETES_LOOK_TIMING_HPP
#define VORLENT_IMPLS_KUBERNETES_LOOK_TIMING_HPP

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>

#include <boost/function.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

class LookTiming
{
public:
   typedef std::chrono::steady_clock::time_point TimePoint;
   typedef std::chrono::steady_clock::duration Duration;
   typedef boost::function<TimePoint()> Clock;

   static constexpr std::chrono::seconds First{5};
   static constexpr std::chrono::seconds Most{60};
   static constexpr std::chrono::seconds Soonest{1};
   static constexpr unsigned GapTimes = 4;
   static constexpr std::chrono::milliseconds Burst{50};

   explicit LookTiming(std::uint32_t seed = 1);

   // For tests: the clock (an empty function: the steady clock's) and the waits (First, Most,
   // Soonest).
   void setClock(const Clock& clock);
   void setWaits(Duration first, Duration most, Duration soonest);

   TimePoint now() const;

   // A read of the log begins (a new pod's, or one resumed): quiet counts from now. `newLog`: the
   // log of another pod, whose pace is not known yet.
   void readStarted(bool newLog);

   // The read brought a piece (`output`: text that was handed on). Output makes the period the
   // first again and ends a back-off.
   void piece(bool output);

   // A look is made now.
   void looking();
   // What the look found: nothing that the read has not brought (the period grows), or entries
   // that it has not (the read is given the time to bring them; the period stays).
   void foundNothing();
   void foundUnread();
   // The look failed or brought no answer; `retryAfter`: the delay that a refusal asked for.
   // (Output that came while the look was made keeps the period the first, and ends the back-off.)
   void failed(std::chrono::milliseconds retryAfter = std::chrono::milliseconds(0));

   // When the next look is due.
   TimePoint due() const;
   // Whether the next look is one at a read that was bringing pieces (see above).
   bool urgent() const { return pieceSinceLook_ || lookAgain_; }

   // For tests: the current period.
   Duration period() const { return period_; }

private:
   // The wait before the look, counted from the read's start, the last look or the last piece
   // (not spread).
   Duration wait() const;
   Duration spread(Duration wait) const;
   void newSpread();

   Clock clock_;
   Duration first_;
   Duration most_;
   Duration soonest_;
   Duration period_;
   // the wait after which a failed look is made again (zero while none failed)
   Duration backOff_{0};
   // the wait that led to the last look
   Duration lastWait_{0};
   TimePoint notBefore_;
   // the read's start, the last look's end, the last piece
   TimePoint since_;
   TimePoint lastPiece_;
   bool havePiece_ = false;
   // a piece came since the last look or the read's start; one that brought output came since the
   // last look was made
   bool pieceSinceLook_ = false;
   bool outputSinceLook_ = false;
   // the last look was the sooner one at a read that was bringing pieces often; it found nothing,
   // and is made once more after the same wait
   bool soonerLook_ = false;
   bool lookAgain_ = false;
   // the last gaps between bursts, how many gaps within a burst came in a row, and when the new
   // log's read began
   std::array<Duration, 5> gaps_{};
   std::size_t gapCount_ = 0;
   std::size_t gapNext_ = 0;
   unsigned burstRun_ = 0;
   TimePoint logStart_;
   std::minstd_rand random_;
   unsigned spread_ = 0;
};

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
