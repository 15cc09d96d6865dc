/*
 * ChildProcess.hpp
 *
 * Child processes whose standard input, output and error are joined to the parent through three
 * pipes or through one pseudo-terminal: the records that every child-process class shares, the
 * interface that callbacks receive, the base class that starts a child, writes its input, controls
 * its terminal and terminates it, and the synchronous child that runs to completion.
 */

#ifndef CORE_SYSTEM_CHILD_PROCESS_HPP
#define CORE_SYSTEM_CHILD_PROCESS_HPP

#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/scoped_ptr.hpp>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <core/system/EnvironmentVariables.hpp>
#include <core/system/ProcessSettings.hpp>

namespace quarvel {
namespace core {
namespace system {

// The size of the pseudo-terminal a child runs on.
struct Pseudoterminal
{
   Pseudoterminal(int cols, int rows) : cols(cols), rows(rows) {}
   int cols;
   int rows;
};

// How a child is started. Copying copies every field, the onAfterFork target included.
struct ProcessOptions
{
   // Absent: the child inherits the parent's environment. Present: exactly these entries, each
   // passed as "name=value" in list order; an empty list gives an empty environment.
   boost::optional<NameValueList> environment;

   // Without a pseudo-terminal: the child calls setpgid(0, 0); terminate signals the group.
   bool newProcessGroup = false;

   // A pseudo-terminal in cooked mode instead of raw; terminate closes the master first.
   bool cookedTerminal = false;

   // Without a pseudo-terminal: the child calls setsid(); takes precedence over newProcessGroup;
   // terminate signals the group.
   bool detachProcess = false;

   // Present: the child runs on a new pseudo-terminal of that size.
   boost::optional<Pseudoterminal> pseudoterminal;

   // The program and arguments of the interactive-terminal form.
   FilePath shellPath;
   std::vector<std::string> shellArgs;

   // With pipes: the child's standard error goes into the standard-output pipe.
   bool redirectStdErrToStdOut = false;

   // An asynchronous child lists its subprocesses; these program names count as whitelisted.
   bool reportHasSubprocs = false;
   std::vector<std::string> subprocWhitelist;

   // An asynchronous child tracks its working directory.
   bool trackCwd = false;

   // The child makes only async-signal-safe calls between fork and exec (pipes only).
   bool threadSafe = false;

   // Command form only: standard output / standard error redirected to these files.
   FilePath stdOutFile;
   FilePath stdErrFile;

   // Called in the child right after fork (not in the thread-safe form).
   boost::function<void()> onAfterFork;

   // The directory the child changes into before exec.
   FilePath workingDir;

   // The user the child becomes before exec. A child that cannot become this user never runs
   // the program.
   std::string runAsUser;
};

// The collected result of a child.
struct ProcessResult
{
   std::string stdOut;
   std::string stdErr;

   // The exit code when the child exited normally, the raw wait status when it did not, and -1
   // when no exit status was collected.
   int exitStatus = -1;
};

class ProcessOperations;

// The functions through which a child reports. An unset function is never called.
struct ProcessCallbacks
{
   boost::function<void(ProcessOperations&)> onStarted;
   boost::function<bool(ProcessOperations&)> onContinue;
   boost::function<void(ProcessOperations&, const std::string&)> onStdout;
   boost::function<void(ProcessOperations&, const std::string&)> onStderr;
   boost::function<void(ProcessOperations&, const std::vector<unsigned char>&)> onConsoleOutputSnapshot;
   boost::function<void(ProcessOperations&, const Error&)> onError;
   boost::function<void(int)> onExit;
   boost::function<void(bool, bool)> onHasSubprocs;
   boost::function<void(const FilePath&)> reportCwd;
};

// The handle that callbacks receive; a callback can keep the process alive through
// shared_from_this().
class ProcessOperations : public boost::enable_shared_from_this<ProcessOperations>
{
public:
   virtual ~ProcessOperations() {}

