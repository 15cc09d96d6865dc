/*
 * Collects program options from a configuration file and the command line into one
 * boost::program_options variables_map, and turns the outcome into a ProgramStatus: run, exit with
 * success, or exit with failure. read() declares the general options (help, test-config,
 * config-file) next to the caller's command-line group. It then parses the file first or the
 * command line first, depending on fileFirst. po::store keeps the first value stored for an
 * option, so the source parsed first wins when both set the same option. Failures go through
 * reportError, which prints to stderr when it is a terminal and logs otherwise.
 */
#include <core/ProgramOptions.hpp>

#include <sys/stat.h>

#include <cerrno>
#include <iostream>
#include <memory>

#include <boost/program_options/cmdline.hpp>
#include <boost/program_options/parsers.hpp>

#include <core/FilePath.hpp>
#include <core/Log.hpp>
#include <core/system/System.hpp>

namespace po = boost::program_options;

namespace quarvel {
namespace core {
namespace program_options {

namespace {

// The help line width and the width of its description column, passed to every options_description
// built here.
const unsigned kLineLength = 80;
const unsigned kDescriptionLength = 40;

// Reports the first option of the group that has no value (given or default).
bool optionsProvided(const po::variables_map& vm,
                     const po::options_description& group,
                     const std::string& configFile)
{
   // Every option in the group counts as required. The loop stops at the first name that vm does
   // not hold, so only one missing option is reported per run.
   for (const auto& pOption : group.options())
   {
      std::string name = pOption->long_name();
      if (vm.count(name) == 0)
      {
         std::string message = "Required option " + name + " not specified";
         if (!configFile.empty())
            message += " in config file " + configFile;
         reportError(message, ERROR_LOCATION);
         return false;
      }
   }
   return true;
}

}  // namespace

// A configuration file that is not there is not read and is not named in messages.
std::string configFileToRead(const std::string& configFile)
{
   // An empty name or the word "none" means there is no file. stat failing with ENOENT or ENOTDIR
   // means the path is absent. Any other stat failure, such as a permission error, keeps the name,
   // so the later open reports it.
   if (configFile.empty() || configFile == "none")
      return std::string();

   struct stat status;
   if (::stat(configFile.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR))
      return std::string();
   return configFile;
}

OptionsDescription::OptionsDescription(const std::string& programName, const std::string& defaultConfigFile)
   : programName(programName),
     defaultConfigFile(defaultConfigFile),
     commandLine("command-line options", kLineLength, kDescriptionLength),
     configFile("config-file options", kLineLength, kDescriptionLength)
{
}

OptionsDescription::~OptionsDescription() = default;

void parseCommandLine(po::variables_map& vm,
                      const OptionsDescription& optionsDescription,
                      const po::options_description& commandLineGroups,
                      int argc,
                      char* const* argv,
                      std::vector<std::string>* unrecognizedTokens)
{
   // Positional arguments are bound through positionalOptions. Unknown options are tolerated only
   // when the caller passes unrecognizedTokens; otherwise the parser throws po::unknown_option,
   // which read() catches.
   po::command_line_parser parser(argc, argv);
   parser.options(commandLineGroups).positional(optionsDescription.positionalOptions);
   if (unrecognizedTokens != nullptr)
      parser.allow_unregistered();

   po::parsed_options parsed = parser.run();
   po::store(parsed, vm);
   // notify writes bound variables such as the one behind config-file, so configFileOption is
   // valid only after this call.
   po::notify(vm);

   // include_positional makes the returned tokens also hold positional arguments, not only unknown
   // options.
   if (unrecognizedTokens != nullptr)
      *unrecognizedTokens = po::collect_unrecognized(parsed.options, po::include_positional);
}

bool parseConfigFile(po::variables_map& vm,
                     const std::string& configFile,
                     const OptionsDescription& optionsDescription,
                     bool skipUndeclaredInFile)
{
   // An empty name means there is no file to read, and that counts as success.
   if (configFile.empty())
      return true;

   std::shared_ptr<std::istream> pStream;
   Error error = FilePath(configFile).open_r(&pStream);
   if (error)
   {
      reportError("Unable to open config file: " + configFile, ERROR_LOCATION);
      return false;
   }

   try
   {
      // With skipUndeclaredInFile, names in the file that the config group does not declare are
      // skipped instead of raising an error.
      po::store(po::parse_config_file(*pStream, optionsDescription.configFile, skipUndeclaredInFile), vm);
      po::notify(vm);
      return true;
   }
   catch (const po::invalid_config_file_syntax&)
   {
      // The library's text repeats the whole line, which may hold a secret such as a token.
      reportError("Error reading " + configFile + ": the options configuration file contains an invalid line",
                  ERROR_LOCATION);
      return false;
   }
   catch (const std::exception& e)
   {
      // Other failures, such as an option the file may not hold, keep the library's own text.
      reportError("Error reading " + configFile + ": " + e.what(), ERROR_LOCATION);
      return false;
   }
}

// Every exception is caught inside, so callers see only the status. It is run to go on,
// exitSuccess after help or a passed test-config, and exitFailure on any parse or check failure.
ProgramStatus read(const OptionsDescription& optionsDescription,
                   int argc,
                   char* const* argv,
                   std::vector<std::string>* unrecognizedTokens,
                   bool* helpShown,
                   bool skipUndeclaredInFile,
                   bool fileFirst)
{
   *helpShown = false;

   // The configuration file that messages name: set while a file is in use.
   std::string configFile;
   // The value of "config-file"; its default is the default file.
   std::string configFileOption;

   try
   {
      po::options_description general("general", kLineLength, kDescriptionLength);
      general.add_options()
         ("help", "print help message")
         ("test-config", "test to ensure the config file is valid")
         ("config-file",
          po::value<std::string>(&configFileOption)->default_value(optionsDescription.defaultConfigFile),
          "configuration file");

      po::options_description commandLine(optionsDescription.commandLine);
      commandLine.add(general);

      po::variables_map vm;
      // The default file is read before the command line, so its values win where both set an
      // option. A config-file given on the command line is never read in this mode.
      if (fileFirst)
      {
         configFile = configFileToRead(optionsDescription.defaultConfigFile);
         if (!parseConfigFile(vm, configFile, optionsDescription, skipUndeclaredInFile))
            return ProgramStatus::exitFailure();

         parseCommandLine(vm, optionsDescription, commandLine, argc, argv, unrecognizedTokens);

         // A "config-file" given on the command line only renames the file in messages.
         if (!vm["config-file"].defaulted())
            configFile = configFileOption == "none" ? std::string() : configFileOption;
      }
      else
      {
         // The command line is parsed first, so its values win. config-file, whether given or
         // defaulted, then picks the file to read.
         parseCommandLine(vm, optionsDescription, commandLine, argc, argv, unrecognizedTokens);

         configFile = configFileOption == "none" ? std::string() : configFileOption;
         // A missing default file is not an error; a file named on the command line must be there.
         if (vm["config-file"].defaulted())
            configFile = configFileToRead(configFile);
         if (!parseConfigFile(vm, configFile, optionsDescription, skipUndeclaredInFile))
            return ProgramStatus::exitFailure();
      }

      // Help is checked only after both sources are parsed, so a broken config file still fails
      // first. Required options are checked after help, so help works without them.
      if (vm.count("help"))
      {
         *helpShown = true;
         // Standard output belongs to the protocol; help goes to standard error.
         std::cerr << commandLine;
         return ProgramStatus::exitSuccess();
      }

      // Options in the caller's command-line group must have a value from either source. The
      // config-file group is checked only while a file name is in use.
      if (!optionsProvided(vm, optionsDescription.commandLine, std::string()))
         return ProgramStatus::exitFailure();

      if (!configFile.empty() && !optionsProvided(vm, optionsDescription.configFile, configFile))
         return ProgramStatus::exitFailure();

      if (vm.count("test-config"))
         return ProgramStatus::exitSuccess();

      return ProgramStatus::run();
   }
   catch (const po::error& e)
   {
      std::string message = e.what();
      // The library repeats an unknown argument whole, value and all ("--auth_token=<token>"):
      // only its name is shown.
      if (const po::unknown_option* unknown = dynamic_cast<const po::unknown_option*>(&e))
      {
         const std::string token = unknown->get_option_name();
         message = "unrecognised option '" + token.substr(0, token.find('=')) + "'";
      }
      // configFile is still empty when the error came before any file was chosen.
      if (!configFile.empty())
         message += " in config file " + configFile;
      reportError(message, ERROR_LOCATION);
   }
   catch (const std::exception& e)
   {
      log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
   }
   catch (...)
   {
      log::logErrorMessage("Unknown exception", ERROR_LOCATION);
   }
   return ProgramStatus::exitFailure();
}

void reportError(const std::string& message, const ErrorLocation& location)
{
   // On a terminal the message goes straight to the user; otherwise it goes to the log together
   // with its location.
   if (system::stderrIsTerminal())
      std::cerr << message << std::endl;
   else
      log::logErrorMessage(message, location);
}

void reportWarnings(const std::string& message, const ErrorLocation& location)
{
   if (system::stderrIsTerminal())
      std::cerr << "WARNINGS: " << message << std::endl;
   else
      log::logWarningMessage(message, location);
}

}  // namespace program_options
}  // namespace core
}  // namespace quarvel
