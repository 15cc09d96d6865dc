#include <vorlent/impls/kubernetes/KubernetesVorlentMain.hpp>

#include <csignal>
#include <sstream>
#include <string>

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
#include <core/SafeConvert.hpp>
#include <core/SyslogLogWriter.hpp>
#include <core/system/ProcessSettings.hpp>
#include <core/system/System.hpp>

#include <vorlent/impls/FrameworkCommunicator.hpp>
#include <vorlent/impls/Util.hpp>
#include <vorlent/impls/kubernetes/Api.hpp>
#include <vorlent/impls/kubernetes/Options.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

namespace {

// The exit flag, read and written only with s_mutex held.
boost::mutex s_mutex;
boost::condition_variable s_cond;
bool s_exit = false;

void signalShutdown()
{
   boost::lock_guard<boost::mutex> lock(s_mutex);
   s_exit = true;
   s_cond.notify_all();
}

void onSignal(int signalNumber)
{
   core::log::logInfoMessage("Received signal " + core::safe_convert::numberToString(signalNumber, true));
   signalShutdown();
}

void onFrameworkError(const core::Error& error)
{
   core::log::logError(error, ERROR_LOCATION);
   core::log::logErrorMessage("Received fatal error while attempting to communicate with Job Vorlent Framework.",
                              ERROR_LOCATION);
   signalShutdown();
}

void onSignalSet(const boost::system::error_code& ec, int signalNumber)
{
   // A cancelled wait (the set destroyed at exit) is no request to stop.
   if (ec)
      return;
   onSignal(signalNumber);
}

} // anonymous namespace

int kubernetesVorlentMain(int argc, char* argv[])
{
   core::system::addLogWriter(
      boost::make_shared<core::SyslogLogWriter>(kProgramIdentity, core::system::InfoLevel));

   Options& settings = options();
   std::ostringstream warnings;
   core::ProgramStatus status = settings.read(argc, argv, warnings);
   if (!warnings.str().empty())
      core::program_options::reportWarnings(warnings.str(), ERROR_LOCATION);
   if (status.exit())
      return status.exitCode();

   if (settings.enableDebugLogging())
   {
      core::system::addLogWriter(boost::make_shared<core::FileLogWriter>(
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
   error = api->init();
   if (error)
      return core::system::exitFailure(error, ERROR_LOCATION);

   error = communicator->start();
   if (error)
      return core::system::exitFailure(error, ERROR_LOCATION);

   {
      boost::unique_lock<boost::mutex> lock(s_mutex);
      while (!s_exit)
         s_cond.wait(lock);
   }

   core::log::logInfoMessage("Stopping plugin...");
   communicator->stop();
   communicator->waitForExit();
   return 0;
}

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
