/*
 * PosixProcessLaunch.cpp
 */

#include <core/system/ProcessLaunch.hpp>

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <boost/format.hpp>

#include <core/Log.hpp>
#include <core/system/FileDescriptors.hpp>
#include <core/system/Privileges.hpp>
#include <core/system/ProcessArgs.hpp>

namespace quarvel {
namespace core {
namespace system {

namespace impl {

// Fills the child's environment and argument list, swapping them into the outputs only at the end.
// PATH, MANPATH, LANG and SHELL are copied when nonempty; USER, LOGNAME and HOME come from user.
// The filter may then edit pConfig before its variables are set. Args start with path, then each
// option name followed by its value when nonempty. For example, ("-p","80"),("-v","") gives path
// -p 80 -v.
void buildProgramLaunch(const std::string& path,
                        const user::User& user,
                        ProcessConfig* pConfig,
                        const ProcessConfigFilter& filter,
                        NameValueList* pEnvironment,
                        std::vector<std::string>* pArgs)
{
   // A fresh environment: a few variables of this process, then the user's identity.
   NameValueList environment;
   for (const char* name : { "PATH", "MANPATH", "LANG" })
   {
      std::string value = core::system::getenv(name);
      if (!value.empty())
         core::system::setenv(&environment, name, value);
   }
   core::system::setenv(&environment, "USER", user.username);
   core::system::setenv(&environment, "LOGNAME", user.username);
   core::system::setenv(&environment, "HOME", user.homeDirectory);
   std::string shell = core::system::getenv("SHELL");
   if (!shell.empty())
      core::system::setenv(&environment, "SHELL", shell);

   if (filter)
      filter(user, pConfig);

   for (const NameValuePair& variable : pConfig->environment)
      core::system::setenv(&environment, variable.first, variable.second);

   std::vector<std::string> args;
   args.push_back(path);
   for (const NameValuePair& option : pConfig->args)
   {
      args.push_back(option.first);
      if (!option.second.empty())
         args.push_back(option.second);
   }

   pEnvironment->swap(environment);
   pArgs->swap(args);
}

} // namespace impl

// Ends in execve, which returns only on failure, so any return is an error. With runAsUser set,
// privileges are first regained so the limits can be applied while privileged, then dropped for
// good. Next the signal mask is cleared, descriptors 3 and up are closed, the standard streams are
// handled per config, and the program is executed.
Error runProcess(const std::string& path,
                 const std::string& runAsUser,
                 ProcessConfig& config,
                 const ProcessConfigFilter& filter)
{
   if (!runAsUser.empty())
   {
      Error error = restorePriv();
      if (error)
         return error;
      setProcessLimits(config.limits);
      error = permanentlyDropPriv(runAsUser);
      if (error)
         return error;
   }

   Error error = clearSignalMask();
   if (error)
      return error;

   user::User user;
   // Read after the permanent drop, so the environment gets runAsUser's identity when one is
   // given.
   error = user::currentUser(&user);
   if (error)
      return error;

   error = closeNonStdFileDescriptors();
   if (error)
      return error;

   switch (config.stdStreamBehavior)
   {
      case StdStreamClose:
         closeStdFileDescriptors();
         break;
      case StdStreamDevNull:
         closeStdFileDescriptors();
         attachStdFileDescriptorsToDevNull();
         break;
      default:
         break;
   }

   NameValueList environment;
   std::vector<std::string> args;
   impl::buildProgramLaunch(path, user, &config, filter, &environment, &args);

   std::vector<std::string> environmentStrings;
   for (const NameValuePair& variable : environment)
      environmentStrings.push_back(boost::str(boost::format("%1%=%2%") % variable.first % variable.second));

   ProcessArgs argArray(args);
   ProcessArgs environmentArray(environmentStrings);
   ::execve(path.c_str(), argArray.args(), environmentArray.args());

   // Reached only when execve failed; errno holds its cause.
   error = systemError(errno, ERROR_LOCATION);
   error.addProperty("child-path", path);
   return error;
}

// The child moves into its own process group, then runs runProcess. Any failure there is logged
// and ends with _exit, which skips atexit handlers and stdio flushing. The parent returns Success
// as soon as fork succeeds, so a failed exec in the child is not reported here. config is taken by
// value, which lets the child's filter modify it.
Error launchChildProcess(const std::string& path,
                         const std::string& runAsUser,
                         ProcessConfig config,
                         const ProcessConfigFilter& filter,
                         PidType* pPid)
{
   PidType pid = ::fork();
   if (pid == -1)
   {
      Error error = systemError(errno, ERROR_LOCATION);
      error.addProperty("commmand", path);
      return error;
   }

   if (pid == 0)
   {
      if (::setpgid(0, 0) == -1)
      {
         LOG_ERROR(systemError(errno, ERROR_LOCATION));
         ::_exit(EXIT_FAILURE);
      }
      Error error = runProcess(path, runAsUser, config, filter);
      LOG_ERROR(error);
      ::_exit(EXIT_FAILURE);
   }

   if (pPid != nullptr)
      *pPid = pid;
   return Success();
}

// The parent process exits and the caller continues in the child. The child starts a new session
// with setsid, whose result is not checked. It then closes every descriptor and reattaches 0 to 2
// to /dev/null.
Error daemonize()
{
   PidType pid = ::fork();
   if (pid == -1)
      return systemError(errno, ERROR_LOCATION);

   if (pid > 0)
      ::exit(EXIT_SUCCESS);

   ::setsid();

   Error error = closeAllFileDescriptors();
   if (error)
      return error;

   attachStdFileDescriptorsToDevNull();
   return Success();
}

} // namespace system
} // namespace core
} // namespace quarvel
