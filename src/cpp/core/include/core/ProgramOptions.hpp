#pragma once

#include <string>
#include <vector>

#include <boost/program_options/options_description.hpp>
#include <boost/program_options/positional_options.hpp>
#include <boost/program_options/variables_map.hpp>

#include <core/Error.hpp>
#include <core/ProgramStatus.hpp>

namespace quarvel {
namespace core {
namespace program_options {

// What a program declares: the options of its command line and of its configuration file (a
// program may put the same options into both) and the configuration file to read.
class OptionsDescription
{
public:
   OptionsDescription(const std::string& programName, const std::string& defaultConfigFile);
   virtual ~OptionsDescription();

   std::string programName;
   // The configuration file to read; the empty text means none.
   std::string defaultConfigFile;
   boost::program_options::options_description commandLine;
   boost::program_options::positional_options_description positionalOptions;
   boost::program_options::options_description configFile;
};

// Reads the options from the command line and the configuration file, adds the general options
// "help", "test-config" and "config-file", answers them, and checks that every declared option
// has a value (given or default). Every problem is reported once (reportError) and gives
// ProgramStatus::exitFailure(); help gives exitSuccess() and is written to standard error.
//
// The configuration file is read unless it is missing (configFileToRead). With fileFirst it is read before the
// command line, and its values win over the command line's; "config-file" then changes only the
// path that messages name. Without it the command line is read first and wins, and "config-file"
// chooses the file ("none" for no file).
//
// unrecognizedTokens, when given, allows undeclared options on the command line and receives
// their tokens and the positional arguments. *helpShown tells whether help was written.
ProgramStatus read(const OptionsDescription& optionsDescription,
                   int argc,
                   char* const* argv,
                   std::vector<std::string>* unrecognizedTokens,
                   bool* helpShown,
                   bool skipUndeclaredInFile,
                   bool fileFirst);

// The configuration file to read: the path, unless it is empty, "none" or missing (it, or a
// directory on its way, does not exist). A path whose state cannot be read, such as one through a
// directory that may not be searched, is to be read, so that the failure to open it is reported.
std::string configFileToRead(const std::string& configFile);

// Parses the command line (argv[0] skipped) into vm; errors of the option library pass to the
// caller as exceptions.
void parseCommandLine(boost::program_options::variables_map& vm,
                      const OptionsDescription& optionsDescription,
                      const boost::program_options::options_description& commandLineGroups,
                      int argc,
                      char* const* argv,
                      std::vector<std::string>* unrecognizedTokens);

// Reads the configuration file into vm; true when it was read or configFile is empty, false
// after a problem was reported.
bool parseConfigFile(boost::program_options::variables_map& vm,
                     const std::string& configFile,
                     const OptionsDescription& optionsDescription,
                     bool skipUndeclaredInFile);

// To standard error when it is a terminal, else to the log as an error entry.
void reportError(const std::string& message, const ErrorLocation& location);

// "WARNINGS: " and the message to standard error when it is a terminal, else to the log as a
// warning entry.
void reportWarnings(const std::string& message, const ErrorLocation& location);

}  // namespace program_options
}  // namespace core
}  // namespace quarvel
