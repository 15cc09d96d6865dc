#include <vorlent/impls/kubernetes/KubernetesVorlentMain.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <sstream>
#include <string>
#include <utility>

#include <boost/asio/signal_set.hpp>
#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <core/Error.hpp>
#include <core/FileLogWriter.hpp>
#include <core/Log.hpp>
#include <core/ProgramOptions.hpp>
#include <core/QueuedLogWriter.hpp>
#include <core/SafeConvert.hpp>
#include <core/StderrLogWriter.hpp>
#include <core/SyslogLogWriter.hpp>
#include <core/system/ProcessSettings.hpp>
#include <core/system/System.hpp>

#include <vorlent/impls/FrameworkCommunicator.hpp>
#include <vorlent/impls/Util.hpp>
#include <vorlent/impls/kubernetes/Api.hpp>
#include <vorlent/impls/kubernetes/KubernetesApi.hpp>
#include <vorlent/impls/kubernetes/Options.hpp>
#include <vorlent/impls/kubernetes/StartupStopWatch.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

namespace {

// The exit flag, read and written only with s_mutex held.
boost::mutex s_mutex;
boost::condition_variable s_cond;
bool s_exit = false;
// The signal or the channel error that asked for the stop, 0 or no error for none.
int s_signal = 0;
core::Error s_fatalError;

// The stop is asked for before anything is logged about it: the main thread logs the signal
// once it has woken.
void onSignal(int signalNumber)
{
   boost::lock_guard<boost::mutex> lock(s_mutex);
   s_exit = true;
   s_signal = signalNumber;
   s_cond.notify_all();
}

void logFatalError(const core::Error& error)
{
   core::log::logError(error, ERROR_LOCATION);
   core::log::logErrorMessage("Received fatal error while attempting to communicate with Job Vorlent Framework.",
                              ERROR_LOCATION);
}

// The error that asks for the stop is logged by the main thread once it has woken, as a signal
// is; those that come after it are logged here.
void onFrameworkError(const core::Error& error)
{
   {
      boost::lock_guard<boost::mutex> lock(s_mutex);
      if (!s_exit)
      {
         s_exit = true;
         s_fatalError = error;
         s_cond.notify_all();
         return;
      }
   }
   logFatalError(error);
}

void onSignalSet(const boost::system::error_code& ec, int signalNumber)
{
   // A cancelled wait (the set destroyed at exit) is no request to stop.
   if (ec)
      return;
   onSignal(signalNumber);
}

// Warnings and errors of the start, on standard error also when that is no terminal (a
// container, a framework that keeps the plugin's standard error): without a syslog daemon they
// would otherwise reach nobody. Switched off once the plugin runs; a terminal gets every entry
// up to info from the echo instead.
class StartupStderrLogWriter : public core::LogWriter
{
public:
   void log(core::system::LogLevel level, const std::string& message) override
   {
      log(kProgramIdentity, level, message);
   }

   void log(const std::string& programIdentity, core::system::LogLevel level, const std::string& message) override
   {
      if (enabled_.load() && level <= core::system::WarningLevel)
         writeToStderr(formatLogEntry(programIdentity, message, false));
   }

   void disable() { enabled_.store(false); }

private:
   std::atomic<bool> enabled_{true};
};

// How long the end of the program waits for the log entries still queued: a destination that
// blocks (a hung syslog daemon, a full pipe on standard error) must not keep the plugin alive.
const std::chrono::seconds kLogFlushTime(1);

// Writes what is queued when the program entry returns, however it returns, for a bounded time.
class LogQueueStop
{
public:
   explicit LogQueueStop(boost::shared_ptr<core::QueuedLogWriter> queue) : queue_(std::move(queue)) {}
   ~LogQueueStop() { queue_->stop(kLogFlushTime); }

private:
   boost::shared_ptr<core::QueuedLogWriter> queue_;
};

} // anonymous namespace

