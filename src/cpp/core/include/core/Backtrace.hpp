/*
 * Backtrace.hpp
 *
 * Writes the call stack of the calling thread as text.
 */

#ifndef QUARVEL_CORE_BACKTRACE_HPP
#define QUARVEL_CORE_BACKTRACE_HPP

#include <ostream>
#include <string>

namespace quarvel {
namespace core {
namespace backtrace {

// Writes "Backtrace (most recent calls first):", an empty line and one line per frame (at most
// 100, innermost first) to `os`.
void printBacktrace(std::ostream& os);

// The demangled form of a mangled symbol name, or `name` unchanged.
std::string demangle(const std::string& name);

// One frame text as printBacktrace writes it: a text of the form
// "<number> <module> <address> <symbol><rest>" gets its symbol demangled (blanks kept as they
// are); any other text is returned unchanged.
std::string formatFrame(const std::string& frame);

}  // namespace backtrace
}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_BACKTRACE_HPP
