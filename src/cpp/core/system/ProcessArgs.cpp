/*
 * ProcessArgs.cpp
 */

#include <core/system/ProcessArgs.hpp>

#include <cstring>

namespace quarvel {
namespace core {
namespace system {

ProcessArgs::ProcessArgs(const std::vector<std::string>& args)
{
   setArgs(args);
}

ProcessArgs::~ProcessArgs()
{
   freeArgs();
}

void ProcessArgs::setArgs(const std::vector<std::string>& args)
{
   // The old array is freed first, so calling setArgs again does not leak.
   freeArgs();

   // One extra slot holds the terminating null that exec-style argv arrays require.
   args_ = new char*[args.size() + 1];
   for (std::size_t i = 0; i < args.size(); ++i)
   {
      args_[i] = new char[args[i].size() + 1];
      // Copies each argument together with its terminating NUL.
      std::memcpy(args_[i], args[i].c_str(), args[i].size() + 1);
   }
   args_[args.size()] = nullptr;
   argCount_ = args.size();
}

void ProcessArgs::freeArgs()
{
   // Does nothing when no array is held. The fields are reset afterwards, so a second call, as
   // from the destructor after an earlier free, is harmless.
   if (args_ == nullptr)
      return;
   for (std::size_t i = 0; i < argCount_; ++i)
      delete[] args_[i];
   delete[] args_;
   args_ = nullptr;
   argCount_ = 0;
}

} // namespace system
} // namespace core
} // namespace quarvel
