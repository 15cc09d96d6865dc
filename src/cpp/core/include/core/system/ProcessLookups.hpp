/*
 * ProcessLookups.hpp
 *
 * Lookups about other processes: the direct subprocesses of a process, its working directory and
 * the ids of the running processes of a program. They read the process file system and, where it
 * is missing, run pgrep or lsof; pidof is always run.
 */

#ifndef CORE_SYSTEM_PROCESS_LOOKUPS_HPP
#define CORE_SYSTEM_PROCESS_LOOKUPS_HPP

#include <string>
#include <vector>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <core/system/ProcessSettings.hpp>

namespace quarvel {
namespace core {
namespace system {

struct SubprocInfo
{
   PidType pid = -1;
   std::string exe;  // the program name as the kernel records it (or pgrep -l prints it)
};

// The ids of the running processes of the program, appended (the vector is not cleared).
Error pidof(const std::string& processName, std::vector<PidType>* pPids);

// The direct children of the process. Problems are logged and give fewer or no entries.
std::vector<SubprocInfo> getSubprocesses(PidType pid);
std::vector<SubprocInfo> getSubprocessesViaProcFs(PidType pid);
std::vector<SubprocInfo> getSubprocessesViaPgrep(PidType pid);

// The working directory of the process, or an empty path when it cannot be found.
FilePath currentWorkingDir(PidType pid);
FilePath currentWorkingDirViaProcFs(PidType pid);
FilePath currentWorkingDirViaLsof(PidType pid);

namespace impl {

// The parsers behind the lookups, on the text that the process file system or the outside
// program gave.

// One /proc/<pid>/stat text: the child's pid and the name between the first "(" and the last
// ")" when its parent is parentPid. False (with the reason logged when the text is malformed)
// otherwise.
bool parseSubprocessStat(const std::string& stat, PidType parentPid, SubprocInfo* pInfo);

// The output of "pgrep -P <pid> -l".
std::vector<SubprocInfo> parsePgrepOutput(const std::string& output);

// The output of "lsof -a -p <pid> -d cwd -Fn".
FilePath parseLsofCwdOutput(const std::string& output);

} // namespace impl

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_PROCESS_LOOKUPS_HPP
