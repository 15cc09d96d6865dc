/*
 * AsioAsyncChildProcess.hpp
 *
 * A child whose pipes are served by a Boost.Asio event loop instead of by polling: output arrives
 * through asynchronous reads, input goes out through a queue of asynchronous writes, and the exit
 * is looked for once both outputs have ended or termination was asked for.
 *
 * Handlers run on whichever threads run the event loop, possibly several at once: onStdout and
 * onStderr may run concurrently. onExit and onError are posted to the event loop. Writing to a
 * child that has closed its input raises SIGPIPE; the process is expected to ignore it. Destroy
 * the object only when no handler is running on another thread.
 */

#ifndef CORE_SYSTEM_ASIO_ASYNC_CHILD_PROCESS_HPP
#define CORE_SYSTEM_ASIO_ASYNC_CHILD_PROCESS_HPP

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>

#include <core/Error.hpp>
#include <core/system/AsyncChildProcess.hpp>

namespace quarvel {
namespace core {
namespace system {

class IAsioAsyncChildProcess
{
public:
   virtual Error run(const ProcessCallbacks& callbacks) = 0;
   virtual void asyncWriteToStdin(const std::string& input, bool eof) = 0;
   virtual bool exited() = 0;
   virtual Error terminate() = 0;

protected:
   // Not deleted through the interface.
   ~IAsioAsyncChildProcess() {}
};

class AsioAsyncChildProcess : public IAsioAsyncChildProcess, public AsyncChildProcess
{
public:
   // How long the exit is looked for once both outputs have ended (after that the end is reported
   // as an error and the child terminated), how long after terminate() (after that the child is
   // declared exited with -1, killed with SIGKILL and reaped), and the pause between two looks.
   struct ExitTimes
   {
      std::chrono::milliseconds afterOutputsEnd{ 5000 };
      std::chrono::milliseconds afterTerminate{ 30000 };
      std::chrono::milliseconds recheckInterval{ 20 };
   };

   AsioAsyncChildProcess(boost::asio::io_context& ioContext,
                         const std::string& exe,
                         const std::vector<std::string>& args,
                         const ProcessOptions& options);
   AsioAsyncChildProcess(boost::asio::io_context& ioContext,
                         const std::string& command,
                         const ProcessOptions& options);
   virtual ~AsioAsyncChildProcess();

   // Starts the child and the reads of both outputs. Only onStdout, onStderr, onError and onExit
   // are raised. A pseudo-terminal is refused with system error 95: each of the three streams
   // needs a descriptor of its own.
   Error run(const ProcessCallbacks& callbacks) override;

   // Queues the input; with eof the child's input is closed once it has been written, and later
   // input is dropped. Nothing happens after the exit.
   void asyncWriteToStdin(const std::string& input, bool eof) override;

   bool exited() override;

   // SIGTERM, then the exit is looked for until the afterTerminate limit.
   Error terminate() override;

   // This child has no subprocess poller: the answers of a child that was never polled.
   bool hasNonWhitelistSubprocess() const override;
   bool hasWhitelistSubprocess() const override;
   FilePath getCwd() const override;
   bool hasRecentOutput() const override;

   // Replaces the time limits; set before run().
   void setExitTimes(const ExitTimes& times);

   PidType pid() const { return pImpl_->pid; }

private:
   struct Impl;
   boost::shared_ptr<Impl> pAsioImpl_;
};

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_ASIO_ASYNC_CHILD_PROCESS_HPP
