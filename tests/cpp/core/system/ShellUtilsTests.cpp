/*
 * ShellUtilsTests.cpp
 */

#include <core/system/ShellUtils.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <core/FilePath.hpp>

namespace quarvel {
namespace core {
namespace shell_utils {
namespace {

// Runs the command line with /bin/sh -c and returns what it writes to standard output.
std::string runShell(const std::string& command)
{
   FILE* pipe = ::popen(command.c_str(), "r");
   EXPECT_NE(nullptr, pipe) << command;
   // Returning empty output lets the calling test go on and report a mismatch after the failure is
   // recorded.
   if (pipe == nullptr)
      return std::string();

   std::string output;
   char buffer[256];
   std::size_t got;
   // Reads until fread returns 0 at end of output. pclose then returns the shell's wait status, so
   // 0 means the command ran and exited normally.
   while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
      output.append(buffer, got);
   EXPECT_EQ(0, ::pclose(pipe)) << command;
   return output;
}

// Texts full of quoting, expansion, globbing, command separators and control bytes. They are built
// once, and both escape tests walk the same list.
const std::vector<std::string>& hostileTexts()
{
   static const std::vector<std::string> texts = {
      "",
      "plain",
      "with blank",
      "  leading and trailing  ",
      "a\"b$",
      "$HOME",
      "${HOME}",
      "$(id)",
      "`id`",
      "back\\slash",
      "trailing backslash\\",
      "\\$HOME",
      "\\\"",
      "bang!",
      "history !! !$ !-1",
      "new\nline",
      "backslash then newline\\\n",
      "\n",
      "tab\there",
      "single'quote",
      "'",
      "glob * ? [a-z]",
      "semi; echo injected",
      "amp & echo injected &&",
      "pipe | cat",
      "redirect > /dev/null",
      "-n",
      "--",
      "%s %d %%",
      "#comment",
      "~",
      "h\xc3\xa9llo \xe2\x98\x83",
      "\x01\x7f",
   };
   return texts;
}

TEST(EscapeTest, ShellReadsBackEveryText)
{
   for (const std::string& text : hostileTexts())
   {
      SCOPED_TRACE(text);
      // printf %s prints its one argument as it is, without a newline. The output therefore equals
      // the text only if escape made it a single word that the shell passed on unchanged.
      EXPECT_EQ(text, runShell("printf %s " + escape(text)));
   }
}

TEST(EscapeTest, QuotesAndBackslashesOnlyWhatTheShellExpands)
{
   const struct { std::string text; std::string escaped; } cases[] = {
      { "", "\"\"" },
      { "a\"b$", "\"a\\\"b\\$\"" },
      { "`\\", "\"\\`\\\\\"" },
      { "bang!", "\"bang!\"" },
      { "new\nline", "\"new\nline\"" },
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.escaped, escape(c.text)) << c.text;

   EXPECT_EQ("\"/tmp/a b\"", escape(FilePath("/tmp/a b")));
}

// A program name stays bare only when it is all letters; digits, slashes, dashes, an empty name
// and a semicolon all get quoted.
TEST(ShellCommandTest, ProgramIsBareOnlyWhenItIsLetters)
{
   const struct { std::string program; std::string command; } cases[] = {
      { "ls", "ls" },
      { "printf", "printf" },
      { "/bin/ls", "\"/bin/ls\"" },
      { "ls2", "\"ls2\"" },
      { "my-tool", "\"my-tool\"" },
      { "", "\"\"" },
      { "rm;ls", "\"rm;ls\"" },
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.command, ShellCommand(c.program).string()) << c.program;
}

// printf reuses the format "[%s]" for each remaining argument, so every word must come out
// bracketed and unchanged, including empty and multi-line ones.
TEST(ShellCommandTest, WordsReachTheProgramUnchanged)
{
   ShellCommand command("printf");
   command << "[%s]";
   for (const std::string& text : hostileTexts())
      command << text;
   // A FilePath and integers become words too, and a vector adds each of its elements as its own
   // word.
   command << FilePath("/tmp/with blank") << 42 << -7;
   command << std::vector<std::string>{ "x y", "$z" };

   std::string expected;
   for (const std::string& text : hostileTexts())
      expected += "[" + text + "]";
   expected += "[/tmp/with blank][42][-7][x y][$z]";
   EXPECT_EQ(expected, runShell(command.string()));
}

TEST(ShellCommandTest, EscapeModeLeavesLaterWordsToTheShell)
{
   ShellCommand command("printf");
   command << "%s|" << "a b";
   EXPECT_EQ("printf \"%s|\" \"a b\"", command.string());

   // Under EscapeFilesOnly, plain strings go in raw, so the shell splits "c d" into two arguments,
   // while FilePaths and vectors of them are still quoted.
   command << EscapeFilesOnly << "c d" << FilePath("/e f") << std::vector<FilePath>{ FilePath("/g") };
   EXPECT_EQ("printf \"%s|\" \"a b\" c d \"/e f\" \"/g\"", command.string());
   EXPECT_EQ("a b|c|d|/e f|/g|", runShell(command.string()));

   // EscapeAll switches back, so "h i" stays one argument.
   command << EscapeAll << "h i";
   EXPECT_EQ("a b|c|d|/e f|/g|h i|", runShell(command.string()));
}

TEST(ShellArgsTest, CollectsArgumentsInOrder)
{
   ShellArgs args;
   // ShellArgs only collects strings in order without quoting them, so "$f" and the blanks stay as
   // written, and the relative path "i" stays relative.
   args << "a b" << FilePath("/c d") << 5 << std::vector<std::string>{ "e", "$f" }
        << NoConvert << FilePath("/g") << std::vector<FilePath>{ FilePath("/h"), FilePath("i") };
   const std::vector<std::string> expected = { "a b", "/c d", "5", "e", "$f", "/g", "/h", "i" };
   EXPECT_EQ(expected, args.args());
}

TEST(ShellCompositionTest, CombinedCommandsBehaveAsTheirNamesSay)
{
   // join runs the second command whatever the first returns, join_and runs it only after success
   // and join_or only after failure. Because each side is wrapped in parentheses, "printf a;
   // false" fails as a whole and b still runs.
   const struct { std::string command; std::string output; } cases[] = {
      { pipe("printf abc", "tr a-z A-Z"), "ABC" },
      { join("printf a", "printf b"), "ab" },
      { join("false", "printf b"), "b" },
      { join_and("printf a", "printf b"), "ab" },
      { join("(" + join_and("false", "printf b") + ")", "true"), "" },
      { join_or("false", "printf b"), "b" },
      { join_or("printf a", "printf b"), "a" },
      { join_or("printf a; false", "printf b"), "ab" },
      { sendStdErrToStdOut("printf e >&2; printf o"), "eo" },
      { join(sendAllOutputToNull("printf o; printf e >&2"), "printf done"), "done" },
      { sendStdErrToNull("printf e >&2; printf o"), "o" },
      { sendNullToStdIn("cat"), "" },
      { pipe("printf '1\\n2\\n'", sendNullToStdIn("cat")), "" },
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.output, runShell(c.command)) << c.command;

   EXPECT_EQ("(a) || (b)", join_or("a", "b"));
   EXPECT_EQ("/dev/null", devnull().absolutePath());
}

} // anonymous namespace
} // namespace shell_utils
} // namespace core
} // namespace quarvel
