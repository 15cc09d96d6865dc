/*
 * LookTiming.hpp
 *
 * When an output stream looks at its log's end next while its followed read is quiet (see
 * KubernetesOutputStream): the time alone, on a clock that can be replaced; the stream arms its
 * timer and makes the look.
 *
 *  - A read that has brought nothing for a period is looked at. The period is First at first,
 *    and is First again as soon as output comes, counted from the last piece; each look of the
 *    period that finds nothing the read has not brought doubles it, up to Most.
 *  - A read that was bringing output on a rhythm is looked at when its rhythm has been broken: its
 *    recent gap between bursts (the lower median of the last few; pieces less than Burst, or an
 *    eighth of that gap, apart are one burst, so that a job writing two lines at once every few
 *    seconds is not taken for a chatty one) and Soonest more, or GapTimes the gap where that is
 *    less, at least Soonest, at most the period; one gap tells the rhythm. Where a burst stopped short of the pieces that the recent bursts brought (the log
 *    rotated inside a burst), or where the read's rhythm is not known yet but it brought pieces in
 *    its first period (a new pod's log rotated in its first seconds) or in a run of bursts too
 *    close to part, the look comes after Soonest. This first look of a silence counts from the
 *    last piece, so that a line written into a new file while the read stays on the renamed one
 *    is shown at most about a quarter of the gap, Soonest and the time the stream gives the read to
 *    bring it (see KubernetesOutputStream) after it was written, whatever the rotation's moment in
 *    the writer's rhythm.
 *  - A look made sooner than the period that finds nothing grows no period. It is made once more
 *    after the same wait (a job that pauses may have its log rotated just after the first), and
 *    then the period counts. Where the read's pace is not known and it brought fewer than Run
 *    pieces (a job that wrote a line and went quiet), the look comes after half as long again as
 *    Soonest and is the period's instead: made once, it doubles the period where it finds nothing,
 *    so that a quiet job costs no more looks than the period makes, and a writer of a line every
 *    1.5 s or more often tells its rhythm before it (a log rotated before that writer's second
 *    line is found by it). A writer slower than the period (a line every 8 s) is looked at once
 *    more where its next line is due by its rhythm (its gap and Soonest after its last output),
 *    where that comes before the period's next look, in place of that look: a job is looked at
 *    between two lines no more often than the period makes it. Looks at a read that was bringing pieces are
 *    urgent: they go ahead of the looks at quiet reads in the pace that all streams share (see
 *    LookPace).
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
   static constexpr unsigned Run = 3;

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
   bool urgent() const { return pieceSinceLook_ || lookAgain_ || rhythmLook(); }

   // For tests: the current period.
   Duration period() const { return period_; }

private:
   // The next look's anchor (the read's start, the last look or the last piece) and the wait after
   // it (not spread); whether it is the look of the period.
   void next(TimePoint* anchor, Duration* wait, bool* ofPeriod) const;
   // The read's recent gap between bursts (false where none is known).
   bool rhythm(Duration* gap) const;
   // The last burst stopped short of the pieces that the recent bursts brought.
   bool burstCutShort() const;
   // The look due is the one where the read's next piece is due by its rhythm (see above).
   bool rhythmLook() const;
   Duration spread(Duration wait) const;
   void newSpread();

   Clock clock_;
   Duration first_;
   Duration most_;
   Duration soonest_;
   Duration period_;
   // the wait after which a failed look is made again (zero while none failed)
   Duration backOff_{0};
   // the wait that led to the last look, and whether it was the period's
   Duration lastWait_{0};
   bool lastOfPeriod_ = false;
   TimePoint notBefore_;
   // the read's start, the last look's end, the last piece; the read's start
   TimePoint since_;
   TimePoint readSince_;
   TimePoint lastPiece_;
   bool havePiece_ = false;
   // the last piece that brought output
   TimePoint lastOutput_;
   bool haveOutput_ = false;
   // a piece came since the last look or the read's start; one that brought output came since the
   // last look was made
   bool pieceSinceLook_ = false;
   bool outputSinceLook_ = false;
   // the last look was the first of a silence, made sooner than the period, at a read of a known
   // rhythm or after a burst cut short; it found nothing, and is made once more after the same wait
   bool soonerLook_ = false;
   bool lookAgain_ = false;
   // the last gaps between bursts, how many gaps within a burst came in a row, the pieces of the
   // last burst and of the bursts before it, and when the new log's read began
   std::array<Duration, 5> gaps_{};
   std::size_t gapCount_ = 0;
   std::size_t gapNext_ = 0;
   unsigned burstRun_ = 0;
   unsigned burstPieces_ = 0;
   std::array<unsigned, 3> burstSizes_{};
   std::size_t burstCount_ = 0;
   std::size_t burstNext_ = 0;
   TimePoint logStart_;
   std::minstd_rand random_;
   unsigned spread_ = 0;
};

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
