/*
 * ChildTestSupport.hpp
 *
 * Helpers for the tests that run real children: a named child that waits to be killed, bounded
 * waits and what /proc says about a process.
 */

#ifndef TESTS_CORE_SYSTEM_CHILD_TEST_SUPPORT_HPP
#define TESTS_CORE_SYSTEM_CHILD_TEST_SUPPORT_HPP

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace quarvel {
namespace core {
namespace system {
namespace child_test {

// A child of the test process with the given kernel program name (as stat shows it), in the given
// working directory when one is named, that waits to be killed; it is killed and collected with
// this object. pid() is -1 when the child could not be made.
class NamedChild
{
public:
   explicit NamedChild(const std::string& name, const std::string& workingDir = std::string())
   {
      int ready[2];
      if (::pipe(ready) == -1)
         return;
      pid_ = ::fork();
      if (pid_ == 0)
      {
         ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
         if (!workingDir.empty() && ::chdir(workingDir.c_str()) == -1)
            ::_exit(1);
         ::close(ready[0]);
         ::close(ready[1]);
         ::pause();
         ::_exit(0);
      }
      // The pipe reads its end once the child has named itself and closed its copy.
      ::close(ready[1]);
      char byte;
      while (::read(ready[0], &byte, 1) == -1 && errno == EINTR)
      {
      }
      ::close(ready[0]);
   }

   ~NamedChild()
   {
      if (pid_ > 0)
      {
         ::kill(pid_, SIGKILL);
         ::waitpid(pid_, nullptr, 0);
      }
   }

   NamedChild(const NamedChild&) = delete;
   NamedChild& operator=(const NamedChild&) = delete;

   int pid() const { return pid_; }

   // The test has collected the child itself.
   void release() { pid_ = -1; }

private:
   int pid_ = -1;
};

// Calls the step (which may poll something) until the condition holds or the limit passes; true
// when it held. The pause between tries is short: the wait is for a real child, not a fixed delay.
template <typename Condition, typename Step>
bool waitUntil(Condition condition, Step step, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
   auto deadline = std::chrono::steady_clock::now() + limit;
   while (!condition())
   {
      if (std::chrono::steady_clock::now() > deadline)
         return false;
      step();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   }
   return true;
}

template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(30))
{
   return waitUntil(condition, [] {}, limit);
}

// True while /proc lists the process, a zombie included.
inline bool processListed(int pid)
{
   struct stat info;
   return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0;
}

// What the stat line of /proc tells about a process; found is false when it is not listed.
struct ProcessIds
{
   bool found = false;
   std::string state;
   int parent = 0;
   int group = 0;
   int session = 0;
};

inline ProcessIds processIds(int pid)
{
   ProcessIds ids;
   // Read with plain calls: a process that ends while its file is read fails the read (ESRCH),
   // which a file stream would throw, and any process of the machine may be asked about.
   std::string stat;
   const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
   if (fd == -1)
      return ids;
   char buffer[1024];
   ssize_t n;
   while ((n = ::read(fd, buffer, sizeof(buffer))) > 0 || (n == -1 && errno == EINTR))
   {
      if (n > 0)
         stat.append(buffer, static_cast<std::size_t>(n));
   }
   ::close(fd);
   if (n == -1)
      return ids;
   // The program name in parentheses may hold blanks: the fields follow its last parenthesis.
   std::size_t nameEnd = stat.rfind(')');
   if (nameEnd == std::string::npos)
      return ids;
   std::istringstream fields(stat.substr(nameEnd + 1));
   ids.found = static_cast<bool>(fields >> ids.state >> ids.parent >> ids.group >> ids.session);
   return ids;
}

// Calls the function with the pid of every listed process.
template <typename Visit>
void forEachProcess(Visit visit)
{
   DIR* proc = ::opendir("/proc");
   if (proc == nullptr)
      return;
   while (dirent* entry = ::readdir(proc))
   {
      if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9')
         visit(std::atoi(entry->d_name));
   }
   ::closedir(proc);
}

// True when a process of the group is listed and not a zombie (a zombie whose parent has gone is
// collected by init in its own time).
inline bool groupHasLiveMembers(int pgid)
{
   bool found = false;
   forEachProcess([&](int pid) {
      ProcessIds ids = processIds(pid);
      if (ids.found && ids.group == pgid && ids.state != "Z")
         found = true;
   });
   return found;
}

// Kills a child of the test and the children it has made with SIGKILL, so that a test that fails
// leaves nothing running behind it; does nothing once the child has been collected.
class KillOnExit
{
public:
   explicit KillOnExit(int pid) : pid_(pid) {}
   ~KillOnExit()
   {
      // A pid that is no child of the test any more (collected) may belong to anyone now.
      if (pid_ <= 0 || processIds(pid_).parent != ::getpid())
         return;
      forEachProcess([this](int pid) {
         if (processIds(pid).parent == pid_)
            ::kill(pid, SIGKILL);
      });
      ::kill(pid_, SIGKILL);
   }
   KillOnExit(const KillOnExit&) = delete;
   KillOnExit& operator=(const KillOnExit&) = delete;

private:
   int pid_;
};

inline std::string readWholeFile(const std::string& path)
{
   std::ifstream in(path.c_str(), std::ios::binary);
   std::ostringstream text;
   text << in.rdbuf();
   return text.str();
}

} // namespace child_test
} // namespace system
} // namespace core
} // namespace quarvel

#endif // TESTS_CORE_SYSTEM_CHILD_TEST_SUPPORT_HPP
