/*
 * ShellUtils.cpp
 */

#include <core/system/ShellUtils.hpp>

#include <ostream>

#include <core/FilePath.hpp>

namespace quarvel {
namespace core {
namespace shell_utils {

namespace {

bool isBareProgramName(const std::string& program)
{
   if (program.empty())
      return false;
   for (char c : program)
   {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
         return false;
   }
   return true;
}

} // anonymous namespace

std::string escape(const std::string& text)
{
   // Inside double quotes the shell gives a backslash its meaning only before these four
   // characters (and a newline, which it would then drop); everything else, "!" and newlines
   // included, must stand unescaped or the backslash itself would reach the program.
   std::string result;
   result.reserve(text.size() + 2);
   result.push_back('"');
   for (char c : text)
   {
      if (c == '\\' || c == '$' || c == '`' || c == '"')
         result.push_back('\\');
      result.push_back(c);
   }
   result.push_back('"');
   return result;
}

std::string escape(const FilePath& path)
{
   return escape(path.absolutePath());
}

ShellCommand::ShellCommand(const std::string& program)
   : command_(isBareProgramName(program) ? program : escape(program)),
     escapeMode_(EscapeAll)
{
}

std::string ShellCommand::maybeEscape(const std::string& arg) const
{
   return escapeMode_ == EscapeAll ? escape(arg) : arg;
}

ShellCommand& ShellCommand::operator<<(EscapeMode escapeMode)
{
   escapeMode_ = escapeMode;
   return *this;
}

ShellCommand& ShellCommand::operator<<(const std::string& arg)
{
   command_ += " " + maybeEscape(arg);
   return *this;
}

ShellCommand& ShellCommand::operator<<(const char* arg)
{
   return *this << std::string(arg);
}

ShellCommand& ShellCommand::operator<<(const FilePath& path)
{
   command_ += " " + escape(path);
   return *this;
}

ShellCommand& ShellCommand::operator<<(int arg)
{
   command_ += " " + std::to_string(arg);
   return *this;
}

ShellCommand& ShellCommand::operator<<(const std::vector<std::string>& args)
{
   for (const std::string& arg : args)
      *this << arg;
   return *this;
}

ShellCommand& ShellCommand::operator<<(const std::vector<FilePath>& paths)
{
   for (const FilePath& path : paths)
      *this << path;
   return *this;
}

std::ostream& operator<<(std::ostream& stream, const ShellCommand& command)
{
   return stream << command.string();
}

ShellArgs& ShellArgs::operator<<(EncodingMode encodingMode)
{
   encodingMode_ = encodingMode;
   return *this;
}

ShellArgs& ShellArgs::operator<<(const std::string& arg)
{
   args_.push_back(arg);
   return *this;
}

ShellArgs& ShellArgs::operator<<(const char* arg)
{
   return *this << std::string(arg);
}

ShellArgs& ShellArgs::operator<<(const FilePath& path)
{
   // The system encoding is UTF-8, so both modes take the path's text as it is.
   args_.push_back(path.absolutePath());
   return *this;
}

ShellArgs& ShellArgs::operator<<(int arg)
{
   args_.push_back(std::to_string(arg));
   return *this;
}

ShellArgs& ShellArgs::operator<<(const std::vector<std::string>& args)
{
   for (const std::string& arg : args)
      *this << arg;
   return *this;
}

ShellArgs& ShellArgs::operator<<(const std::vector<FilePath>& paths)
{
   for (const FilePath& path : paths)
      *this << path;
   return *this;
}

} // namespace shell_utils
} // namespace core
} // namespace quarvel
