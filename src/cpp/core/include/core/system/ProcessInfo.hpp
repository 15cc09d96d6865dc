/*
 * ProcessInfo.hpp
 *
 * What the process file system tells about processes: owner, parent, group and program name of a
 * process, every process of a program, the tree of descendants with termination of all of them,
 * and waiting for a process to end.
 */

#ifndef CORE_SYSTEM_PROCESS_INFO_HPP
#define CORE_SYSTEM_PROCESS_INFO_HPP

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <core/Error.hpp>
#include <core/system/ProcessSettings.hpp>

namespace quarvel {
namespace core {
namespace system {

struct ProcessInfo
{
   PidType pid = -1;
   PidType ppid = -1;        // the parent
   PidType pgrp = -1;        // the process group
   std::string username;     // login name of the owner
   std::string exe;          // last path element of the first command-line argument
};

// Accepts or refuses a process; an empty filter accepts every process.
typedef boost::function<bool(const ProcessInfo&)> ProcessFilter;

struct ProcessTreeNode
{
   boost::shared_ptr<ProcessInfo> data;
   std::vector<boost::shared_ptr<ProcessTreeNode>> children;  // in the order attached
};

typedef std::map<PidType, boost::shared_ptr<ProcessTreeNode>> ProcessTreeT;

// One process. System error 2 when it is gone, 71 for an empty command line or a short stat
// line. The parent and group are read after the program name's closing parenthesis, so a name
// holding blanks or parentheses does not shift them.
Error processInfo(PidType pid, ProcessInfo* pInfo);

// Every process whose exe equals the name (every process for the empty name) and that the filter
// accepts; the vector is cleared first. Processes that cannot be read are skipped, logged unless
// errors are suppressed.
Error processInfo(const std::string& processName,
                  std::vector<ProcessInfo>* pInfos,
                  bool suppressErrors = false,
                  ProcessFilter filter = ProcessFilter());

// "<pid> - <username>"
std::ostream& operator<<(std::ostream& os, const ProcessInfo& info);

// One node per distinct pid (the first occurrence wins), each attached to its parent's node when
// the parent is listed.
void createProcessTree(const std::vector<ProcessInfo>& processes, ProcessTreeT* pTree);

// Appends every descendant of the node, depth first.
void getChildren(const boost::shared_ptr<ProcessTreeNode>& node, std::vector<ProcessInfo>* pOutput);

// Appends every descendant of the process (the vector is not cleared); system error 22 for a
// null vector.
Error getChildProcesses(PidType pid, std::vector<ProcessInfo>* pOutput);
Error getChildProcesses(std::vector<ProcessInfo>* pOutput);

// Sends the signal to every descendant; a failing kill is logged and the rest still signalled.
Error terminateChildProcesses(PidType pid, int signal);
Error terminateChildProcesses(int signal);
Error terminateChildProcesses();

// Waits until the child has ended; a pid that is not a child of the caller gives Success.
Error waitForProcessExit(PidType pid);

bool isProcessRunning(PidType pid);
Error killProcess(PidType pid, int signal);
Error terminateProcess(PidType pid);

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_PROCESS_INFO_HPP
