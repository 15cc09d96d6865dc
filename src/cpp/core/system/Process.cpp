/*
 * Process.cpp
 */

#include <core/system/Process.hpp>

namespace quarvel {
namespace core {
namespace system {

Error runProgram(const std::string& exe,
                 const std::vector<std::string>& args,
                 const std::string& input,
                 const ProcessOptions& options,
                 ProcessResult* pResult)
{
   // The child is built and run synchronously. input is passed to run, and the outcome is written
   // to pResult.
   SyncChildProcess child(exe, args, options);
   return child.run(input, pResult);
}

Error runCommand(const std::string& command,
                 const std::string& input,
                 const ProcessOptions& options,
                 ProcessResult* pResult)
{
   // Unlike runProgram, the whole command is one string rather than a program plus argument list.
   SyncChildProcess child(command, options);
   return child.run(input, pResult);
}

Error runCommand(const std::string& command, const ProcessOptions& options, ProcessResult* pResult)
{
   // Runs the command with no input.
   return runCommand(command, std::string(), options, pResult);
}

} // namespace system
} // namespace core
} // namespace quarvel
