#include <vorlent/impls/kubernetes/Options.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include <boost/program_options.hpp>
#include <boost/thread/thread.hpp>

#include <core/Error.hpp>
#include <core/Log.hpp>
#include <core/ProgramOptions.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

const char* const kProgramIdentity = "quarvel-kubernetes-vorlent";
const char* const kDefaultConfigFile = "/etc/quarvel/vorlent.kubernetes.conf";
const char* const kConfigFileEnvironmentVariable = "QUARVEL_KUBERNETES_VORLENT_CONFIG";

namespace {

// Without a pool thread nothing would run the event loop: no request would be read and neither
// a signal nor the end of input could stop the plugin. The upper bound catches a negative number,
// which the option library reads as a huge unsigned value.
const uint32_t kMaxThreadPoolSize = 4096;

// Beyond this the expiry in microseconds would overflow; a negative number reads as a huge
// unsigned value, and an overflowed expiry would prune every job at once.
const uint32_t kMaxJobExpiryHours = 1000000;

} // anonymous namespace

Options::Options()
   : jobExpiryHours_(24),
     enableDebugLogging_(false),
     threadPoolSize_(4),
     heartbeatIntervalSeconds_(5)
{
}

Options::~Options()
{
}

uint32_t Options::defaultThreadPoolSize(unsigned int hardwareThreads)
{
   return hardwareThreads >= 5 ? hardwareThreads : 4;
}

std::string Options::configFilePath()
{
   const char* overridden = std::getenv(kConfigFileEnvironmentVariable);
   if (overridden && *overridden)
      return overridden;
   return kDefaultConfigFile;
}

core::ProgramStatus Options::read(int argc, char* const argv[], std::ostream& warnings)
{
   return read(argc, argv, warnings, configFilePath());
}

core::ProgramStatus Options::read(int argc,
                                  char* const argv[],
                                  std::ostream& warnings,
                                  const std::string& configFile)
{
   namespace po = boost::program_options;

   po::options_description program("program", po::options_description::m_default_line_length,
                                   po::options_description::m_default_line_length / 2);
   program.add_options()
      ("scratch-path",
       po::value<std::string>(&scratchPath_)->default_value("/var/lib/quarvel-vorlent"),
       "scratch path where miscellaneous data is stored")
      ("job-expiry-hours",
       po::value<uint32_t>(&jobExpiryHours_)->default_value(24),
       "amount of hours before completed jobs are removed from the system")
      ("server-user",
       po::value<std::string>(&serverUser_)->default_value("quarvel-server"),
       "server user to run as")
      ("enable-debug-logging",
       po::value<bool>(&enableDebugLogging_)->default_value(false),
       "whether or not to enable verbose debug logging")
      ("thread-pool-size",
       po::value<uint32_t>(&threadPoolSize_)->default_value(
          defaultThreadPoolSize(boost::thread::hardware_concurrency())),
       "total number of threads to use for thread pool")
      ("heartbeat-interval-seconds",
       po::value<uint32_t>(&heartbeatIntervalSeconds_)->default_value(5),
       "heartbeat interval in seconds - 0 to disable")
      ("control-timeout-seconds",
       po::value<double>(&controlTimeoutSeconds_)->default_value(30),
       "seconds within which a suspend, resume, stop or kill is answered; one whose outcome is not "
       "known by then fails")
      ("api-url", po::value<std::string>(&apiUrl_), "URL of the Kubernetes API")
      ("auth-token", po::value<std::string>(&authToken_),
       "auth token to use for authenticating with Kubernetes");

   // The file is named unless it is missing; the option reader then reads it before the command
   // line, so that its values win. One that is there but cannot be opened (or whose directory
   // cannot be searched) ends the start as an option error.
   const std::string file = core::program_options::configFileToRead(configFile);

   core::program_options::OptionsDescription description(kProgramIdentity, file);
   description.commandLine.add(program);
   description.configFile.add(program);

   bool helpShown = false;
   core::ProgramStatus status =
      core::program_options::read(description, argc, argv, nullptr, &helpShown, false, true);
   if (helpShown || (status.exit() && status.exitCode() != 0))
      return status;

   // Reached after a successful read, and for test-config, which checks the values too.
   if (threadPoolSize_ == 0 || threadPoolSize_ > kMaxThreadPoolSize)
   {
      warnings << "thread-pool-size must be between 1 and " << kMaxThreadPoolSize << " (given "
               << threadPoolSize_ << ")";
      return core::ProgramStatus::exitFailure();
   }
   if (!(controlTimeoutSeconds_ > 0 && controlTimeoutSeconds_ <= 3600))
   {
      warnings << "control-timeout-seconds must be above 0 and at most 3600 (given " << controlTimeoutSeconds_
               << ")";
      return core::ProgramStatus::exitFailure();
   }
   if (jobExpiryHours_ > kMaxJobExpiryHours)
   {
      warnings << "job-expiry-hours must be at most " << kMaxJobExpiryHours << " (given " << jobExpiryHours_
               << ")";
      return core::ProgramStatus::exitFailure();
   }

   if (status.exit())
      return status;

   return prepareScratchPath(warnings);
}

core::ProgramStatus Options::prepareScratchPath(std::ostream& warnings)
{
   core::FilePath scratchPath(scratchPath_);
   if (scratchPath.exists())
      return core::ProgramStatus::run();

   core::Error error = scratchPath.ensureDirectory();
   if (error)
   {
      warnings << "Invalid scratch path - please ensure that it exists ";
      return core::ProgramStatus(true, 2);
   }

   if (::chmod(scratchPath.absolutePath().c_str(), S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH) != 0)
   {
      const int number = errno;
      core::Error chmodError = core::systemError(number, ERROR_LOCATION);
      chmodError.addProperty("path", scratchPath.absolutePath());
      core::log::logError(chmodError, ERROR_LOCATION);
      warnings << "Could not set permissions on scratch path - it is recommended to set them to rwxr-xr-x";
      return core::ProgramStatus(true, number);
   }

   return core::ProgramStatus::run();
}

Options& options()
{
   static Options instance;
   return instance;
}

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
