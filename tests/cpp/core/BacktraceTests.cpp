#include <core/Backtrace.hpp>

#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace quarvel {
namespace core {
namespace {

int countLines(const std::string& text)
{
   int lines = 0;
   for (char c : text)
      lines += c == '\n';
   return lines;
}

TEST(BacktraceTest, HeadingThenFrames)
{
   std::ostringstream out;
   backtrace::printBacktrace(out);
   const std::string text = out.str();
   const std::string heading = "Backtrace (most recent calls first):\n\n";
   ASSERT_EQ(0u, text.find(heading));
   EXPECT_GT(countLines(text), 2);
   EXPECT_LE(countLines(text), 102);
}

// Recurses before printing so that the stack is deeper than the frames shown.
__attribute__((noinline)) void printDeep(int depth, std::ostream& os)
{
   if (depth == 0)
      backtrace::printBacktrace(os);
   else
      printDeep(depth - 1, os);
   asm volatile("" ::: "memory");  // keeps the recursion from becoming a loop
}

TEST(BacktraceTest, AtMostOneHundredFrames)
{
   std::ostringstream out;
   printDeep(150, out);
   EXPECT_EQ(102, countLines(out.str()));
}

TEST(BacktraceTest, FrameTexts)
{
   const struct
   {
      const char* frame;
      const char* expected;
   } cases[] = {
      // number, module, address, mangled symbol and offset: the symbol is demangled, every
      // blank kept
      {"3   libquarvel.so   0x00007f3a2b1c _ZN7quarvel4core9backtrace8demangleERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE + 42",
       "3   libquarvel.so   0x00007f3a2b1c quarvel::core::backtrace::demangle(std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&) + 42"},
      {"12 prog 0x1 _Z1fv", "12 prog 0x1 f()"},
      // a symbol that is no mangled name stays
      {"0   prog   0x1000 main + 5", "0   prog   0x1000 main + 5"},
      // glibc's form does not begin with a frame number and is left whole
      {"./prog(_Z1fv+0x12) [0x55d1c0a4b2c3]", "./prog(_Z1fv+0x12) [0x55d1c0a4b2c3]"},
      {"", ""},
      {"7 too-few-fields", "7 too-few-fields"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.expected, backtrace::formatFrame(c.frame)) << c.frame;
}

TEST(BacktraceTest, Demangle)
{
   EXPECT_EQ("main", backtrace::demangle("main"));
   EXPECT_EQ("", backtrace::demangle(""));
   EXPECT_EQ("f(int)", backtrace::demangle("_Z1fi"));
   EXPECT_EQ("_Z", backtrace::demangle("_Z"));
}

}  // namespace
}  // namespace core
}  // namespace quarvel
