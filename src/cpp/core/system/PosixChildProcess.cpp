/*
 * PosixChildProcess.cpp
 *
 * Starting children with fork and exec (or forkpty), their input, terminal control, termination,
 * and the synchronous child that runs to completion.
 */

#include <core/system/ChildProcess.hpp>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <core/Log.hpp>
#include <core/system/FileDescriptors.hpp>
#include <core/system/PosixCall.hpp>
#include <core/system/Privileges.hpp>
#include <core/system/ProcessArgs.hpp>
#include <core/system/ShellUtils.hpp>
#include <core/system/User.hpp>

namespace quarvel {
namespace core {
namespace system {

namespace {

// The status with which a thread-safe child ends when anything between fork and exec fails.
constexpr int kThreadSafeChildFailure = 153;

// The status with which a normal child ends when it cannot exec the program or cannot become
// the user it was asked to run as.
constexpr int kChildFailure = 1;

// Blocks SIGPIPE in the calling thread while it lives, so that a write to a pipe whose reader has
// gone fails with EPIPE instead of ending the process. consume() takes back the SIGPIPE such a
// write raised (unless one was pending already), so it is never delivered later.
class SigpipeBlock
{
public:
   SigpipeBlock()
   {
      ::sigemptyset(&sigpipe_);
      ::sigaddset(&sigpipe_, SIGPIPE);
      sigset_t pending;
      ::sigemptyset(&pending);
      ::sigpending(&pending);
      wasPending_ = ::sigismember(&pending, SIGPIPE) == 1;
      blocked_ = ::pthread_sigmask(SIG_BLOCK, &sigpipe_, &previous_) == 0;
   }

   ~SigpipeBlock()
   {
      if (blocked_)
         ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
   }

