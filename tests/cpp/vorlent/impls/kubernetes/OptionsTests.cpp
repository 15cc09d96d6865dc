/*
 * Tests the reading of the Kubernetes vorlent options: defaults and given values, the refusals
 * that stop with status 1, help and test-config stopping with 0, configuration-file values taking
 * precedence over the command line, the file's path from the environment, and how the scratch path
 * is prepared. Each test gets a fresh temporary directory from SetUp, removed in TearDown. read()
 * builds a real argv and clears the captured warnings, so warnings_ only ever holds the last
 * read's messages.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <core/system/Privileges.hpp>

#include <vorlent/impls/kubernetes/Options.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

// A temporary directory for scratch paths and configuration files.
class OptionsTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      // Each % in the pattern becomes a random hexadecimal digit, so concurrent test runs get
      // separate directories.
      dir_ = boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("options-%%%%-%%%%");
      boost::filesystem::create_directories(dir_);
   }

   // Also removes whatever scratch directories and configuration files the reads and tests left
   // inside.
   void TearDown() override { boost::filesystem::remove_all(dir_); }

   std::string path(const std::string& name) const { return (dir_ / name).string(); }

   // Reads the arguments (after the program name) with the given configuration file.
   core::ProgramStatus read(Options& options,
                            std::vector<std::string> args,
                            const std::string& configFile = std::string())
   {
      // The program name goes first because read() receives argc/argv exactly as main would, with
      // argv[0] not an option.
      args.insert(args.begin(), "quarvel-kubernetes-vorlent");
      std::vector<char*> argv;
      for (std::string& arg : args)
         argv.push_back(&arg[0]);
      // A terminating null entry, as argv[argc] is in a real program's arguments.
      argv.push_back(nullptr);
      warnings_.str(std::string());
      return options.read(static_cast<int>(args.size()), argv.data(), warnings_, configFile);
   }

   std::vector<std::string> required() const
   {
      // An API URL, an auth token and a scratch path inside the test directory; dropping either of
      // the first two makes the read refuse.
      return {"--api-url", "https://127.0.0.1:6443", "--auth-token", "token", "--scratch-path", path("scratch")};
   }

   boost::filesystem::path dir_;
   std::ostringstream warnings_;
};

TEST_F(OptionsTest, DefaultsAndGivenValues)
{
   Options options;
   core::ProgramStatus status = read(options, required());
   ASSERT_FALSE(status.exit());
   EXPECT_EQ(24u, options.jobExpiryHours());
   EXPECT_EQ("quarvel-server", options.serverUser());
   EXPECT_FALSE(options.enableDebugLogging());
   EXPECT_EQ(5u, options.heartbeatIntervalSeconds());
   EXPECT_EQ("https://127.0.0.1:6443", options.apiUrl());
   EXPECT_EQ("token", options.authToken());
   // The default depends on the machine's hardware threads, so only its floor of four is checked
   // here.
   EXPECT_GE(options.threadPoolSize(), 4u);
   EXPECT_EQ(30.0, options.controlTimeoutSeconds());

   std::vector<std::string> args = required();
   // Zero is accepted for job expiry and heartbeat interval, unlike for thread-pool-size.
   args.insert(args.end(), {"--job-expiry-hours", "0", "--thread-pool-size", "2", "--heartbeat-interval-seconds",
                            "0", "--enable-debug-logging", "1", "--server-user", "someone",
                            "--control-timeout-seconds", "0.5"});
   Options given;
   ASSERT_FALSE(read(given, args).exit());
   EXPECT_EQ(0u, given.jobExpiryHours());
   EXPECT_EQ(2u, given.threadPoolSize());
   EXPECT_EQ(0u, given.heartbeatIntervalSeconds());
   EXPECT_TRUE(given.enableDebugLogging());
   EXPECT_EQ("someone", given.serverUser());
   EXPECT_EQ(0.5, given.controlTimeoutSeconds());
}

TEST_F(OptionsTest, DefaultPoolHasAtLeastFourThreads)
{
   // Pairs of {hardware threads, expected pool size}: below four the size is raised to 4, from
   // four up it equals the hardware count.
   const unsigned int cases[][2] = {{0, 4}, {1, 4}, {2, 4}, {4, 4}, {5, 5}, {8, 8}, {64, 64}};
   for (const auto& c : cases)
      EXPECT_EQ(c[1], Options::defaultThreadPoolSize(c[0])) << c[0] << " hardware threads";
}

TEST_F(OptionsTest, RefusedSettingsStopWithStatusOne)
{
   struct Case
   {
      std::vector<std::string> extra;
      bool withRequired;
      std::string warning;
   };
   // An empty warning means only the status is checked for that case.
   const Case cases[] = {
      {{"--auth-token", "t", "--scratch-path", path("s")}, false, ""},           // no api-url
      {{"--api-url", "http://h", "--scratch-path", path("s")}, false, ""},       // no auth-token
      {{"--thread-pool-size", "0"}, true, "thread-pool-size must be between 1 and 4096"},
      {{"--thread-pool-size", "-1"}, true, "thread-pool-size must be between 1 and 4096"},
      {{"--thread-pool-size", "many"}, true, ""},
      {{"--job-expiry-hours", "-1"}, true, "job-expiry-hours must be at most"},
      {{"--control-timeout-seconds", "0"}, true, "control-timeout-seconds must be above 0 and at most 3600"},
      {{"--control-timeout-seconds", "3601"}, true, "control-timeout-seconds must be above 0 and at most 3600"},
      {{"--control-timeout-seconds", "nan"}, true, ""},
      {{"--enable-debug-logging"}, true, ""},                                    // takes a value
      {{"--no-such-option", "1"}, true, ""},
   };
   for (const Case& c : cases)
   {
      std::vector<std::string> args = c.withRequired ? required() : std::vector<std::string>();
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      Options options;
      core::ProgramStatus status = read(options, args);
      EXPECT_TRUE(status.exit()) << c.extra[0];
      EXPECT_EQ(1, status.exitCode()) << c.extra[0];
      // find("") returns 0, never npos, so a case with an empty warning always passes this check.
      EXPECT_NE(std::string::npos, warnings_.str().find(c.warning)) << warnings_.str();
   }
   // Nothing was refused for a reason found after the scratch path was prepared.
   EXPECT_FALSE(boost::filesystem::exists(path("scratch")));
}

TEST_F(OptionsTest, HelpAndTestConfigStopWithZeroWithoutScratchDirectory)
{
   // Both stop with status 0 before the scratch directory is made, even though a valid scratch
   // path is given.
   for (const char* option : {"--help", "--test-config"})
   {
      std::vector<std::string> args = required();
      args.push_back(option);
      Options options;
      core::ProgramStatus status = read(options, args);
      EXPECT_TRUE(status.exit()) << option;
      EXPECT_EQ(0, status.exitCode()) << option;
      EXPECT_FALSE(boost::filesystem::exists(path("scratch"))) << option;
   }

   // test-config checks the values too.
   std::vector<std::string> args = required();
   // With a pool size of 0, test-config still validates and stops with 1 rather than 0.
   args.insert(args.end(), {"--test-config", "--thread-pool-size", "0"});
   Options options;
   EXPECT_EQ(1, read(options, args).exitCode());
}

TEST_F(OptionsTest, ConfigurationFileWinsOverCommandLine)
{
   {
      std::ofstream file(path("vorlent.conf"));
      file << "api-url=http://from-file:8080\nauth-token=file-token\njob-expiry-hours=7\n";
   }
   std::vector<std::string> args = required();
   // The file sets job-expiry-hours to 7, so 7 rather than 3 shows the file's value wins.
   args.insert(args.end(), {"--job-expiry-hours", "3"});
   Options options;
   ASSERT_FALSE(read(options, args, path("vorlent.conf")).exit());
   EXPECT_EQ("http://from-file:8080", options.apiUrl());
   EXPECT_EQ("file-token", options.authToken());
   EXPECT_EQ(7u, options.jobExpiryHours());

   // The required options may come from the file alone; a missing file is no error.
   Options fromFile;
   // Only the scratch path is on the command line; api-url and auth-token come from the file.
   ASSERT_FALSE(read(fromFile, {"--scratch-path", path("scratch")}, path("vorlent.conf")).exit());
   EXPECT_EQ("file-token", fromFile.authToken());
   Options noFile;
   // A missing file adds no values, so the read fails for lack of api-url and auth-token and stops
   // with 1.
   EXPECT_EQ(1, read(noFile, {"--scratch-path", path("scratch")}, path("missing.conf")).exitCode());

   // An unknown entry in the file is an option error.
   {
      std::ofstream file(path("bad.conf"));
      file << "no-such-option=1\n";
   }
   Options bad;
   // The command line is complete here, so only the file's unknown key can cause the status of 1.
   EXPECT_EQ(1, read(bad, required(), path("bad.conf")).exitCode());
}

TEST_F(OptionsTest, ConfigurationFileThatCannotBeReachedEndsTheStart)
{
   // Root searches any directory, so the start runs in a child as "nobody".
   boost::filesystem::create_directories(path("locked"));
   {
      std::ofstream file(path("locked/vorlent.conf"));
      file << "api-url=http://from-file:8080\nauth-token=file-token\n";
   }
   // With mode 0 the directory cannot be searched, so a user other than root cannot open the file
   // inside it.
   ASSERT_EQ(0, ::chmod(path("locked").c_str(), 0));
   boost::filesystem::create_directories(path("scratch"));
   // The scratch directory is open to all, so the other user is not held up by it.
   ASSERT_EQ(0, ::chmod(path("scratch").c_str(), 0777));

   auto startAsAnotherUser = [&]() {
      // EXPECT_EXIT runs the lambda in a child process. A non-zero result from the privilege drop
      // ends it with 2, and the read ends it with 0 only if it stopped with status 1, otherwise 3.
      if (::geteuid() == 0 && core::system::permanentlyDropPriv("nobody"))
         ::_exit(2);
      Options options;
      ::_exit(read(options, required(), path("locked/vorlent.conf")).exitCode() == 1 ? 0 : 3);
   };
   EXPECT_EXIT(startAsAnotherUser(), ::testing::ExitedWithCode(0), "");
   ::chmod(path("locked").c_str(), 0700);
}

TEST_F(OptionsTest, ConfigurationFileFromEnvironment)
{
   // With the variable unset, the built-in default path is returned.
   EXPECT_EQ("/etc/quarvel/vorlent.kubernetes.conf", Options::configFilePath());
   ::setenv(kConfigFileEnvironmentVariable, "/tmp/elsewhere.conf", 1);
   EXPECT_EQ("/tmp/elsewhere.conf", Options::configFilePath());
   ::unsetenv(kConfigFileEnvironmentVariable);
}

TEST_F(OptionsTest, ScratchDirectoryIsCreatedWithMode0755)
{
   // A umask of 077 would turn a default creation mode into 0700, so finding 0755 shows the mode
   // is set regardless of the umask.
   const mode_t saved = ::umask(077);
   std::vector<std::string> args = required();
   // The last element of required() is the scratch path; a/b do not exist yet, so the parent
   // directories must be created too.
   args.back() = path("a/b/scratch");
   Options options;
   core::ProgramStatus status = read(options, args);
   ::umask(saved);
   ASSERT_FALSE(status.exit());
   struct stat info;
   ASSERT_EQ(0, ::stat(path("a/b/scratch").c_str(), &info));
   EXPECT_TRUE(S_ISDIR(info.st_mode));
   // Masking with 07777 keeps the permission and special bits and drops the file-type bits.
   EXPECT_EQ(0755u, info.st_mode & 07777);
}

TEST_F(OptionsTest, ExistingScratchPathKeepsItsMode)
{
   boost::filesystem::create_directories(path("scratch"));
   ::chmod(path("scratch").c_str(), 0700);
   { std::ofstream file(path("plain-file")); }
   ::chmod(path("plain-file").c_str(), 0600);

   // An existing directory and an existing plain file are both accepted, and neither one's mode is
   // changed.
   for (const char* name : {"scratch", "plain-file"})
   {
      std::vector<std::string> args = required();
      args.back() = path(name);
      Options options;
      EXPECT_FALSE(read(options, args).exit()) << name;
      struct stat info;
      ASSERT_EQ(0, ::stat(path(name).c_str(), &info));
      EXPECT_EQ(std::string(name) == "scratch" ? 0700u : 0600u, info.st_mode & 07777) << name;
   }
}

TEST_F(OptionsTest, ScratchPathThatCannotBeCreatedStopsWithTwo)
{
   { std::ofstream file(path("plain-file")); }
   std::vector<std::string> args = required();
   // The parent is a regular file, so the directory cannot be created and the read stops with 2.
   args.back() = path("plain-file/scratch");
   Options options;
   core::ProgramStatus status = read(options, args);
   EXPECT_TRUE(status.exit());
   EXPECT_EQ(2, status.exitCode());
   // The message is compared exactly, trailing space included.
   EXPECT_EQ("Invalid scratch path - please ensure that it exists ", warnings_.str());
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
