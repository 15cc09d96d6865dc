/*
 * ProcessLaunch.hpp
 *
 * Operations that replace or detach the running process instead of managing a child from outside:
 * running a program in place of the current process, launching one in a forked child of its own
 * process group, and turning the current process into a background process.
 */

#ifndef CORE_SYSTEM_PROCESS_LAUNCH_HPP
#define CORE_SYSTEM_PROCESS_LAUNCH_HPP

#include <string>
#include <vector>

#include <boost/function.hpp>

#include <core/Error.hpp>
#include <core/system/EnvironmentVariables.hpp>
#include <core/system/ProcessSettings.hpp>
#include <core/system/User.hpp>

namespace quarvel {
namespace core {
namespace system {

// What happens to descriptors 0, 1 and 2 before the program runs.
enum StdStreamBehavior
{
   StdStreamClose = 0,    // closed
   StdStreamDevNull = 1,  // closed, then attached to /dev/null
   StdStreamInherit = 2   // left as inherited (so is any other value)
};

struct ProcessConfig
{
   // Command-line options: each pair is the option text and, when not empty, a value that follows
   // it as a separate argument.
   NameValueList args;
   // Variables applied last to the program's environment.
   NameValueList environment;
   StdStreamBehavior stdStreamBehavior = StdStreamInherit;
   // Applied only when the program runs as another user.
   ProcessLimits limits;
};

// May change the configuration of a program that will run as the given user, before its
// environment and arguments are built. An empty function changes nothing.
typedef boost::function<void(const user::User&, ProcessConfig*)> ProcessConfigFilter;

// Prepares the current process (privileges and limits when runAsUser is not empty, signal mask,
// descriptors, standard streams) and executes the program at path in its place with a fresh
// environment: PATH, MANPATH, LANG (when set), USER, LOGNAME, HOME, SHELL (when set), then the
// configuration's variables. Returns only with an error; a failed exec carries "child-path". Meant
// for a single-threaded process or a freshly forked child, which is expected to end on an error.
Error runProcess(const std::string& path,
                 const std::string& runAsUser,
                 ProcessConfig& config,
                 const ProcessConfigFilter& filter = ProcessConfigFilter());

// Forks a child that moves into a process group of its own and runs the program there through
// runProcess; any failure in the child is logged and ends it with exit status 1. Returns in the
// parent once the fork has succeeded, with the child's id through pPid (which may be null); the
// parent does not wait for the child.
Error launchChildProcess(const std::string& path,
                         const std::string& runAsUser,
                         ProcessConfig config,
                         const ProcessConfigFilter& filter,
                         PidType* pPid);

// Turns the current process into a background process: forks, the calling process exits with
// status 0, and the new process starts a session of its own (so it has no controlling terminal),
// closes every descriptor and attaches /dev/null to 0, 1 and 2 before it returns. Call it before
// the program starts other threads.
Error daemonize();

namespace impl {

// The environment and argument list that runProcess hands to exec for the user (steps that allocate
// and may call the filter, so they run before anything is executed).
void buildProgramLaunch(const std::string& path,
                        const user::User& user,
                        ProcessConfig* pConfig,
                        const ProcessConfigFilter& filter,
                        NameValueList* pEnvironment,
                        std::vector<std::string>* pArgs);

} // namespace impl

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_PROCESS_LAUNCH_HPP