   void consume()
   {
      if (wasPending_ || !blocked_)
         return;
      const int savedErrno = errno;
      struct timespec noWait = {0, 0};
      while (::sigtimedwait(&sigpipe_, nullptr, &noWait) == -1 && errno == EINTR)
      {
      }
      errno = savedErrno;
   }

private:
   sigset_t sigpipe_;
   sigset_t previous_;
   bool wasPending_ = false;
   bool blocked_ = false;
};

// One write, retried on EINTR; a reader that has gone gives EPIPE, never SIGPIPE.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size)
{
   SigpipeBlock block;
   ssize_t written;
   do
   {
      written = ::write(fd, data, size);
   } while (written == -1 && errno == EINTR);
   if (written == -1 && errno == EPIPE)
      block.consume();
   return written;
}

void closeDescriptor(int* pFd)
{
   if (*pFd == -1)
      return;
   closePipe(*pFd, ERROR_LOCATION);
   *pFd = -1;
}

void logErrno(const ErrorLocation& location)
{
   log::logError(systemError(errno, location), location);
}

// The user a child switches to, looked up before fork so that a thread-safe child needs only
// system calls to become it.
struct ResolvedUser
{
   bool found = false;
   uid_t userId = 0;
   gid_t groupId = 0;
   std::vector<gid_t> groups;
};

void resolveUser(const std::string& username, ResolvedUser* pUser)
{
   user::User user;
   Error error = user::userFromUsername(username, &user);
   if (error)
   {
      LOG_ERROR(error);
      return;
   }

   int count = 32;
   std::vector<gid_t> groups(count);
   while (::getgrouplist(user.username.c_str(), user.groupId, groups.data(), &count) == -1)
   {
      if (count <= static_cast<int>(groups.size()))
         count = static_cast<int>(groups.size()) * 2;
      groups.resize(count);
   }
   groups.resize(count);

   pUser->userId = user.userId;
   pUser->groupId = user.groupId;
   pUser->groups = groups;
   pUser->found = true;
}

// Becomes the user for good with system calls only: the effective ids go back to the saved ones
// first (as a restore of privileges does), then groups, gid and uid are set and checked.
bool switchUserSignalSafe(const ResolvedUser& user)
{
   if (!user.found)
      return false;

   uid_t ruid, euid, suid;
   gid_t rgid, egid, sgid;
   if (::getresuid(&ruid, &euid, &suid) == -1 ||
       ::setresuid(static_cast<uid_t>(-1), suid, static_cast<uid_t>(-1)) == -1)
      return false;
   if (::getresgid(&rgid, &egid, &sgid) == -1 ||
       ::setresgid(static_cast<gid_t>(-1), sgid, static_cast<gid_t>(-1)) == -1)
      return false;

   if (::setgroups(user.groups.size(), user.groups.data()) == -1)
      return false;
   if (::setresgid(user.groupId, user.groupId, user.groupId) == -1 ||
       ::getresgid(&rgid, &egid, &sgid) == -1 ||
       rgid != user.groupId || egid != user.groupId || sgid != user.groupId)
      return false;
   if (::setresuid(user.userId, user.userId, user.userId) == -1 ||
       ::getresuid(&ruid, &euid, &suid) == -1 ||
       ruid != user.userId || euid != user.userId || suid != user.userId)
      return false;
   return true;
}

// Where a child started with pipes runs: in the parent's process group, in a group of its own,
// or in a session of its own (which is a group of its own too). On a pseudo-terminal forkpty has
// already made the child a session of its own.
enum class ChildGroup
{
   Parent,
   OwnGroup,
   OwnSession
};

ChildGroup childGroup(const ProcessOptions& options)
{
   if (options.pseudoterminal)
      return ChildGroup::Parent;
   if (options.detachProcess)
      return ChildGroup::OwnSession;
   if (options.newProcessGroup)
      return ChildGroup::OwnGroup;
   return ChildGroup::Parent;
}

// Called in the child: setsid and setpgid are async-signal-safe. False with errno set when the
// child could not leave its parent's group.
bool leaveParentGroup(ChildGroup group)
{
   if (group == ChildGroup::OwnSession)
      return ::setsid() != -1;
   if (group == ChildGroup::OwnGroup)
      return ::setpgid(0, 0) != -1;
   return true;
}

struct Pipes
{
   int input[2] = {-1, -1};
   int output[2] = {-1, -1};
   int error[2] = {-1, -1};
};

void exec(const std::string& exe, char** argv, char** envp)
{
   if (envp != nullptr)
      ::execve(exe.c_str(), argv, envp);
   else
      ::execv(exe.c_str(), argv);
}

// The child of the thread-safe form: only setsid or setpgid, close, dup2, read, the id system
// calls, exec and _exit. It leaves the parent's group first, so that a terminate that signals the
// group finds it from the start.
[[noreturn]] void runThreadSafeChild(const std::string& exe,
                                     char** argv,
                                     char** envp,
                                     const Pipes& pipes,
                                     bool redirectStdErrToStdOut,
                                     ChildGroup group,
                                     RLimitType hardFilesLimit,
                                     bool switchUser,
                                     const ResolvedUser& user)
{
   if (!leaveParentGroup(group))
      ::_exit(kThreadSafeChildFailure);

   ::close(pipes.input[1]);
   ::close(pipes.output[0]);
   ::close(pipes.error[0]);

   if (::dup2(pipes.input[0], STDIN_FILENO) == -1 ||
       ::dup2(pipes.output[1], STDOUT_FILENO) == -1 ||
       ::dup2(redirectStdErrToStdOut ? pipes.output[1] : pipes.error[1], STDERR_FILENO) == -1)
      ::_exit(kThreadSafeChildFailure);

   signal_safe::closeFileDescriptorsFromParent(STDIN_FILENO, 3, hardFilesLimit);

   if (switchUser && !switchUserSignalSafe(user))
      ::_exit(kThreadSafeChildFailure);

   exec(exe, argv, envp);
   ::_exit(kThreadSafeChildFailure);
}

void setTerminalMode(bool cooked)
{
   struct termios settings;
   if (::tcgetattr(STDIN_FILENO, &settings) == -1)
      return;

   if (cooked)
   {
      settings.c_oflag |= (OPOST | ONLCR);
      settings.c_iflag &= ~(IXON | IXOFF);
      settings.c_lflag |= ECHO;
   }
   else
   {
      ::cfmakeraw(&settings);
   }
   settings.c_lflag |= ISIG;

   if (::tcsetattr(STDIN_FILENO, TCSANOW, &settings) == -1)
      logErrno(ERROR_LOCATION);
}

// The child of the normal form. It ends with _exit, so that neither the parent's unflushed
// standard-output buffers (which would land in the child's output pipe) nor its exit handlers
// run in the child.
[[noreturn]] void runChild(const std::string& exe,
                           char** argv,
                           char** envp,
                           const Pipes& pipes,
                           const ProcessOptions& options)
{
   const bool onTerminal = static_cast<bool>(options.pseudoterminal);

   // A child that cannot become the user must not run the program with the privileges it has.
   if (!options.runAsUser.empty())
   {
      Error error = restorePriv();
      if (!error)
         error = permanentlyDropPriv(options.runAsUser);
      if (error)
      {
         error.addProperty("user", options.runAsUser);
         LOG_ERROR(error);
         ::_exit(kChildFailure);
      }
   }

   if (options.onAfterFork)
      options.onAfterFork();

   if (!leaveParentGroup(childGroup(options)))
      logErrno(ERROR_LOCATION);

   Error error = clearSignalMask();
   if (error)
      LOG_ERROR(error);

   if (onTerminal)
   {
      setTerminalMode(options.cookedTerminal);
   }
   else
   {
      if (::close(pipes.input[1]) == -1)
         logErrno(ERROR_LOCATION);
      if (::close(pipes.output[0]) == -1)
         logErrno(ERROR_LOCATION);
      if (::close(pipes.error[0]) == -1)
         logErrno(ERROR_LOCATION);

      if (::dup2(pipes.input[0], STDIN_FILENO) == -1)
         logErrno(ERROR_LOCATION);
      if (::dup2(pipes.output[1], STDOUT_FILENO) == -1)
         logErrno(ERROR_LOCATION);
      if (::dup2(options.redirectStdErrToStdOut ? pipes.output[1] : pipes.error[1], STDERR_FILENO) == -1)
         logErrno(ERROR_LOCATION);
   }

   error = closeNonStdFileDescriptors();
   if (error)
      LOG_ERROR(error);

   if (!options.workingDir.empty())
   {
      const std::string path = options.workingDir.absolutePath();
      if (::chdir(path.c_str()) == -1)
         LOG_ERROR(systemError(errno, "Error changing directory: '" + path + "'", ERROR_LOCATION));
   }

   exec(exe, argv, envp);

   error = systemError(errno, ERROR_LOCATION);
   error.addProperty("exe", exe);
   LOG_ERROR(error);
   ::_exit(kChildFailure);
}

} // anonymous namespace

// ChildProcess ------------------------------------------------------------------------------------

ChildProcess::ChildProcess() : pImpl_(new Impl())
{
}

ChildProcess::~ChildProcess()
{
}

void ChildProcess::init(const std::string& exe,
                        const std::vector<std::string>& args,
                        const ProcessOptions& options)
{
   exe_ = exe;
   args_ = args;
   options_ = options;
}

void ChildProcess::init(const std::string& command, const ProcessOptions& options)
{
   std::string commandLine = command;
   if (!options.stdOutFile.empty())
      commandLine += " > " + shell_utils::escape(options.stdOutFile);
   if (!options.stdErrFile.empty())
      commandLine += " 2> " + shell_utils::escape(options.stdErrFile);

   exe_ = "/bin/sh";
   args_ = {"-c", commandLine};
   options_ = options;
}

void ChildProcess::init(const ProcessOptions& options)
{
   if (!options.stdOutFile.empty() || !options.stdErrFile.empty())
      LOG_ERROR_MESSAGE("stdOutFile/stdErrFile options cannot be used with interactive terminal");

   exe_ = options.shellPath.absolutePath();
   args_ = options.shellArgs;
   options_ = options;
}

Error ChildProcess::run()
{
   std::vector<std::string> argList;
   argList.reserve(args_.size() + 1);
   argList.push_back(exe_);
   argList.insert(argList.end(), args_.begin(), args_.end());
   ProcessArgs argv(argList);

   RLimitType softFilesLimit = 0, hardFilesLimit = 0;
   Error error = getResourceLimit(FilesLimit, &softFilesLimit, &hardFilesLimit);
   if (error)
      return error;

   // execve with an empty environment gets an array holding only its terminator.
   ProcessArgs environment;
   char* emptyEnvironment[] = {nullptr};
   char** envp = nullptr;
   if (options_.environment)
   {
      std::vector<std::string> entries;
      for (const NameValuePair& pair : *options_.environment)
         entries.push_back(pair.first + "=" + pair.second);
      environment.setArgs(entries);
      envp = environment.args() != nullptr ? environment.args() : emptyEnvironment;
   }

   if (options_.threadSafe && options_.pseudoterminal)
   {
      return systemError(EOPNOTSUPP,
                         "Usage of threadSafe and pseudoterminal options together is not supported",
                         ERROR_LOCATION);
   }

   // The thread-safe child cannot look the user up: that happens here. A user that cannot be
   // found still gives a child, which ends without running the program.
   const bool switchUser = options_.threadSafe && !options_.runAsUser.empty();
   ResolvedUser user;
   if (switchUser)
      resolveUser(options_.runAsUser, &user);

   PidType pid = -1;
   if (options_.pseudoterminal)
   {
      struct winsize size;
      size.ws_row = static_cast<unsigned short>(options_.pseudoterminal->rows);
      size.ws_col = static_cast<unsigned short>(options_.pseudoterminal->cols);
      size.ws_xpixel = 0;
      size.ws_ypixel = 0;
      int master = -1;
      error = posixCall<PidType>(
         [&]() { return ::forkpty(&master, nullptr, nullptr, &size); }, ERROR_LOCATION, &pid);
      if (error)
         return error;

      if (pid == 0)
         runChild(exe_, argv.args(), envp, Pipes(), options_);

      pImpl_->pid = pid;
      pImpl_->fdStdin = master;
      pImpl_->fdStdout = master;
      pImpl_->fdStderr = -1;
      pImpl_->fdMaster = master;
      return Success();
   }

   Pipes pipes;
   error = posixCall<int>([&]() { return ::pipe(pipes.input); }, ERROR_LOCATION);
   if (error)
      return error;
   error = posixCall<int>([&]() { return ::pipe(pipes.output); }, ERROR_LOCATION);
   if (error)
   {
      closePipe(pipes.input, ERROR_LOCATION);
      return error;
   }
   error = posixCall<int>([&]() { return ::pipe(pipes.error); }, ERROR_LOCATION);
   if (error)
   {
      closePipe(pipes.input, ERROR_LOCATION);
      closePipe(pipes.output, ERROR_LOCATION);
      return error;
   }
   error = posixCall<PidType>([]() { return ::fork(); }, ERROR_LOCATION, &pid);
   if (error)
   {
      closePipe(pipes.input, ERROR_LOCATION);
      closePipe(pipes.output, ERROR_LOCATION);
      closePipe(pipes.error, ERROR_LOCATION);
      return error;
   }

   if (pid == 0)
   {
      if (options_.threadSafe)
      {
         runThreadSafeChild(exe_, argv.args(), envp, pipes, options_.redirectStdErrToStdOut,
                            childGroup(options_), hardFilesLimit, switchUser, user);
      }
      runChild(exe_, argv.args(), envp, pipes, options_);
   }

   // The parent makes the child's group as well, so that the group exists as soon as run
   // returns, whichever of the two comes first (a child that has run its program already refuses
   // with EACCES, having made it itself). A session only the child can make.
   if (childGroup(options_) == ChildGroup::OwnGroup)
      ::setpgid(pid, pid);

   closePipe(pipes.input[0], ERROR_LOCATION);
   closePipe(pipes.output[1], ERROR_LOCATION);
   closePipe(pipes.error[1], ERROR_LOCATION);
   pImpl_->pid = pid;
   pImpl_->fdStdin = pipes.input[1];
   pImpl_->fdStdout = pipes.output[0];
   pImpl_->fdStderr = pipes.error[0];
   pImpl_->fdMaster = -1;

   if (options_.threadSafe)
   {
      // The list goes ahead of any input; the child reads it before it runs the program.
      SigpipeBlock block;
      error = closeChildFileDescriptorsFrom(pid, pImpl_->fdStdin, 3);
      if (error)
      {
         if (error.code().value() == EPIPE)
            block.consume();
         LOG_ERROR(error);
      }
   }

   return Success();
}

Error ChildProcess::writeToStdin(const std::string& input, bool eof)
{
   if (eof && pImpl_->fdMaster != -1)
      return systemError(EOPNOTSUPP, "End of input cannot be sent to a pseudo-terminal child", ERROR_LOCATION);

   const ssize_t written = writeWithoutSigpipe(pImpl_->fdStdin, input.data(), input.size());
   if (written == -1)
      return systemError(errno, ERROR_LOCATION);

   if (eof)
      closeDescriptor(&pImpl_->fdStdin);

   if (static_cast<std::size_t>(written) != input.size())
      return systemError(EIO, ERROR_LOCATION);
   return Success();
}

Error ChildProcess::ptySetSize(int cols, int rows)
{
   if (!options_.pseudoterminal)
      return systemError(EOPNOTSUPP, ERROR_LOCATION);

   struct winsize size;
   size.ws_row = static_cast<unsigned short>(rows);
   size.ws_col = static_cast<unsigned short>(cols);
   size.ws_xpixel = 0;
   size.ws_ypixel = 0;
   if (::ioctl(pImpl_->fdMaster, TIOCSWINSZ, &size) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

Error ChildProcess::ptyInterrupt()
{
   if (!options_.pseudoterminal)
      return systemError(EOPNOTSUPP, ERROR_LOCATION);

   const char ctrlC = pImpl_->ctrlC;
   return posixCall<ssize_t>([&]() { return ::write(pImpl_->fdMaster, &ctrlC, 1); }, ERROR_LOCATION);
}

Error ChildProcess::terminate()
{
   const PidType pid = pImpl_->pid;
   if (pid == -1)
      return systemError(ESRCH, ERROR_LOCATION);

   if (!options_.pseudoterminal)
   {
      const bool group = childGroup(options_) != ChildGroup::Parent;
      if (::kill(group ? -pid : pid, SIGTERM) == 0 || (errno == EPERM && group))
         return Success();
      if (errno != ESRCH)
         return systemError(errno, ERROR_LOCATION);
      if (!group)
         return Success();  // collected elsewhere: there is nothing left to end

      // A child that has exited but is not collected still counts in its group, so a group that
      // is missing while the child is there means the child could not make it, has not made its
      // session yet (the normal form switches the user first) or has left it: the child itself
      // is signalled, and the caller learns that its group was not.
      if (::kill(pid, SIGTERM) == -1)
         return errno == ESRCH ? Success() : systemError(errno, ERROR_LOCATION);
      return systemError(ESRCH, "The child's process group does not exist", ERROR_LOCATION);
   }

   // Closing the master of a cooked terminal hangs it up.
   if (options_.cookedTerminal)
      closeAllDescriptors();

   const PidType group = ::getpgid(pid);
   if (group == -1)
      return systemError(errno, ERROR_LOCATION);
   if (::killpg(group, SIGTERM) == -1 && errno != EPERM)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

PidType ChildProcess::getPid()
{
   return pImpl_->pid;
}

bool ChildProcess::hasNonWhitelistSubprocess() const
{
   return true;
}

bool ChildProcess::hasWhitelistSubprocess() const
{
   return false;
}

FilePath ChildProcess::getCwd() const
{
   return FilePath();
}

bool ChildProcess::hasRecentOutput() const
{
   return true;
}

void ChildProcess::closeAllDescriptors()
{
   if (pImpl_->fdMaster != -1)
   {
      closeDescriptor(&pImpl_->fdMaster);
      pImpl_->fdStdin = -1;
      pImpl_->fdStdout = -1;
      pImpl_->fdStderr = -1;
      return;
   }
   closeDescriptor(&pImpl_->fdStdin);
   closeDescriptor(&pImpl_->fdStdout);
   closeDescriptor(&pImpl_->fdStderr);
}

int ChildProcess::exitStatusOf(int waitStatus)
{
   return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : waitStatus;
}

// SyncChildProcess --------------------------------------------------------------------------------

SyncChildProcess::SyncChildProcess(const std::string& exe,
                                   const std::vector<std::string>& args,
                                   const ProcessOptions& options)
{
   if (!options.stdOutFile.empty() || !options.stdErrFile.empty())
      LOG_ERROR_MESSAGE("stdOutFile/stdErrFile options cannot be used with runProgram");
   init(exe, args, options);
}

SyncChildProcess::SyncChildProcess(const std::string& command, const ProcessOptions& options)
{
   init(command, options);
}

Error SyncChildProcess::run(const std::string& input, ProcessResult* pResult)
{
   if (options_.pseudoterminal)
      return systemError(EOPNOTSUPP, ERROR_LOCATION);

   Error error = ChildProcess::run();
   if (error)
      return error;

   if (pResult == nullptr)
   {
      // An empty input leaves the input open for the owner to write to.
      return input.empty() ? Success() : exchange(input, nullptr);
   }

   error = exchange(input, pResult);
   Error waitError = waitForExit(&pResult->exitStatus);
   if (!error)
      return waitError;
   if (waitError)
      LOG_ERROR(waitError);
   return error;
}

// Writes the input and reads both outputs as each descriptor becomes ready, so that no pipe is
// left full while another is waited on. With a result record the outputs are collected until both
// have ended; without one they are dropped, and the exchange ends once the input is written or the
// child has closed its input.
Error SyncChildProcess::exchange(const std::string& input, ProcessResult* pResult)
{
   Impl& impl = *pImpl_;

   if (input.empty())
      closeDescriptor(&impl.fdStdin);
   else
   {
      const int flags = ::fcntl(impl.fdStdin, F_GETFL);
      if (flags == -1 || ::fcntl(impl.fdStdin, F_SETFL, flags | O_NONBLOCK) == -1)
         return systemError(errno, ERROR_LOCATION);
   }

   bool stdoutOpen = impl.fdStdout != -1;
   bool stderrOpen = impl.fdStderr != -1;
   std::size_t written = 0;
   char buffer[65536];

   for (;;)
   {
      const bool inputOpen = impl.fdStdin != -1;
      if (!inputOpen && (pResult == nullptr || (!stdoutOpen && !stderrOpen)))
         return Success();

      struct pollfd fds[3];
      nfds_t count = 0;
      int inputIndex = -1, stdoutIndex = -1, stderrIndex = -1;
      if (inputOpen)
      {
         inputIndex = static_cast<int>(count);
         fds[count++] = {impl.fdStdin, POLLOUT, 0};
      }
      if (stdoutOpen)
      {
         stdoutIndex = static_cast<int>(count);
         fds[count++] = {impl.fdStdout, POLLIN, 0};
      }
      if (stderrOpen)
      {
         stderrIndex = static_cast<int>(count);
         fds[count++] = {impl.fdStderr, POLLIN, 0};
      }

      if (::poll(fds, count, -1) == -1)
      {
         if (errno == EINTR)
            continue;
         return systemError(errno, ERROR_LOCATION);
      }

      if (inputIndex != -1 && fds[inputIndex].revents != 0)
      {
         const ssize_t n =
            writeWithoutSigpipe(impl.fdStdin, input.data() + written, input.size() - written);
         if (n == -1 && errno == EPIPE)
         {
            // The child has closed its input: it has ended (one that could not run its program
            // among them) or takes no input. What it did not take is dropped, and its outputs and
            // exit status tell how it went, whether it closed its input before or after the write.
            closeDescriptor(&impl.fdStdin);
            continue;
         }
         if (n == -1 && errno != EAGAIN)
         {
            Error error = systemError(errno, ERROR_LOCATION);
            Error terminateError = terminate();
            if (terminateError)
               LOG_ERROR(terminateError);
            return error;
         }
         if (n > 0)
            written += static_cast<std::size_t>(n);
         if (written == input.size())
            closeDescriptor(&impl.fdStdin);
      }

      const struct
      {
         int index;
         int fd;
         bool* pOpen;
         std::string* pText;
      } outputs[] = {{stdoutIndex, impl.fdStdout, &stdoutOpen, pResult ? &pResult->stdOut : nullptr},
                     {stderrIndex, impl.fdStderr, &stderrOpen, pResult ? &pResult->stdErr : nullptr}};
      for (const auto& output : outputs)
      {
         if (output.index == -1 || fds[output.index].revents == 0)
            continue;
         const ssize_t n = ::read(output.fd, buffer, sizeof(buffer));
         if (n > 0)
         {
            if (output.pText != nullptr)
               output.pText->append(buffer, static_cast<std::size_t>(n));
         }
         else if (n == 0)
            *output.pOpen = false;
         else if (errno != EINTR && errno != EAGAIN)
            return systemError(errno, ERROR_LOCATION);
      }
   }
}

Error SyncChildProcess::waitForExit(int* pExitStatus)
{
   int status = 0;
   PidType result;
   do
   {
      result = ::waitpid(pImpl_->pid, &status, 0);
   } while (result == -1 && errno == EINTR);
   const int waitErrno = errno;

   pImpl_->pid = -1;
   closeAllDescriptors();

   if (result == -1)
   {
      *pExitStatus = -1;
      return waitErrno == ECHILD ? Success() : systemError(waitErrno, ERROR_LOCATION);
   }
   *pExitStatus = exitStatusOf(status);
   return Success();
}

// Pipes -------------------------------------------------------------------------------------------

Error readPipe(int fd, std::string* pOutput, bool* pEOF)
{
   if (pEOF != nullptr)
      *pEOF = false;

   char buffer[512];
   for (;;)
   {
      ssize_t n;
      do
      {
         n = ::read(fd, buffer, sizeof(buffer));
      } while (n == -1 && errno == EINTR);

      if (n > 0)
      {
         pOutput->append(buffer, static_cast<std::size_t>(n));
         continue;
      }
      if (n == 0 || (errno == EIO && ::isatty(fd) == 1))
      {
         if (pEOF != nullptr)
            *pEOF = true;
         return Success();
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK)
         return Success();
      return systemError(errno, ERROR_LOCATION);
   }
}

void closePipe(int fd, const ErrorLocation& location)
{
   safePosixCall<int>([fd]() { return ::close(fd); }, location);
}

void closePipe(int pipeFds[2], const ErrorLocation& location)
{
   closePipe(pipeFds[0], location);
   closePipe(pipeFds[1], location);
}

} // namespace system
} // namespace core
} // namespace quarvel
