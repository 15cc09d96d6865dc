/*
 * ChildTestSupport.hpp
 *
 * Helpers for the tests that run real children: bounded waits and what /proc says about a process.
 */

#ifndef TESTS_CORE_SYSTEM_CHILD_TEST_SUPPORT_HPP
#define TESTS_CORE_SYSTEM_CHILD_TEST_SUPPORT_HPP

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace quarvel {
namespace core {
namespace system {
namespace child_test {

// Calls the step (which may poll something) until the condition holds or the limit passes; true
// when it held. The pause between tries is short: the wait is for a real child, not a fixed delay.
template <typename Condition, typename Step>
bool waitUntil(Condition condition, Step step, std::chrono::milliseconds limit = std::chrono::seconds(10))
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
bool waitUntil(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
   return waitUntil(condition, [] {}, limit);
}

// True while /proc lists the process, a zombie included.
inline bool processListed(int pid)
{
   struct stat info;
   return ::stat(("/proc/" + std::to_string(pid)).c_str(), &info) == 0;
}

// True when a process of the group is listed and not a zombie (a zombie whose parent has gone is
// collected by init in its own time).
inline bool groupHasLiveMembers(int pgid)
{
   DIR* proc = ::opendir("/proc");
   if (proc == nullptr)
      return false;
   bool found = false;
   while (dirent* entry = ::readdir(proc))
   {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
         continue;
      std::ifstream in((std::string("/proc/") + entry->d_name + "/stat").c_str());
      std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::size_t nameEnd = stat.rfind(')');
      if (nameEnd == std::string::npos)
         continue;
      std::istringstream fields(stat.substr(nameEnd + 1));
      std::string state;
      int parent = 0;
      int group = 0;
      fields >> state >> parent >> group;
      if (group == pgid && state != "Z")
         found = true;
   }
   ::closedir(proc);
   return found;
}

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