int kubernetesVorlentMain(int argc, char* argv[])
{
   // Every entry goes through one queue, written by a thread of its own: a slow or blocked
   // destination never holds up the threads that serve the framework and the cluster.
   boost::shared_ptr<core::QueuedLogWriter> logQueue = boost::make_shared<core::QueuedLogWriter>();
   core::system::addLogWriter(logQueue);
   LogQueueStop logQueueStop(logQueue);

   // Each destination is written by a thread of its own: the echo to a terminal is one apart from
   // syslog, so that a hung syslog daemon does not hold it back.
   boost::shared_ptr<core::SyslogLogWriter> syslogWriter =
      boost::make_shared<core::SyslogLogWriter>(kProgramIdentity, core::system::InfoLevel);
   syslogWriter->setLogToStderr(false);
   logQueue->addWriter(syslogWriter);
   boost::shared_ptr<StartupStderrLogWriter> startupStderr;
   if (core::system::stderrIsTerminal())
   {
      logQueue->addWriter(boost::make_shared<core::StderrLogWriter>(kProgramIdentity, core::system::InfoLevel));
   }
   else
   {
      startupStderr = boost::make_shared<StartupStderrLogWriter>();
      logQueue->addWriter(startupStderr);
   }

   Options& settings = options();
   std::ostringstream warnings;
   core::ProgramStatus status = settings.read(argc, argv, warnings);
   if (!warnings.str().empty())
      core::program_options::reportWarnings(warnings.str(), ERROR_LOCATION);
   if (status.exit())
      return status.exitCode();

   if (settings.enableDebugLogging())
   {
      logQueue->addWriter(boost::make_shared<core::FileLogWriter>(
         kProgramIdentity, core::system::DebugLevel, settings.scratchPath()));
      util::enableDebugLogging(true);
   }

   boost::shared_ptr<FrameworkCommunicator> communicator = boost::make_shared<FrameworkCommunicator>(
      settings.heartbeatIntervalSeconds(), settings.threadPoolSize(), &onFrameworkError);

   // One wait only: later signals of the three kinds are absorbed by the registered set.
   boost::asio::signal_set signals(communicator->ioService(), SIGINT, SIGHUP, SIGTERM);
   signals.async_wait(&onSignalSet);

   core::Error error = core::system::ignoreSignal(core::system::SigPipe);
   if (error)
      core::log::logError(error, ERROR_LOCATION);

   error = core::system::enableCoreDumps();
   if (error)
   {
      core::log::logError(error, ERROR_LOCATION);
      return 1;
   }

   boost::shared_ptr<Api> api = boost::make_shared<Api>(settings.apiUrl(),
                                                         settings.authToken(),
                                                         settings.scratchPath(),
                                                         boost::posix_time::hours(settings.jobExpiryHours()),
                                                         boost::posix_time::hours(1),
                                                         communicator);
   api->setControlTimeout(boost::posix_time::milliseconds(
      static_cast<int64_t>(settings.controlTimeoutSeconds() * 1000 + 0.5)));
   // The start-up load may wait long on the API server, and the event loop that answers signals
   // and reads the framework's input runs only afterwards: a stop asked for meanwhile ends the
   // load at once and is an orderly stop.
   bool stoppedWhileStarting = false;
   {
      boost::shared_ptr<KubernetesApi> kubernetesApi = api->kubernetesApi();
      StartupStopWatch watch(STDIN_FILENO, [kubernetesApi]() { kubernetesApi->interruptSyncCalls(); });
      error = api->init();
      stoppedWhileStarting = watch.finish();
   }
   if (stoppedWhileStarting)
   {
      core::log::logInfoMessage("Stopping plugin...");
      return 0;
   }
   if (error)
      return core::system::exitFailure(error, ERROR_LOCATION);

   error = communicator->start();
   if (error)
      return core::system::exitFailure(error, ERROR_LOCATION);
   if (startupStderr)
   {
      // what the start logged reaches standard error before the echo ends
      logQueue->flush(kLogFlushTime);
      startupStderr->disable();
   }

   int signalNumber = 0;
   core::Error fatalError;
   {
      boost::unique_lock<boost::mutex> lock(s_mutex);
      while (!s_exit)
         s_cond.wait(lock);
      signalNumber = s_signal;
      fatalError = s_fatalError;
   }

   if (signalNumber != 0)
      core::log::logInfoMessage("Received signal " + core::safe_convert::numberToString(signalNumber, true));
   if (fatalError)
      logFatalError(fatalError);
   core::log::logInfoMessage("Stopping plugin...");
   // The suspension records still being written land first, so that the next start reads each
   // job as the framework last heard of it: within the control time-out, and no more than 10 s.
   // The event loop runs on meanwhile, unless a failed channel has stopped it already (then
   // nothing can land, and the wait only logs what is left).
   const boost::posix_time::time_duration controlTimeout =
      boost::posix_time::milliseconds(static_cast<int64_t>(settings.controlTimeoutSeconds() * 1000 + 0.5));
   api->waitForRecordWrites(communicator->ioService().stopped()
                               ? boost::posix_time::time_duration(0, 0, 0)
                               : std::min<boost::posix_time::time_duration>(controlTimeout,
                                                                            boost::posix_time::seconds(10)));
   communicator->stop();
   communicator->waitForExit();
   // What was still being written can no longer land; what waited for it lets go of the back end.
   api->abandonRecordWrites();
   return 0;
}

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
