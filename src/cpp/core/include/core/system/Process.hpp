/*
 * Process.hpp
 *
 * Running programs and shell commands as child processes: the blocking calls that run a child to
 * completion and collect its output.
 */

#ifndef CORE_SYSTEM_PROCESS_HPP
#define CORE_SYSTEM_PROCESS_HPP

#include <string>
#include <vector>

#include <core/Error.hpp>
#include <core/system/ChildProcess.hpp>

namespace quarvel {
namespace core {
namespace system {

// Runs the program (by path; PATH is not searched) with the input and waits for it. Without a
// result record the input is written and the child is left running. Input that the child does not
// take, as it ends first or closes its input, is dropped: no error, the exit status tells.
Error runProgram(const std::string& exe,
                 const std::vector<std::string>& args,
                 const std::string& input,
                 const ProcessOptions& options,
                 ProcessResult* pResult);

// Runs the command through "/bin/sh -c" with the input (or an empty input) and waits for it.
Error runCommand(const std::string& command,
                 const std::string& input,
                 const ProcessOptions& options,
                 ProcessResult* pResult);
Error runCommand(const std::string& command, const ProcessOptions& options, ProcessResult* pResult);

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_PROCESS_HPP
