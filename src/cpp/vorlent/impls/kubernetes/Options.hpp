/*
 * Options.hpp
 *
 * The settings of quarvel-kubernetes-vorlent, read from the configuration file and the command
 * line (the file first; a value given in both places comes from the file), and the preparation of
 * the scratch directory.
 */

#ifndef VORLENT_IMPLS_KUBERNETES_OPTIONS_HPP
#define VORLENT_IMPLS_KUBERNETES_OPTIONS_HPP

#include <cstdint>
#include <ostream>
#include <string>

#include <boost/noncopyable.hpp>

#include <core/FilePath.hpp>
#include <core/ProgramStatus.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

// The program identity: syslog identity, debug log file name and program name in option texts.
extern const char* const kProgramIdentity;

// The configuration file read when it exists.
extern const char* const kDefaultConfigFile;

// Names another configuration file in place of the default one. Meant for tests, which cannot
// write below /etc; the plugin's own documentation says so.
extern const char* const kConfigFileEnvironmentVariable;

class Options : boost::noncopyable
{
public:
   Options();
   virtual ~Options();

   // Reads the options. Texts meant for the user (the scratch path and thread-pool problems) are
   // written to warnings; option errors are reported by the option library itself. A stop result
   // carries the exit status: 0 for help and test-config, 1 for option errors and a thread-pool
   // size of 0, 2 when the scratch directory cannot be created, the error number when a created
   // scratch directory's mode cannot be set.
   core::ProgramStatus read(int argc, char* const argv[], std::ostream& warnings);

   // As read(), with the configuration file to use when it exists (the empty text for none).
   core::ProgramStatus read(int argc,
                            char* const argv[],
                            std::ostream& warnings,
                            const std::string& configFile);

   // The configuration file that read() uses: the environment override, else the default.
   static std::string configFilePath();

   core::FilePath scratchPath() const { return core::FilePath(scratchPath_); }
   uint32_t jobExpiryHours() const { return jobExpiryHours_; }
   const std::string& serverUser() const { return serverUser_; }
   bool enableDebugLogging() const { return enableDebugLogging_; }
   uint32_t threadPoolSize() const { return threadPoolSize_; }
   uint32_t heartbeatIntervalSeconds() const { return heartbeatIntervalSeconds_; }
   // The bound of a suspend, resume, stop or kill, in seconds (fractions allowed).
   double controlTimeoutSeconds() const { return controlTimeoutSeconds_; }
   const std::string& apiUrl() const { return apiUrl_; }
   // A secret: handed to the back end, never logged.
   const std::string& authToken() const { return authToken_; }

   // The default of thread-pool-size: the hardware threads when there are 5 or more, else 4.
   static uint32_t defaultThreadPoolSize(unsigned int hardwareThreads);

private:
   core::ProgramStatus prepareScratchPath(std::ostream& warnings);

   std::string scratchPath_;
   uint32_t jobExpiryHours_;
   std::string serverUser_;
   bool enableDebugLogging_;
   uint32_t threadPoolSize_;
   uint32_t heartbeatIntervalSeconds_;
   double controlTimeoutSeconds_;
   std::string apiUrl_;
   std::string authToken_;
};

// The one instance of the process, made at the first call.
Options& options();

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
