/*
 * Tests reading program options from the command line and a configuration file: the values that
 * end up in the settings, the returned status, and the single error entry logged for each failure.
 * Both option groups of a description are bound to the same Settings. With fileFirst true, file
 * values win over command-line ones; with false, the command line wins. Each read runs with log
 * entries and std::cerr captured, and the fixture's temporary directory holds the configuration
 * files. Tests are skipped when standard error is a terminal, since reports then go there instead
 * of the log.
 */
#include <core/ProgramOptions.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include <gtest/gtest.h>

#include <core/system/Privileges.hpp>

#include "FileTestSupport.hpp"

namespace quarvel {
namespace core {
namespace program_options {
namespace {

namespace po = boost::program_options;
using file_test::LogCapture;
using file_test::TempDir;
using file_test::writeFile;

struct Settings
{
   std::string apiUrl;
   std::string authToken;
   int jobExpiryHours = 0;
   bool enableDebugLogging = false;
};

// Called for both groups, so the command line and the file fill one Settings. job-expiry-hours
// defaults to 24, which the cases expect when neither source gives it.
void declare(po::options_description& group, Settings* pSettings)
{
   group.add_options()
      ("api-url", po::value<std::string>(&pSettings->apiUrl), "cluster API URL")
      ("auth-token", po::value<std::string>(&pSettings->authToken), "bearer token")
      ("job-expiry-hours", po::value<int>(&pSettings->jobExpiryHours)->default_value(24), "hours")
      ("enable-debug-logging", po::value<bool>(&pSettings->enableDebugLogging)->default_value(false), "debug");
}

// Captures what is written to standard error meanwhile.
class StderrCapture
{
public:
   // captured_ is declared before pSaved_ and so is built first, which makes its buffer valid when
   // it is swapped into std::cerr. Only the stream object is redirected, not descriptor 2.
   StderrCapture() : pSaved_(std::cerr.rdbuf(captured_.rdbuf())) {}
   // Puts the saved buffer back before captured_ is destroyed, so std::cerr never points at a dead
   // buffer.
   ~StderrCapture() { std::cerr.rdbuf(pSaved_); }
   std::string text() const { return captured_.str(); }

private:
   std::ostringstream captured_;
   std::streambuf* pSaved_;
};

struct ReadResult
{
   // Starts as run(), so a default ReadResult means the program goes on.
   ProgramStatus status = ProgramStatus::run();
   bool helpShown = false;
   std::vector<file_test::LogEntry> entries;
   std::string stderrText;
};

class ProgramOptionsTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      if (::isatty(STDERR_FILENO))
         GTEST_SKIP() << "reports go to the terminal, not to the log";
   }

   std::string configPath() const { return dir_.at("vorlent.conf"); }

   ReadResult read(std::vector<std::string> args,
                   const std::string& defaultConfigFile,
                   bool fileFirst = true,
                   std::vector<std::string>* pUnrecognized = nullptr)
   {
      // A fresh description per call; its default file is the one read unless the command line
      // decides otherwise.
      OptionsDescription description("vorlent", defaultConfigFile);
      declare(description.commandLine, &settings_);
      declare(description.configFile, &settings_);
      return readWith(description, args, fileFirst, pUnrecognized);
   }

   ReadResult readWith(const OptionsDescription& description,
                       std::vector<std::string> args,
                       bool fileFirst,
                       std::vector<std::string>* pUnrecognized = nullptr)
   {
      // argv[0] is the program name, which the parser skips.
      args.insert(args.begin(), "vorlent");
      std::vector<char*> argv;
      // The pointers point into args, which lives until read returns. The list ends with a null
      // pointer as a real argv does, and the count excludes it.
      for (std::string& arg : args)
         argv.push_back(&arg[0]);
      argv.push_back(nullptr);

      ReadResult result;
      // Both captures last only while read runs. Starting the LogCapture clears entries left from
      // an earlier capture, so the result holds this read's entries only.
      LogCapture capture;
      StderrCapture errors;
      result.status = program_options::read(description, static_cast<int>(args.size()), argv.data(),
                                            pUnrecognized, &result.helpShown, false, fileFirst);
      result.entries = capture.entries();
      result.stderrText = errors.text();
      return result;
   }

