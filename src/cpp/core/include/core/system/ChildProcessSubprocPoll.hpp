/*
 * ChildProcessSubprocPoll.hpp
 *
 * The timer-driven bookkeeping behind an asynchronous child's reports: whether its output is
 * recent, when to list its subprocesses and when to look up its working directory. The owner calls
 * poll() once per pass; the listing and the lookup read the process file system, so they run only
 * when their interval has passed, not on every pass.
 */

#ifndef CORE_SYSTEM_CHILD_PROCESS_SUBPROC_POLL_HPP
#define CORE_SYSTEM_CHILD_PROCESS_SUBPROC_POLL_HPP

#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

#include <core/FilePath.hpp>
#include <core/system/ProcessSettings.hpp>
#include <core/system/ProcessLookups.hpp>

namespace quarvel {
namespace core {
namespace system {

class ChildProcessSubprocPoll : boost::noncopyable
{
public:
   typedef boost::function<std::vector<SubprocInfo>(PidType)> SubprocLister;
   typedef boost::function<FilePath(PidType)> CwdLookup;
   // The current UTC time with microseconds; tests pass a clock of their own.
   typedef boost::function<boost::posix_time::ptime()> Clock;

   // An empty lister turns the subprocess checks off, an empty lookup the working-directory
   // checks; an empty clock reads the system's UTC clock.
   ChildProcessSubprocPoll(PidType pid,
                           boost::posix_time::time_duration resetRecentDelay,
                           boost::posix_time::time_duration checkSubprocDelay,
                           boost::posix_time::time_duration checkCwdDelay,
                           const SubprocLister& subprocLister,
                           const std::vector<std::string>& subprocWhitelist,
                           const CwdLookup& cwdLookup,
                           const Clock& clock = Clock());
   virtual ~ChildProcessSubprocPoll();

   // One pass, told whether output was delivered in it. True when a subprocess or
   // working-directory check ran in this pass, so that the owner reports the answers.
   bool poll(bool hadOutput);

   // Every later poll returns false at once.
   void stop();

   bool hasNonWhitelistSubprocess() const { return hasNonWhitelistSubprocess_; }
   bool hasWhitelistSubprocess() const { return hasWhitelistSubprocess_; }
   bool hasRecentOutput() const { return hasRecentOutput_; }
   FilePath getCwd() const { return cwd_; }

private:
   bool checkSubprocesses(const boost::posix_time::ptime& now);
   bool checkCwd(const boost::posix_time::ptime& now);

   PidType pid_;
   boost::posix_time::ptime checkSubprocAfter_;
   boost::posix_time::ptime resetRecentAfter_;
   boost::posix_time::ptime checkCwdAfter_;
   bool hasNonWhitelistSubprocess_;
   bool hasWhitelistSubprocess_;
   bool hasRecentOutput_;
   FilePath cwd_;
   bool idle_;
   bool stopped_;
   boost::posix_time::time_duration resetRecentDelay_;
   boost::posix_time::time_duration checkSubprocDelay_;
   boost::posix_time::time_duration checkCwdDelay_;
   SubprocLister subprocLister_;
   std::vector<std::string> subprocWhitelist_;
   CwdLookup cwdLookup_;
   Clock clock_;
};

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_CHILD_PROCESS_SUBPROC_POLL_HPP
