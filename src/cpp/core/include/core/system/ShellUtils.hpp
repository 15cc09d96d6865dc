/*
 * ShellUtils.hpp
 *
 * Command lines for "/bin/sh": quoting of words so that the shell takes them literally, a program
 * with its arguments (ShellCommand), an argument list for exec (ShellArgs), and joining and
 * redirecting whole commands.
 */

#ifndef CORE_SYSTEM_SHELL_UTILS_HPP
#define CORE_SYSTEM_SHELL_UTILS_HPP

#include <iosfwd>
#include <string>
#include <vector>

namespace quarvel {
namespace core {

class FilePath;

namespace shell_utils {

// How a ShellCommand appends the text words that follow: quoted (the default) or unchanged. Paths
// are always quoted.
enum EscapeMode
{
   EscapeAll = 0,
   EscapeFilesOnly = 1
};

// How a ShellArgs takes path texts: converted to the system encoding (the default; on this platform
// the text is unchanged) or taken as they are.
enum EncodingMode
{
   Convert = 0,
   NoConvert = 1
};

// The text in double quotes, with a backslash before every backslash, dollar sign, backquote and
// double quote: the shell reads it back as exactly the text. The empty text becomes "".
std::string escape(const std::string& text);
std::string escape(const FilePath& path);

class ShellCommand
{
public:
   // The program is kept bare when it consists of letters only, else it is quoted.
   explicit ShellCommand(const std::string& program);

   ShellCommand& operator<<(EscapeMode escapeMode);
   ShellCommand& operator<<(const std::string& arg);
   ShellCommand& operator<<(const char* arg);
   ShellCommand& operator<<(const FilePath& path);
   ShellCommand& operator<<(int arg);
   ShellCommand& operator<<(const std::vector<std::string>& args);
   ShellCommand& operator<<(const std::vector<FilePath>& paths);

   // The command line built so far.
   const std::string& string() const { return command_; }

private:
   std::string maybeEscape(const std::string& arg) const;

   std::string command_;
   EscapeMode escapeMode_;
};

std::ostream& operator<<(std::ostream& stream, const ShellCommand& command);

class ShellArgs
{
public:
   ShellArgs() : encodingMode_(Convert) {}

   ShellArgs& operator<<(EncodingMode encodingMode);
   ShellArgs& operator<<(const std::string& arg);
   ShellArgs& operator<<(const char* arg);
   ShellArgs& operator<<(const FilePath& path);
   ShellArgs& operator<<(int arg);
   ShellArgs& operator<<(const std::vector<std::string>& args);
   ShellArgs& operator<<(const std::vector<FilePath>& paths);

   // The arguments in the order appended.
   const std::vector<std::string>& args() const { return args_; }

private:
   std::vector<std::string> args_;
   EncodingMode encodingMode_;
};

// a | b
std::string pipe(const std::string& command1, const std::string& command2);
// a; b
std::string join(const std::string& command1, const std::string& command2);
// a && b
std::string join_and(const std::string& command1, const std::string& command2);
// (a) || (b)
std::string join_or(const std::string& command1, const std::string& command2);

// (c) 2>&1
std::string sendStdErrToStdOut(const std::string& command);
// (c) > /dev/null 2>&1
std::string sendAllOutputToNull(const std::string& command);
// (c) 2> /dev/null
std::string sendStdErrToNull(const std::string& command);
// (c) < /dev/null
std::string sendNullToStdIn(const std::string& command);

// The path "/dev/null".
const FilePath& devnull();

} // namespace shell_utils
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_SHELL_UTILS_HPP