   TempDir dir_;
   Settings settings_;
};

// Expects exactly one error entry with the message, or none when the message is empty.
void expectReport(const ReadResult& result, const std::string& message)
{
   if (message.empty())
   {
      // The streamed text is evaluated only when the check fails, so front() is reached only when
      // an entry exists.
      EXPECT_TRUE(result.entries.empty()) << result.entries.front().message;
      return;
   }
   ASSERT_EQ(1u, result.entries.size());
   EXPECT_EQ(system::ErrorLevel, result.entries[0].level);
   // rfind from position 0 matches only at the start, so this checks a prefix; the place of
   // logging that follows varies.
   EXPECT_EQ(0u, result.entries[0].message.rfind("ERROR " + message + "; LOGGED FROM: ", 0))
      << result.entries[0].message;
}

struct OptionsCase
{
   const char* name;
   std::vector<std::string> args;
   const char* configFile;  // content of the configuration file; null: no file
   bool exit;
   int exitCode;
   std::string message;  // "@" stands for the configuration file's path
   std::string apiUrl;   // checked when the program runs
   int jobExpiryHours;
};

TEST_F(ProgramOptionsTest, CommandLinesAndConfigurationFiles)
{
   const std::string full = "api-url=http://file\nauth-token=file-token\n";
   // With the default file-first reading, the file wins and the command line only fills options
   // the file lacks. Once a file is in use, even command-line errors name its path; with no file,
   // no path appears.
   const OptionsCase cases[] = {
      {"command line alone", {"--api-url", "http://cmd", "--auth-token", "t"}, nullptr, false, 0, "", "http://cmd", 24},
      {"file alone", {}, full.c_str(), false, 0, "", "http://file", 24},
      {"file beats command line",
       {"--api-url", "http://cmd", "--job-expiry-hours", "7"},
       "api-url=http://file\nauth-token=x\njob-expiry-hours=5\n", false, 0, "", "http://file", 5},
      {"command line fills what the file lacks",
       {"--auth-token", "t", "--job-expiry-hours", "7"}, "api-url=http://file\n", false, 0, "", "http://file", 7},
      {"sections and comments", {}, "# comment\napi-url = http://spaced\n\nauth-token=x\n", false, 0, "",
       "http://spaced", 24},
      {"help with required options missing", {"--help"}, nullptr, true, 0, "", "", 0},
      {"help and test-config", {"--help", "--test-config"}, nullptr, true, 0, "", "", 0},
      {"test-config complete", {"--test-config"}, full.c_str(), true, 0, "", "", 0},
      {"test-config incomplete", {"--test-config"}, "api-url=http://file\n", true, 1,
       "Required option auth-token not specified", "", 0},
      {"required option missing everywhere", {"--api-url", "u"}, nullptr, true, 1,
       "Required option auth-token not specified", "", 0},
      {"unknown option, file in use", {"--bogus"}, full.c_str(), true, 1, "unrecognised option '--bogus' in config file @",
       "", 0},
      {"unknown option, no file", {"--bogus"}, nullptr, true, 1, "unrecognised option '--bogus'", "", 0},
      {"help with an unknown option", {"--help", "--bogus"}, nullptr, true, 1, "unrecognised option '--bogus'", "", 0},
      // a misspelt name is reported without the value given with it, which may be the auth token
      {"unknown option with a value", {"--auth_token=secret-token-text"}, nullptr, true, 1,
       "unrecognised option '--auth_token'", "", 0},
      {"unknown short form with a value", {"-auth-token=secret-token-text"}, full.c_str(), true, 1,
       "unrecognised option '-auth-token' in config file @", "", 0},
      {"bad value on the command line", {"--job-expiry-hours", "abc"}, full.c_str(), true, 1,
       "the argument ('abc') for option '--job-expiry-hours' is invalid in config file @", "", 0},
      {"missing value on the command line", {"--api-url"}, nullptr, true, 1,
       "the required argument for option '--api-url' is missing", "", 0},
      {"bad value in the file", {}, "api-url=u\nauth-token=t\njob-expiry-hours=abc\n", true, 1,
       "Error reading @: the argument ('abc') for option 'job-expiry-hours' is invalid", "", 0},
      {"undeclared name in the file", {}, "api-url=u\nauth-token=t\nbogus=1\n", true, 1,
       "Error reading @: unrecognised option 'bogus'", "", 0},
      // the line may hold the auth token, which must never reach a log
      {"line without a separator in the file", {}, "api-url=u\nauth-token secret-token-text\n", true, 1,
       "Error reading @: the options configuration file contains an invalid line", "", 0},
      {"bad boolean in the file", {}, "api-url=u\nauth-token=t\nenable-debug-logging=maybe\n", true, 1,
       "Error reading @: the argument ('maybe') for option 'enable-debug-logging' is invalid. Valid choices are "
       "'on|off', 'yes|no', '1|0' and 'true|false'", "", 0},
   };

   for (const OptionsCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      ::unlink(configPath().c_str());
      // The file was removed just before, so a case with no content reads no file at all.
      if (c.configFile)
         writeFile(configPath(), c.configFile);
      // The bound fields keep what the previous case's read wrote, so they are reset.
      settings_ = Settings();

      ReadResult result = read(c.args, configPath());
      EXPECT_EQ(c.exit, result.status.exit());
      EXPECT_EQ(c.exitCode, result.status.exitCode());

      std::string message = c.message;
      std::string::size_type at = message.find('@');
      // Only the first "@" is replaced, and no case holds more than one.
      if (at != std::string::npos)
         message.replace(at, 1, configPath());
      expectReport(result, message);

      // Values are only checked for cases that go on to run.
      if (!c.exit)
      {
         EXPECT_EQ(c.apiUrl, settings_.apiUrl);
         EXPECT_EQ(c.jobExpiryHours, settings_.jobExpiryHours);
      }
   }
}

TEST_F(ProgramOptionsTest, HelpListsTheOptionsOnStandardError)
{
   ReadResult result = read({"--help"}, configPath());
   // Help goes to standard error rather than the log, and the status is a successful exit.
   EXPECT_TRUE(result.helpShown);
   EXPECT_TRUE(result.status.exit());
   EXPECT_EQ(0, result.status.exitCode());
   for (const char* text : {"command-line options", "--api-url", "general", "--help", "print help message",
                            "--test-config", "test to ensure the config file is valid", "--config-file",
                            "configuration file"})
   {
      EXPECT_NE(std::string::npos, result.stderrText.find(text)) << text;
   }

   // --test-config without --help shows no help and, with every required option given, writes
   // nothing to standard error.
   result = read({"--test-config", "--api-url", "u", "--auth-token", "t"}, configPath());
   EXPECT_FALSE(result.helpShown);
   EXPECT_EQ("", result.stderrText);
}

TEST_F(ProgramOptionsTest, ConfigFileOptionNamesThePathInMessages)
{
   // An option that only the file declares, and that nobody gives.
   std::string fileOnly;
   OptionsDescription description("vorlent", configPath());
   declare(description.commandLine, &settings_);
   declare(description.configFile, &settings_);
   // Declared only in the file group, so only the file could supply it, and its absence is
   // reported with the file's path.
   description.configFile.add_options()("file-only", po::value<std::string>(&fileOnly), "file only");
   writeFile(configPath(), "api-url=u\nauth-token=t\n");

   ReadResult result = readWith(description, {}, true);
   EXPECT_EQ(1, result.status.exitCode());
   expectReport(result, "Required option file-only not specified in config file " + configPath());

   // With the file first, another path on the command line renames the file in messages only:
   // the default file is still the one read.
   result = readWith(description, {"--config-file", "/elsewhere.conf"}, true);
   EXPECT_EQ(1, result.status.exitCode());
   expectReport(result, "Required option file-only not specified in config file /elsewhere.conf");
   EXPECT_EQ("u", settings_.apiUrl);
}

TEST_F(ProgramOptionsTest, MissingConfigurationFileIsNotAnError)
{
   // An absent default file reads as no file: the program runs and nothing is logged.
   ReadResult result = read({"--api-url", "u", "--auth-token", "t"}, dir_.at("absent.conf"));
   EXPECT_FALSE(result.status.exit());
   expectReport(result, "");

   // Nothing was read, so no file is named in messages.
   result = read({"--bogus"}, dir_.at("absent.conf"));
   EXPECT_EQ(1, result.status.exitCode());
   expectReport(result, "unrecognised option '--bogus'");

   // An empty default reads no file at all.
   result = read({"--api-url", "u", "--auth-token", "t"}, "");
   EXPECT_FALSE(result.status.exit());
}

TEST_F(ProgramOptionsTest, ConfigurationFileBehindAnUnsearchableDirectoryIsAnError)
{
   // Root searches any directory, so the reading runs in a child as "nobody".
   ASSERT_EQ(0, ::mkdir(dir_.at("locked").c_str(), 0700));
   const std::string hidden = dir_.at("locked/vorlent.conf");
   writeFile(hidden, "api-url=http://file\nauth-token=file-token\n");
   // Mode 0 removes search permission, so an ordinary user cannot open the file below, although it
   // exists.
   ASSERT_EQ(0, ::chmod(dir_.at("locked").c_str(), 0));

   for (bool fileFirst : {true, false})
   {
      SCOPED_TRACE(fileFirst ? "file first" : "command line first");
      // Runs in a child process under EXPECT_EXIT, so dropping privileges leaves the other tests
      // alone. Each failing step has its own exit code (2 when dropping fails, 3 for a wrong
      // status, 4 for a wrong entry). _exit ends the child at once, without destructors or exit
      // handlers.
      auto readAsAnotherUser = [&]() {
         if (::geteuid() == 0 && system::permanentlyDropPriv("nobody"))
            ::_exit(2);
         // The open failure is reported the same way in both orders.
         ReadResult result = read({"--api-url", "u", "--auth-token", "t"}, hidden, fileFirst);
         if (result.status.exitCode() != 1)
            ::_exit(3);
         if (result.entries.size() != 1 ||
             result.entries[0].message.rfind("ERROR Unable to open config file: " + hidden + ";", 0) != 0)
            ::_exit(4);
         ::_exit(0);
      };
      EXPECT_EXIT(readAsAnotherUser(), ::testing::ExitedWithCode(0), "");
   }
   ::chmod(dir_.at("locked").c_str(), 0700);

   // Search permission was given back above, so TempDir can remove the directory. configFileToRead
   // returns "" for an absent file, also one below a missing directory, but returns the path of a
   // file that exists even when it cannot be reached; reading it then reports the open failure.
   EXPECT_EQ("", configFileToRead(dir_.at("absent.conf")));
   EXPECT_EQ("", configFileToRead(dir_.at("absent/deeper.conf")));
   EXPECT_EQ(hidden, configFileToRead(hidden));
}

TEST_F(ProgramOptionsTest, CommandLineFirst)
{
   writeFile(configPath(), "api-url=http://file\nauth-token=file-token\n");

   // The command line wins over the file.
   ReadResult result = read({"--api-url", "http://cmd"}, configPath(), false);
   EXPECT_FALSE(result.status.exit());
   EXPECT_EQ("http://cmd", settings_.apiUrl);
   EXPECT_EQ("file-token", settings_.authToken);

   // "config-file" chooses the file; "none" reads none.
   std::string other = dir_.at("other.conf");
   writeFile(other, "api-url=http://other\nauth-token=o\n");
   settings_ = Settings();
   // In command-line-first mode --config-file chooses the file that is read, not only the path
   // named in messages.
   result = read({"--config-file", other}, configPath(), false);
   EXPECT_FALSE(result.status.exit());
   EXPECT_EQ("http://other", settings_.apiUrl);

   // "none" reads no file, so the required options are missing; the single entry names api-url.
   result = read({"--config-file", "none"}, configPath(), false);
   EXPECT_EQ(1, result.status.exitCode());
   expectReport(result, "Required option api-url not specified");

   // Errors on the command line come before any file is in use.
   result = read({"--bogus"}, configPath(), false);
   // No path appears, since no file is in use yet.
   expectReport(result, "unrecognised option '--bogus'");

   // A file named on the command line must be there.
   result = read({"--config-file", dir_.at("absent.conf")}, configPath(), false);
   EXPECT_EQ(1, result.status.exitCode());
   // A file named explicitly must exist, unlike the default one.
   expectReport(result, "Unable to open config file: " + dir_.at("absent.conf"));
}

TEST_F(ProgramOptionsTest, UnrecognizedTokensAreHandedBack)
{
   // Filled beforehand to show that the vector is replaced, not appended to.
   std::vector<std::string> unrecognized{"stale"};
   ReadResult result =
      read({"--api-url", "u", "--extra=value", "--auth-token", "t", "--flag"}, "", true, &unrecognized);
   EXPECT_FALSE(result.status.exit()) << (result.entries.empty() ? "" : result.entries[0].message);
   EXPECT_EQ((std::vector<std::string>{"--extra=value", "--flag"}), unrecognized);

   // Without a mapping for positional arguments the library refuses them.
   result = read({"--api-url", "u", "--auth-token", "t", "loose"}, "", true, &unrecognized);
   EXPECT_EQ(1, result.status.exitCode());
   expectReport(result, "too many positional options have been specified on the command line");
}

TEST_F(ProgramOptionsTest, ReportsGoToTheLogWithoutATerminal)
{
   LogCapture capture;
   StderrCapture errors;
   // With standard error not a terminal, both reports go to the log at warning and error level and
   // std::cerr stays empty.
   reportWarnings("check the settings", ERROR_LOCATION);
   reportError("broken", ERROR_LOCATION);
   std::vector<file_test::LogEntry> entries = capture.entries();
   ASSERT_EQ(2u, entries.size());
   EXPECT_EQ(system::WarningLevel, entries[0].level);
   EXPECT_EQ(0u, entries[0].message.rfind("WARNING check the settings; LOGGED FROM: ", 0));
   EXPECT_EQ(system::ErrorLevel, entries[1].level);
   EXPECT_EQ(0u, entries[1].message.rfind("ERROR broken; LOGGED FROM: ", 0));
   EXPECT_EQ("", errors.text());
}

TEST(ProgramStatusTest, Factories)
{
   // run() means the program goes on, with exit code 0.
   EXPECT_FALSE(ProgramStatus::run().exit());
   EXPECT_EQ(0, ProgramStatus::run().exitCode());
   EXPECT_TRUE(ProgramStatus::exitSuccess().exit());
   EXPECT_EQ(0, ProgramStatus::exitSuccess().exitCode());
   EXPECT_TRUE(ProgramStatus::exitFailure().exit());
   EXPECT_EQ(1, ProgramStatus::exitFailure().exitCode());
   // The constructor takes the exit flag and code directly, for codes other than 0 and 1.
   EXPECT_EQ(2, ProgramStatus(true, 2).exitCode());
}

}  // namespace
}  // namespace program_options
}  // namespace core
}  // namespace quarvel
