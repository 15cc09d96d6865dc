/*
 * ProcessArgs.hpp
 *
 * The null-terminated array of zero-terminated texts that exec takes as its argument vector or
 * its environment.
 */

#ifndef CORE_SYSTEM_PROCESS_ARGS_HPP
#define CORE_SYSTEM_PROCESS_ARGS_HPP

#include <cstddef>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

namespace quarvel {
namespace core {
namespace system {

class ProcessArgs : boost::noncopyable
{
public:
   ProcessArgs() = default;
   explicit ProcessArgs(const std::vector<std::string>& args);
   virtual ~ProcessArgs();

   // Frees the previous array and builds a new one: a copy of each text, then a null entry.
   void setArgs(const std::vector<std::string>& args);

   // The array, or null when it holds no text.
   char** args() const { return argCount_ == 0 ? nullptr : args_; }
   std::size_t argCount() const { return argCount_; }

private:
   void freeArgs();

   std::size_t argCount_ = 0;
   char** args_ = nullptr;
};

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_PROCESS_ARGS_HPP
