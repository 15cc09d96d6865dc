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
constexpr unsigned LookTiming::Run;

LookTiming::LookTiming(std::uint32_t seed)
   : clock_(&std::chrono::steady_clock::now),
     first_(First),
     most_(Most),
     soonest_(Soonest),
     period_(First),
     random_(seed == 0 ? 1 : seed)
{
   newSpread();
   since_ = readSince_ = logStart_ = now();
}

void LookTiming::setClock(const Clock& clock)
{
   clock_ = clock ? clock : Clock(&std::chrono::steady_clock::now);
   since_ = readSince_ = logStart_ = now();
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
   since_ = readSince_ = now();
   pieceSinceLook_ = false;
   outputSinceLook_ = false;
   lookAgain_ = false;
   soonerLook_ = false;
   if (newLog)
   {
      period_ = first_;
      backOff_ = Duration(0);
      gapCount_ = gapNext_ = 0;
      burstRun_ = 0;
      burstPieces_ = 0;
      burstCount_ = burstNext_ = 0;
      havePiece_ = haveOutput_ = false;
      logStart_ = since_;
   }
}

void LookTiming::piece(bool output)
{
   const TimePoint at = now();
   // (the rhythm is the output's: the first piece of a read tells no gap, a resumed read bringing
   // what the log holds at once, and text skipped as handed on tells none either)
   if (output && haveOutput_ && lastOutput_ >= readSince_)
   {
      const Duration gap = at - lastOutput_;
      // (a burst's pieces are less than Burst apart, or less than an eighth of the read's rhythm:
      // a job's lines written together come apart as the node and the network schedule them)
      Duration within = Burst;
      Duration rhythmGap;
      if (rhythm(&rhythmGap))
         within = std::max(within, rhythmGap / 8);
      if (gap >= most_)
      {
         // (a quiet stretch: the read's rhythm is learnt anew)
         gapCount_ = gapNext_ = 0;
         burstCount_ = burstNext_ = 0;
         burstRun_ = 0;
         burstPieces_ = 1;
      }
      else if (gap < within)
      {
         // (the same burst)
         ++burstRun_;
         ++burstPieces_;
      }
      else
      {
         burstRun_ = 0;
         gaps_[gapNext_] = gap;
         gapNext_ = (gapNext_ + 1) % gaps_.size();
         gapCount_ = std::min(gapCount_ + 1, gaps_.size());
         burstSizes_[burstNext_] = burstPieces_;
         burstNext_ = (burstNext_ + 1) % burstSizes_.size();
         burstCount_ = std::min(burstCount_ + 1, burstSizes_.size());
         burstPieces_ = 1;
      }
   }
   else if (output)
   {
      burstRun_ = 0;
      burstPieces_ = 1;
   }
   if (output)
   {
      lastOutput_ = at;
      haveOutput_ = true;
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
   TimePoint anchor;
   bool ofPeriod = false;
   next(&anchor, &lastWait_, &ofPeriod);
   soonerLook_ = pieceSinceLook_ && !ofPeriod;
   lastOfPeriod_ = ofPeriod;
   lookAgain_ = false;
   since_ = now();
   pieceSinceLook_ = false;
   outputSinceLook_ = false;
}

void LookTiming::foundNothing()
{
   // A look made sooner than the period grows no period. The first one of a silence is made once
   // more after the same wait: a job that pauses may have its log rotated just after that look,
   // before its next lines.
   lookAgain_ = soonerLook_ && !outputSinceLook_;
   soonerLook_ = false;
   // (a look of the period doubles it, the first one after output too: a writer slower than the
   // period is looked at where its next line is due by its rhythm, in place of a look of the period)
   if (!outputSinceLook_ && lastOfPeriod_)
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

bool LookTiming::rhythm(Duration* gap) const
{
   if (gapCount_ == 0)
      return false;
   std::array<Duration, 5> sorted = gaps_;
   const std::size_t count = std::min(gapCount_, sorted.size());
   std::sort(sorted.begin(), sorted.begin() + count);
   *gap = sorted[(count - 1) / 2];
   return true;
}

bool LookTiming::burstCutShort() const
{
   // (the lower median of the last three bursts: one that the network split tells nothing)
   if (burstCount_ == 0)
      return false;
   std::array<unsigned, 3> sorted = burstSizes_;
   const std::size_t count = std::min(burstCount_, sorted.size());
   std::sort(sorted.begin(), sorted.begin() + count);
   return burstPieces_ < sorted[(count - 1) / 2];
}

bool LookTiming::rhythmLook() const
{
   Duration gap;
   if (pieceSinceLook_ || lookAgain_ || backOff_ > Duration(0) || !haveOutput_ || !rhythm(&gap))
      return false;
   const TimePoint due = lastOutput_ + gap + soonest_;
   return due > since_ && due < since_ + period_;
}

void LookTiming::next(TimePoint* anchor, Duration* wait, bool* ofPeriod) const
{
   *anchor = havePiece_ ? std::max(since_, lastPiece_) : since_;
   *ofPeriod = false;
   Duration gap;
   if (backOff_ > Duration(0))
   {
      // (a look that succeeds after failures is the period's)
      *wait = backOff_;
      *ofPeriod = true;
   }
   else if (lookAgain_)
   {
      *wait = std::min(lastWait_, period_);
   }
   else if (pieceSinceLook_)
   {
      // The first look of a silence, from the last piece.
      bool paceKnown = true;
      if (burstCutShort())
         *wait = std::min(soonest_, period_);
      else if (rhythm(&gap))
         *wait = std::min(std::max(std::min(gap + soonest_, gap * static_cast<int>(GapTimes)), soonest_), period_);
      else if (lastPiece_ - logStart_ < first_ || burstRun_ >= 3)
      {
         paceKnown = burstPieces_ >= Run;
         *wait = std::min(paceKnown ? soonest_ : soonest_ * 3 / 2, period_);
      }
      else
         *wait = period_;
      // (a read whose pace is not known that brought fewer than Run pieces, a job that wrote a line
      // and went quiet, has this look in place of the period's: it is made once, and the period
      // grows where it finds nothing, so that such a job costs no more looks than the period makes;
      // it comes after half as long again as Soonest, so that a writer of a line every 1.5 s or
      // more often has brought its next line, and told its rhythm, before this one look is spent,
      // while a line written into a new file before it is still shown within about 3 s)
      *ofPeriod = *wait >= period_ || !paceKnown;
   }
   else if (rhythmLook())
   {
      // The read's next piece was due by its rhythm before the period's next look.
      rhythm(&gap);
      *anchor = lastOutput_;
      *wait = gap + soonest_;
   }
   else
   {
      *wait = period_;
      *ofPeriod = true;
   }
}

LookTiming::TimePoint LookTiming::due() const
{
   TimePoint anchor;
   Duration wait;
   bool ofPeriod = false;
   next(&anchor, &wait, &ofPeriod);
   return std::max(anchor + spread(wait), notBefore_);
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
