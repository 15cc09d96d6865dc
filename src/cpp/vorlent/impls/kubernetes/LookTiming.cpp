/*
 * LookTiming.cpp
 */

#include <vorlent/impls/kubernetes/LookTiming.hpp>

#include <algorithm>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

constexpr std::chrono::seconds LookTiming::First;
constexpr std::chrono::seconds LookTiming::Most;
constexpr std::chrono::seconds LookTiming::Soonest;
constexpr std::chrono::milliseconds LookTiming::Burst;

LookTiming::LookTiming(std::uint32_t seed)
   : clock_(&std::chrono::steady_clock::now),
     first_(First),
     most_(Most),
     soonest_(Soonest),
     period_(First),
     random_(seed == 0 ? 1 : seed)
{
   newSpread();
   since_ = logStart_ = now();
}

void LookTiming::setClock(const Clock& clock)
{
   clock_ = clock ? clock : Clock(&std::chrono::steady_clock::now);
   since_ = logStart_ = now();
}

void LookTiming::setWaits(Duration first, Duration most, Duration soonest)
{
   first_ = period_ = first;
   most_ = most;
   soonest_ = soonest;
}

LookTiming::TimePoint LookTiming::now() const
{
   return clock_();
}

void LookTiming::readStarted(bool newLog)
{
   since_ = now();
   pieceSinceLook_ = false;
   outputSinceLook_ = false;
   lookAgain_ = false;
   if (newLog)
   {
      period_ = first_;
      backOff_ = Duration(0);
      gapCount_ = gapNext_ = 0;
      burstRun_ = 0;
      havePiece_ = false;
      logStart_ = since_;
   }
}

void LookTiming::piece(bool output)
{
   const TimePoint at = now();
   if (havePiece_)
   {
      // (a gap as long as the first period is a quiet stretch: the read's pace is learnt anew)
      const Duration gap = at - std::max(lastPiece_, since_);
      if (gap >= first_)
      {
         gapCount_ = gapNext_ = 0;
         burstRun_ = 0;
      }
      else if (gap < Burst)
      {
         // (the same burst)
         ++burstRun_;
      }
      else
      {
         burstRun_ = 0;
         gaps_[gapNext_] = gap;
         gapNext_ = (gapNext_ + 1) % gaps_.size();
         gapCount_ = std::min(gapCount_ + 1, gaps_.size());
      }
   }
   lastPiece_ = at;
   havePiece_ = true;
   pieceSinceLook_ = true;
   lookAgain_ = false;
   if (output)
   {
      outputSinceLook_ = true;
      period_ = first_;
      backOff_ = Duration(0);
   }
}

void LookTiming::looking()
{
   lastWait_ = wait();
   soonerLook_ = pieceSinceLook_ && gapCount_ >= 3 && backOff_ == Duration(0) && lastWait_ < period_;
   lookAgain_ = false;
   since_ = now();
   pieceSinceLook_ = false;
   outputSinceLook_ = false;
}

void LookTiming::foundNothing()
{
   // The sooner look at a read that was bringing pieces often is made once more after the same
   // wait: a job that pauses may have its log rotated just after that look, before its next lines.
   lookAgain_ = soonerLook_ && !outputSinceLook_;
   soonerLook_ = false;
   if (!outputSinceLook_ && !lookAgain_)
      period_ = std::min(period_ * 2, most_);
   backOff_ = Duration(0);
   since_ = now();
   newSpread();
}

void LookTiming::foundUnread()
{
   soonerLook_ = false;
   backOff_ = Duration(0);
   since_ = now();
}

void LookTiming::failed(std::chrono::milliseconds retryAfter)
{
   soonerLook_ = false;
   if (!outputSinceLook_)
      backOff_ = std::min(std::max(lastWait_ * 2, soonest_), most_);
   const TimePoint at = now();
   notBefore_ = std::max(notBefore_, at + retryAfter);
   since_ = at;
   newSpread();
}

LookTiming::Duration LookTiming::wait() const
{
   if (backOff_ > Duration(0))
      return backOff_;
   if (lookAgain_)
      return std::min(lastWait_, period_);
   if (pieceSinceLook_ && gapCount_ >= 3)
   {
      // A read that was bringing pieces often and went silent.
      std::array<Duration, 5> sorted = gaps_;
      std::sort(sorted.begin(), sorted.begin() + gapCount_);
      const Duration recent = sorted[gapCount_ / 2];
      return std::min(std::max(recent * static_cast<int>(GapTimes), soonest_), period_);
   }
   // A read whose pace is not known yet: in its first period, or bringing bursts too close to part.
   if (pieceSinceLook_ && (lastPiece_ - logStart_ < first_ || burstRun_ >= 3))
      return std::min(soonest_, period_);
   return period_;
}

LookTiming::TimePoint LookTiming::due() const
{
   TimePoint anchor = since_;
   if (havePiece_)
      anchor = std::max(anchor, lastPiece_);
   return std::max(anchor + spread(wait()), notBefore_);
}

LookTiming::Duration LookTiming::spread(Duration wait) const
{
   return wait + wait / 4 * static_cast<int>(spread_) / 1000;
}

void LookTiming::newSpread()
{
   spread_ = static_cast<unsigned>(random_() % 1000);
}

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