   virtual Error writeToStdin(const std::string& input, bool eof) = 0;
   virtual Error ptySetSize(int cols, int rows) = 0;
   virtual Error ptyInterrupt() = 0;
   virtual Error terminate() = 0;
   virtual PidType getPid() = 0;
};

// Starts one child. The object does not own the child: the destructor releases memory only, it
// neither signals the child nor closes descriptors that are still open.
class ChildProcess : boost::noncopyable, public ProcessOperations
{
public:
   virtual ~ChildProcess();

   // Starts the child. Failures between fork and exec never reach the caller: they are logged by
   // the child (normal form, exit status 1) or end it (thread-safe form, exit status 153).
   Error run();

   // One write of all of the input, then end of input when eof is set. End of input is refused
   // with system error 95 on a pseudo-terminal, whose one descriptor carries the output too
   // (write the terminal's end-of-file character instead).
   Error writeToStdin(const std::string& input, bool eof) override;

   // System error 95 without a pseudo-terminal.
   Error ptySetSize(int cols, int rows) override;
   Error ptyInterrupt() override;

   // Sends SIGTERM to the child (or its group); system error 3 before the start and after the
   // exit has been collected.
   Error terminate() override;

   // -1 before the start and after the exit has been collected.
   PidType getPid() override;

   virtual bool hasNonWhitelistSubprocess() const;
   virtual bool hasWhitelistSubprocess() const;
   virtual FilePath getCwd() const;
   virtual bool hasRecentOutput() const;

protected:
   // The child's id and the parent's descriptors. After a start with pipes: fdStdin is the write
   // end of the input pipe, fdStdout and fdStderr the read ends of the output pipes, fdMaster -1.
   // After a start on a pseudo-terminal: fdStdin, fdStdout and fdMaster hold the master,
   // fdStderr is -1.
   struct Impl
   {
      PidType pid = -1;
      int fdStdin = -1;
      int fdStdout = -1;
      int fdStderr = -1;
      int fdMaster = -1;
      char ctrlC = 3;
   };

   ChildProcess();

   // The program and its arguments, unchanged.
   void init(const std::string& exe, const std::vector<std::string>& args, const ProcessOptions& options);

   // "/bin/sh" "-c" with the command line, followed by the redirections of stdOutFile and
   // stdErrFile.
   void init(const std::string& command, const ProcessOptions& options);

   // The interactive-terminal form: shellPath with shellArgs.
   void init(const ProcessOptions& options);

   // Closes every descriptor still open (the master on a pseudo-terminal, else the three pipe
   // ends) and sets each to -1.
   void closeAllDescriptors();

   // The exit status of a wait status: the exit code when the child exited normally, else the
   // raw wait status.
   static int exitStatusOf(int waitStatus);

   const ProcessOptions& options() const { return options_; }

   boost::scoped_ptr<Impl> pImpl_;
   std::string exe_;
   std::vector<std::string> args_;
   ProcessOptions options_;
};

// A child run to completion.
class SyncChildProcess : public ChildProcess
{
public:
   // stdOutFile and stdErrFile do not apply to this form: when set, an error is logged and the
   // child runs without redirection.
   SyncChildProcess(const std::string& exe,
                    const std::vector<std::string>& args,
                    const ProcessOptions& options);
   SyncChildProcess(const std::string& command, const ProcessOptions& options);

   // Starts the child and, with a result record, writes the input and collects both outputs
   // until both end, then waits for the exit. Without a result record only the input is written
   // (the outputs are drained and dropped meanwhile, so that a child that writes before it reads
   // cannot stall the write), and the child is left running. A pseudo-terminal is refused with
   // system error 95.
   Error run(const std::string& input, ProcessResult* pResult);

private:
   Error exchange(const std::string& input, ProcessResult* pResult);
   Error waitForExit(int* pExitStatus);
};

// Reads what the descriptor holds, appending it to the output: until the end (the flag set) or,
// on a non-blocking descriptor, until no more data is there. EIO on a terminal counts as the end.
Error readPipe(int fd, std::string* pOutput, bool* pEOF = nullptr);

// Closes one descriptor, or both ends of a pipe; a failure is logged, from the given location
// when there is one.
void closePipe(int fd, const ErrorLocation& location = ErrorLocation());
void closePipe(int pipeFds[2], const ErrorLocation& location = ErrorLocation());

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_CHILD_PROCESS_HPP
