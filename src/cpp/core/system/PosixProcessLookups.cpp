/*
 * PosixProcessLookups.cpp
 */

#include <core/system/ProcessLookups.hpp>

#include <cctype>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/regex.hpp>

#include <core/Algorithm.hpp>
#include <core/FileSerializer.hpp>
#include <core/Log.hpp>
#include <core/RegexUtils.hpp>
#include <core/SafeConvert.hpp>
#include <core/system/Process.hpp>
#include <core/system/ShellUtils.hpp>

namespace quarvel {
namespace core {
namespace system {

namespace {

bool procFsExists()
{
   return FilePath("/proc").exists();
}

bool isDigits(const std::string& text)
{
   return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

} // anonymous namespace

namespace impl {

// Returns true only when the stat text's ppid equals parentPid, filling pid and exe. Malformed
// text is logged and gives false; another parent gives false silently. For example, "120 (sh) S 42
// ..." with parentPid 42 gives pid 120 and exe "sh".
bool parseSubprocessStat(const std::string& stat, PidType parentPid, SubprocInfo* pInfo)
{
   // The program name may hold anything, ")" included: the fields that follow it begin after the
   // last ")".
   const std::string::size_type close = stat.rfind(')');
   if (close == std::string::npos)
   {
      LOG_ERROR_MESSAGE("no closing parenthesis");
      return false;
   }

   // The state letter after ")" is not a digit, so the first digit run found is the ppid field.
   const std::string::size_type ppidStart = stat.find_first_of("0123456789", close);
   if (ppidStart == std::string::npos)
   {
      LOG_ERROR_MESSAGE("no integer after closing parenthesis");
      return false;
   }
   const std::string::size_type ppidEnd = stat.find_first_not_of("0123456789", ppidStart);
   // The ppid needs a following non-digit so the run has an end to cut at.
   if (ppidEnd == std::string::npos)
   {
      LOG_ERROR_MESSAGE("no non-int after first int");
      return false;
   }
   const PidType ppid = safe_convert::stringTo<int>(stat.substr(ppidStart, ppidEnd - ppidStart), -1);
   if (ppid == -1)
   {
      LOG_ERROR_MESSAGE("unrecognized parent process id");
      return false;
   }

   if (ppid != parentPid)
      return false;

   const std::string::size_type open = stat.find('(');
   if (open == std::string::npos)
   {
      LOG_ERROR_MESSAGE("no opening parenthesis");
      return false;
   }
   // Below 2 there is no room for at least one digit plus the blank before "(".
   if (open < 2)
   {
      LOG_ERROR_MESSAGE("no pid before exe name");
      return false;
   }
   if (open > close)
   {
      LOG_ERROR_MESSAGE("closing paren before open paren");
      return false;
   }

   // open - 1 drops the blank before "(".
   const PidType pid = safe_convert::stringTo<int>(stat.substr(0, open - 1), -1);
   if (pid == -1)
   {
      LOG_ERROR_MESSAGE("unrecognized child process id");
      return false;
   }

   pInfo->pid = pid;
   // The name without its parentheses.
   pInfo->exe = stat.substr(open + 1, close - open - 1);
   return true;
}

// Each nonblank line must look like "pid name". Lines that do not match are logged and skipped.
// For example, "77 my tool" gives pid 77 and exe "my tool", since .+ keeps the rest of the line,
// blanks included.
std::vector<SubprocInfo> parsePgrepOutput(const std::string& output)
{
   static const boost::regex kLine("^(\\d+)\\s+(.+)");

   std::vector<SubprocInfo> subprocesses;
   for (const std::string& line : algorithm::split(output, "\n"))
   {
      if (boost::algorithm::trim_copy(line).empty())
         continue;

      boost::smatch match;
      if (!regex_utils::match(line, match, kLine))
      {
         LOG_ERROR_MESSAGE("Unrecognized output from pgrep -l: '" + line + "'");
         continue;
      }

      SubprocInfo info;
      info.pid = safe_convert::stringTo<int>(match[1], -1);
      if (info.pid == -1)
         continue;
      info.exe = match[2];
      subprocesses.push_back(info);
   }
   return subprocesses;
}

// In lsof -F output every line starts with a field letter. The first line starting with 'n' holds
// the name, here the cwd path. For example, "p42\nfcwd\nn/home/x\n" gives /home/x. Output with no
// such line gives an empty FilePath.
FilePath parseLsofCwdOutput(const std::string& output)
{
   std::string::size_type lineStart = 0;
   while (lineStart < output.size())
   {
      const std::string::size_type lineEnd = output.find('\n', lineStart);
      if (output[lineStart] == 'n')
      {
         const std::string::size_type pathEnd = lineEnd == std::string::npos ? output.size() : lineEnd;
         return FilePath(output.substr(lineStart + 1, pathEnd - lineStart - 1));
      }
      if (lineEnd == std::string::npos)
         break;
      lineStart = lineEnd + 1;
   }
   return FilePath();
}

} // namespace impl

// The name is shell-escaped before running pidof. Blank-separated numeric pieces of its output are
// appended to pPids whatever the exit status; other pieces are skipped.
Error pidof(const std::string& processName, std::vector<PidType>* pPids)
{
   ProcessResult result;
   Error error = runCommand("pidof " + shell_utils::escape(processName), ProcessOptions(), &result);
   if (error)
      return error;

   std::vector<std::string> pieces;
   boost::algorithm::split(pieces, result.stdOut, boost::algorithm::is_space(),
                           boost::algorithm::token_compress_on);
   for (const std::string& piece : pieces)
   {
      const PidType pid = safe_convert::stringTo<int>(piece, -1);
      if (pid != -1)
         pPids->push_back(pid);
   }
   return Success();
}

std::vector<SubprocInfo> getSubprocesses(PidType pid)
{
   return getSubprocessesViaProcFs(pid);
}

// Lists the direct children of pid by reading every numeric /proc entry's stat. When /proc is
// absent it falls back to pgrep; a /proc listing error is logged and gives an empty list.
std::vector<SubprocInfo> getSubprocessesViaProcFs(PidType pid)
{
   if (!procFsExists())
      return getSubprocessesViaPgrep(pid);

   std::vector<SubprocInfo> subprocesses;
   std::vector<FilePath> entries;
   Error error = FilePath("/proc").children(&entries);
   if (error)
   {
      LOG_ERROR(error);
      return subprocesses;
   }

   for (const FilePath& entry : entries)
   {
      if (!isDigits(entry.filename()))
         continue;

      // A process that ended during the scan has no stat file left to read.
      std::string stat;
      // A set Error converts to true, so any read failure skips the entry.
      if (readStringFromFile(entry.childPath("stat"), &stat))
         continue;

      SubprocInfo info;
      if (impl::parseSubprocessStat(stat, pid, &info))
         subprocesses.push_back(info);
   }
   return subprocesses;
}

std::vector<SubprocInfo> getSubprocessesViaPgrep(PidType pid)
{
   shell_utils::ShellCommand command("pgrep");
   // For example, pid 42 gives "pgrep -P 42 -l": direct children of 42 with their names.
   command << "-P" << pid << "-l";

   ProcessOptions options;
   options.detachProcess = true;

   ProcessResult result;
   Error error = runCommand(shell_utils::sendStdErrToStdOut(command.string()), options, &result);
   if (error)
   {
      LOG_ERROR(error);
      return std::vector<SubprocInfo>();
   }
   // pgrep also exits nonzero when nothing matches, so that case gives an empty list too; stderr
   // was merged into stdout.
   if (result.exitStatus != 0)
      return std::vector<SubprocInfo>();

   return impl::parsePgrepOutput(result.stdOut);
}

FilePath currentWorkingDir(PidType pid)
{
   return currentWorkingDirViaProcFs(pid);
}

// Resolves the /proc/pid/cwd symlink, falling back to lsof when /proc is absent. When the link is
// not a symlink, for example for a pid that no longer exists, the result is an empty FilePath.
FilePath currentWorkingDirViaProcFs(PidType pid)
{
   if (!procFsExists())
      return currentWorkingDirViaLsof(pid);

   const FilePath cwdLink("/proc/" + std::to_string(pid) + "/cwd");
   if (cwdLink.isSymlink())
      return cwdLink.resolveSymlink();
   return FilePath();
}

FilePath currentWorkingDirViaLsof(PidType pid)
{
   shell_utils::ShellCommand command("lsof");
   // -a requires both selections, so only pid's cwd entry is listed; -Fn asks for field output
   // with the name field.
   command << shell_utils::EscapeFilesOnly << "-a" << "-p" << pid << "-d cwd" << "-Fn";

   ProcessResult result;
   Error error = runCommand(command.string(), ProcessOptions(), &result);
   if (error)
   {
      LOG_ERROR(error);
      return FilePath();
   }
   // A nonzero exit gives an empty FilePath, the same as a command that could not run.
   if (result.exitStatus != 0)
      return FilePath();

   return impl::parseLsofCwdOutput(result.stdOut);
}

} // namespace system
} // namespace core
} // namespace quarvel
