/*
 * ProcessLaunchTests.cpp
 *
 * Running a program in place, launching one in its own process group, and daemonizing. Whatever
 * replaces or detaches the calling process runs in a forked child.
 */

#include <core/system/ProcessLaunch.hpp>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <core/FileTestSupport.hpp>

#include "ChildTestSupport.hpp"
#include "InChild.hpp"

namespace quarvel {
namespace core {
namespace system {
namespace {

using child_test::readWholeFile;
using child_test::waitUntil;

// Sets the process variables that a launched program's environment copies, and puts them back.
class LaunchEnvironment
{
public:
   // Saves each of the four variables (or the fact that it is unset) before overriding them, so
   // the destructor can restore them.
   LaunchEnvironment()
   {
      for (const char* name : kNames)
      {
         const char* value = ::getenv(name);
         // false marks an unset variable; it is restored with unsetenv, not set to an empty
         // string.
         saved_.push_back(value == nullptr ? std::make_pair(false, std::string()) : std::make_pair(true, std::string(value)));
      }
      ::setenv("PATH", "/usr/bin:/bin", 1);
      ::unsetenv("MANPATH");
      ::unsetenv("LANG");
      ::setenv("SHELL", "/bin/testsh", 1);
   }

   ~LaunchEnvironment()
   {
      // saved_[i] matches kNames[i] because the constructor pushed the entries in kNames order.
      for (std::size_t i = 0; i < saved_.size(); ++i)
      {
         if (saved_[i].first)
            ::setenv(kNames[i], saved_[i].second.c_str(), 1);
         else
            ::unsetenv(kNames[i]);
      }
   }

private:
   // The order of these names fixes the indices used in saved_.
   static constexpr const char* kNames[4] = { "PATH", "MANPATH", "LANG", "SHELL" };
   std::vector<std::pair<bool, std::string>> saved_;
};
// Indexing kNames odr-uses the static constexpr array, so before C++17 it needs this out-of-class
// definition to link.
constexpr const char* LaunchEnvironment::kNames[4];

// A user that need not exist on the system; buildProgramLaunch takes USER, LOGNAME and HOME from
// it.
user::User launchUser()
{
   user::User user;
   user.username = "launcher";
   user.homeDirectory = "/home/launcher";
   return user;
}

TEST(ProcessLaunchTest, BuildsAFreshEnvironmentAndTheArgumentList)
{
   LaunchEnvironment environment;
   struct Case
   {
      std::string name;
      NameValueList configEnvironment;
      NameValueList expected;
   };
   // PATH and SHELL come from the values set by LaunchEnvironment, and USER, LOGNAME and HOME from
   // launchUser(). MANPATH and LANG were unset, so neither appears.
   const NameValueList base = { { "PATH", "/usr/bin:/bin" }, { "USER", "launcher" }, { "LOGNAME", "launcher" },
                                { "HOME", "/home/launcher" }, { "SHELL", "/bin/testsh" } };
   NameValueList replaced = base;
   // Index 3 is HOME. A configured name that is already in the list replaces that entry's value in
   // place, while a new name such as NEW is appended at the end.
   replaced[3].second = "/elsewhere";
   replaced.push_back({ "NEW", "1" });
   const std::vector<Case> cases = {
      { "copied and the user's", {}, base },
      { "HOME replaced in place, a new name appended", { { "HOME", "/elsewhere" }, { "NEW", "1" } }, replaced },
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      ProcessConfig config;
      config.environment = c.configEnvironment;
      // Each pair becomes the name followed by its value, and an empty value adds no element. So
      // the argument list is "/bin/prog", "-v", "--level", "3", starting with the program path.
      config.args = { { "-v", "" }, { "--level", "3" } };
      NameValueList built;
      std::vector<std::string> args;
      // A default-constructed ProcessConfigFilter is passed, so no filter changes the
      // configuration.
      impl::buildProgramLaunch("/bin/prog", launchUser(), &config, ProcessConfigFilter(), &built, &args);
      EXPECT_EQ(c.expected, built);
      EXPECT_EQ((std::vector<std::string>{ "/bin/prog", "-v", "--level", "3" }), args);
   }
}

TEST(ProcessLaunchTest, FilterSeesTheUserAndChangesTheConfigurationFirst)
{
   LaunchEnvironment environment;
   ProcessConfig config;
   std::string seenUser;
   // The filter receives the launch user and changes the configuration; its additions must show up
   // in the built results.
   ProcessConfigFilter filter = [&](const user::User& user, ProcessConfig* pConfig) {
      seenUser = user.username;
      pConfig->environment.push_back({ "FROM_FILTER", "yes" });
      pConfig->args.push_back({ "--filtered", "" });
   };
   NameValueList built;
   std::vector<std::string> args;
   impl::buildProgramLaunch("/bin/prog", launchUser(), &config, filter, &built, &args);
   EXPECT_EQ("launcher", seenUser);
   ASSERT_FALSE(built.empty());
   // The filter's variable is new, so it must be the last entry of the built environment.
   EXPECT_EQ(NameValuePair("FROM_FILTER", "yes"), built.back());
   EXPECT_EQ((std::vector<std::string>{ "/bin/prog", "--filtered" }), args);
}

// Launches the program with standard output going to the file, and waits for it.
int launchToFile(const std::string& path,
                 const ProcessConfig& config,
                 const std::string& outFile,
                 PidType* pPid,
                 const std::string& runAsUser = "")
{
   // Saves standard output, points descriptor 1 at the file for the launched child to inherit,
   // then puts the saved descriptor back.
   int saved = ::dup(STDOUT_FILENO);
   int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   ::dup2(out, STDOUT_FILENO);
   ::close(out);
   // An empty runAsUser is the default; only the test for another user passes a name.
   Error error = launchChildProcess(path, runAsUser, config, ProcessConfigFilter(), pPid);
   ::dup2(saved, STDOUT_FILENO);
   ::close(saved);
   EXPECT_FALSE(error);
   int status = -1;
   // Reaps the launched child and returns its raw wait status, so 0 means it exited with code 0.
   EXPECT_EQ(*pPid, ::waitpid(*pPid, &status, 0));
   return status;
}

TEST(ProcessLaunchTest, LaunchedProgramRunsInItsOwnGroupWithTheGivenEnvironmentAndArguments)
{
   LaunchEnvironment environment;
   file_test::TempDir dir;
   std::string outFile = (dir.path() / "out").string();

   ProcessConfig config;
   config.environment = { { "HOME", "/elsewhere" }, { "EXTRA", "x" } };
   PidType pid = -1;
   // /usr/bin/env prints its whole environment. It must match the built list exactly and in order,
   // with HOME replaced and EXTRA appended.
   ASSERT_EQ(0, launchToFile("/usr/bin/env", config, outFile, &pid));
   user::User user;
   ASSERT_FALSE(user::currentUser(&user));
   EXPECT_EQ("PATH=/usr/bin:/bin\nUSER=" + user.username + "\nLOGNAME=" + user.username +
                "\nHOME=/elsewhere\nSHELL=/bin/testsh\nEXTRA=x\n",
             readWholeFile(outFile));

   // The shell prints its own stat line: the fifth field is its process group.
   ProcessConfig shell;
   // The arguments become sh -c script first --second 2, so the shell sees $0 as "first" and $1 as
   // "--second".
   shell.args = { { "-c", "cat /proc/$$/stat; echo \"$0|$1\"" }, { "first", "" }, { "--second", "2" } };
   ASSERT_EQ(0, launchToFile("/bin/sh", shell, outFile, &pid));
   std::string text = readWholeFile(outFile);
   // rfind finds the last ")" in case the command name contains one, and +2 skips ") ". After
   // that, fields are state, parent and group.
   std::string afterName = text.substr(text.rfind(')') + 2);
   std::vector<std::string> fields;
   boost::split(fields, afterName, boost::is_any_of(" "));
   ASSERT_GT(fields.size(), 3u);
   // The shell's group id equals its own pid, so it leads a new group, and that group differs from
   // the test's group.
   EXPECT_EQ(std::to_string(pid), fields[2]);  // state, parent, group
   EXPECT_NE(std::to_string(::getpgrp()), fields[2]);
   EXPECT_NE(std::string::npos, text.find("\nfirst|--second\n"));
}

TEST(ProcessLaunchTest, ProgramLaunchedAsAnotherUserGetsThatUsersIdentity)
{
   user::User nobody;
   // userFromUsername returns an Error, so a true result means the user nobody was not found.
   if (::geteuid() != 0 || user::userFromUsername("nobody", &nobody))
      GTEST_SKIP() << "needs root and the user nobody";
   LaunchEnvironment environment;
   file_test::TempDir dir;
   std::string outFile = (dir.path() / "out").string();

   ProcessConfig config;
   config.args = { { "-c", "id -u; echo \"$USER $LOGNAME $HOME\"" } };
   PidType pid = -1;
   EXPECT_EQ(0, launchToFile("/bin/sh", config, outFile, &pid, "nobody"));
   // id -u must print nobody's uid, and USER, LOGNAME and HOME must come from nobody's record.
   EXPECT_EQ(std::to_string(nobody.userId) + "\nnobody nobody " + nobody.homeDirectory + "\n", readWholeFile(outFile));
}

TEST(ProcessLaunchTest, ProgramThatCannotRunEndsTheLaunchedChildWithStatusOne)
{
   file_test::TempDir dir;
   PidType pid = -1;
   // launchChildProcess itself reports no error here (launchToFile expects none); the failure
   // shows only as the child's exit code 1.
   int status = launchToFile("/nonexistent/program", ProcessConfig(), (dir.path() / "out").string(), &pid);
   EXPECT_TRUE(WIFEXITED(status));
   EXPECT_EQ(1, WEXITSTATUS(status));
}

TEST(ProcessLaunchTest, RunProcessOfAMissingProgramReturnsTheErrorWithItsPath)
{
   // runProcess runs the program in place, so it is called in a forked child that reports by exit
   // code. Exit 0 means the error carried ENOENT and the path as "child-path".
   EXPECT_EXIT(inChild([] {
                  ProcessConfig config;
                  Error error = runProcess("/nonexistent/program", "", config);
                  bool right = error.code().value() == ENOENT &&
                               error.getProperty("child-path") == "/nonexistent/program";
                  ::_exit(right ? 0 : 1);
               }),
               testing::ExitedWithCode(0), "");
}

TEST(ProcessLaunchTest, DaemonizeLeavesABackgroundProcessWithoutTerminalOnDevNull)
{
   file_test::TempDir dir;
   std::string report = (dir.path() / "report").string();
   // The report is written under one name and then renamed, so the parent never sees the .done
   // file before it is complete.
   std::string done = report + ".done";

   // The forked test child daemonizes: it exits with 0 and its background process writes what it
   // finds about itself.
   EXPECT_EXIT(inChild([&] {
                  // Per the comment above, daemonize makes the forked child exit with 0, and the
                  // rest of this lambda runs in the background process.
                  Error error = daemonize();
                  if (error)
                     ::_exit(3);
                  std::string text;
                  char target[256];
                  for (int fd = 0; fd < 3; ++fd)
                  {
                     // readlink does not append a terminating null, so n is used as the length. A
                     // failure gives an empty line.
                     ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
                     text += std::string(target, n < 0 ? 0 : n) + "\n";
                  }
                  // getsid(0) equals the pid only when this process leads its own session.
                  text += (::getsid(0) == ::getpid() ? "session leader\n" : "in another session\n");
                  // Opening /dev/tty fails when the process has no controlling terminal.
                  int tty = ::open("/dev/tty", O_RDWR);
                  text += (tty == -1 ? "no terminal\n" : "terminal\n");
                  int fdCount = 0;
                  // Counts valid descriptors among 0 to 1023 before the report is opened. The
                  // expected count of 3 means only the standard descriptors are open, all on
                  // /dev/null.
                  for (int fd = 0; fd < 1024; ++fd)
                  {
                     if (::fcntl(fd, F_GETFD) != -1)
                        ++fdCount;
                  }
                  text += std::to_string(fdCount) + " open\n";
                  int out = ::open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                  if (::write(out, text.data(), text.size()) < 0)
                     ::_exit(4);
                  ::close(out);
                  ::rename(report.c_str(), done.c_str());
                  ::_exit(0);
               }),
               testing::ExitedWithCode(0), "");

   // The background process is not a child of the test, so the test polls for the renamed file
   // instead of waiting for the process.
   ASSERT_TRUE(waitUntil([&] { return boost::filesystem::exists(done); }));
   EXPECT_EQ("/dev/null\n/dev/null\n/dev/null\nsession leader\nno terminal\n3 open\n", readWholeFile(done));
}

} // namespace
} // namespace system
} // namespace core
} // namespace quarvel
