/*
 * ChildProcessSubprocPoll.cpp
 */

#include <core/system/ChildProcessSubprocPoll.hpp>

#include <algorithm>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace quarvel {
namespace core {
namespace system {

using boost::posix_time::ptime;
using boost::posix_time::time_duration;

// Starts by assuming recent output and a non-whitelisted subprocess, with no check deadlines set,
// so the process counts as busy until the first subprocess check lists what is actually running.
ChildProcessSubprocPoll::ChildProcessSubprocPoll(PidType pid,
                                                 time_duration resetRecentDelay,
                                                 time_duration checkSubprocDelay,
                                                 time_duration checkCwdDelay,
                                                 const SubprocLister& subprocLister,
                                                 const std::vector<std::string>& subprocWhitelist,
                                                 const CwdLookup& cwdLookup,
                                                 const Clock& clock)
   : pid_(pid),
     hasNonWhitelistSubprocess_(true),
     hasWhitelistSubprocess_(false),
     hasRecentOutput_(true),
     idle_(false),
     stopped_(false),
     resetRecentDelay_(resetRecentDelay),
     checkSubprocDelay_(checkSubprocDelay),
     checkCwdDelay_(checkCwdDelay),
     subprocLister_(subprocLister),
     subprocWhitelist_(subprocWhitelist),
     cwdLookup_(cwdLookup),
     clock_(clock)
{
   // An empty clock falls back to the UTC microsecond clock; every deadline below is measured
   // against whatever clock_ returns.
   if (!clock_)
      clock_ = [] { return boost::posix_time::microsec_clock::universal_time(); };
}

ChildProcessSubprocPoll::~ChildProcessSubprocPoll()
{
}

// Returns true when a subprocess or working-directory check actually ran on this pass; after
// stop() it does nothing and returns false.
bool ChildProcessSubprocPoll::poll(bool hadOutput)
{
   if (stopped_)
      return false;

   ptime now = clock_();

   if (hadOutput)
   {
      hasRecentOutput_ = true;
      // Clearing the deadline makes the next block start a fresh quiet window measured from now.
      resetRecentAfter_ = ptime();
   }

   // For example, with a one-second delay, output at t=0 sets the deadline to t=1; the first poll
   // after t=1 without output clears hasRecentOutput_.
   if (resetRecentAfter_.is_not_a_date_time())
   {
      resetRecentAfter_ = now + resetRecentDelay_;
   }
   else if (resetRecentAfter_ < now)
   {
      hasRecentOutput_ = false;
      // Re-armed so the next quiet window is timed from this pass.
      resetRecentAfter_ = now + resetRecentDelay_;
   }

   // Both checks run on every pass; either one reporting is enough.
   bool subprocChecked = checkSubprocesses(now);
   // checkCwd runs even when the subprocess check already reported, so both timers advance on each
   // pass.
   bool cwdChecked = checkCwd(now);
   return subprocChecked || cwdChecked;
}

void ChildProcessSubprocPoll::stop()
{
   stopped_ = true;
}

bool ChildProcessSubprocPoll::checkSubprocesses(const ptime& now)
{
   if (!subprocLister_)
      return false;

   // Output has gone quiet: check less often until it comes back.
   if (!hasRecentOutput_ && !idle_)
   {
      // With a 200 ms delay the next check waits at least 800 ms; idle_ makes this happen once per
      // quiet spell, until a completed check clears it.
      checkSubprocAfter_ = now + checkSubprocDelay_ * 4;
      idle_ = true;
      return false;
   }

   // The first call only arms the timer; no listing happens yet.
   if (checkSubprocAfter_.is_not_a_date_time())
   {
      checkSubprocAfter_ = now + checkSubprocDelay_;
      return false;
   }

   if (checkSubprocAfter_ < now)
   {
      // Both flags are cleared before listing, so an empty list leaves both false.
      hasNonWhitelistSubprocess_ = false;
      hasWhitelistSubprocess_ = false;
      for (const SubprocInfo& subproc : subprocLister_(pid_))
      {
         // The executable must equal a whitelist entry exactly.
         bool whitelisted = std::find(subprocWhitelist_.begin(), subprocWhitelist_.end(), subproc.exe) !=
                            subprocWhitelist_.end();
         if (whitelisted)
            hasWhitelistSubprocess_ = true;
         else
            hasNonWhitelistSubprocess_ = true;
      }
      checkSubprocAfter_ = now + checkSubprocDelay_;
      idle_ = false;
      return true;
   }

   return false;
}

bool ChildProcessSubprocPoll::checkCwd(const ptime& now)
{
   if (!cwdLookup_)
      return false;

   if (checkCwdAfter_.is_not_a_date_time())
   {
      checkCwdAfter_ = now + checkCwdDelay_;
      return false;
   }

   if (checkCwdAfter_ < now)
   {
      // cwd_ takes whatever the lookup returns, replacing the previous value.
      cwd_ = cwdLookup_(pid_);
      checkCwdAfter_ = now + checkCwdDelay_;
      return true;
   }

   return false;
}

} // namespace system
} // namespace core
} // namespace quarvel
