/*
 * PosixShellUtils.cpp
 *
 * Joining and redirecting whole commands for "/bin/sh".
 */

#include <core/system/ShellUtils.hpp>

#include <core/FilePath.hpp>

namespace quarvel {
namespace core {
namespace shell_utils {

std::string pipe(const std::string& command1, const std::string& command2)
{
   return command1 + " | " + command2;
}

std::string join(const std::string& command1, const std::string& command2)
{
   return command1 + "; " + command2;
}

std::string join_and(const std::string& command1, const std::string& command2)
{
   return command1 + " && " + command2;
}

std::string join_or(const std::string& command1, const std::string& command2)
{
   return "(" + command1 + ") || (" + command2 + ")";
}

std::string sendStdErrToStdOut(const std::string& command)
{
   return "(" + command + ") 2>&1";
}

std::string sendAllOutputToNull(const std::string& command)
{
   return "(" + command + ") > /dev/null 2>&1";
}

std::string sendStdErrToNull(const std::string& command)
{
   return "(" + command + ") 2> /dev/null";
}

std::string sendNullToStdIn(const std::string& command)
{
   return "(" + command + ") < /dev/null";
}

const FilePath& devnull()
{
   // Made on first use, so that it is ready also for callers that run during static initialisation.
   static const FilePath s_devnull("/dev/null");
   return s_devnull;
}

} // namespace shell_utils
} // namespace core
} // namespace quarvel
