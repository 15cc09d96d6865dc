/*
 * Backtrace.cpp
 */

#include <core/Backtrace.hpp>

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>

#include <boost/regex.hpp>

namespace quarvel {
namespace core {
namespace backtrace {

namespace {

// Caps the frames captured; on a deeper stack, backtrace keeps only the most recent calls.
constexpr int kMaxFrames = 100;

// frame number, blanks, module, blanks, address, blanks, mangled symbol, rest of the line
boost::regex framePattern()
{
   // Groups 1 to 6 are copied as they are, so the frame keeps its spacing; only group 7 is
   // demangled, and group 8 keeps whatever follows the symbol.
   return boost::regex(std::string("(\\d+)") + "(\\s+)" + "([^\\s]+)" + "(\\s+)" + "([^\\s]+)" +
                       "(\\s+)" + "([^\\s]+)" + "(.*)");
}

std::string formatFrame(const std::string& frame, const boost::regex& pattern)
{
   try
   {
      boost::smatch match;
      // A frame of another form is printed unchanged; a null symbol becomes an empty string, which
      // cannot match, so it prints as an empty line.
      if (!boost::regex_match(frame, match, pattern))
         return frame;

      std::string result;
      for (int i = 1; i <= 6; ++i)
         result += match[i].str();
      result += demangle(match[7].str());
      result += match[8].str();
      return result;
   }
   catch (...)
   {
      // a pattern that runs out of resources leaves the frame as it is
      return frame;
   }
}

}  // anonymous namespace

void printBacktrace(std::ostream& os)
{
   os << "Backtrace (most recent calls first):" << std::endl << std::endl;

   void* addresses[kMaxFrames];
   const int count = ::backtrace(addresses, kMaxFrames);
   // backtrace_symbols returns one malloc'd block, freed below; if it returns null, only the
   // heading is printed.
   char** symbols = ::backtrace_symbols(addresses, count);
   if (symbols == nullptr)
      return;

   // Compiled once and shared by every frame.
   const boost::regex pattern = framePattern();
   for (int i = 0; i < count; ++i)
   {
      os << formatFrame(symbols[i] ? std::string(symbols[i]) : std::string(), pattern)
         << std::endl;
   }

   std::free(symbols);
}

std::string demangle(const std::string& name)
{
   int status = -1;
   // Status 0 means success and a malloc'd result; for any other status the name is returned
   // unchanged, and free of a null pointer does nothing.
   char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
   if (status == 0 && demangled != nullptr)
   {
      std::string result(demangled);
      std::free(demangled);
      return result;
   }
   std::free(demangled);
   return name;
}

std::string formatFrame(const std::string& frame)
{
   // This overload compiles the pattern again on each call.
   return formatFrame(frame, framePattern());
}

}  // namespace backtrace
}  // namespace core
}  // namespace quarvel
