/*
 * StderrCapture.hpp
 *
 * Test helper: sends descriptor 2 to a temporary file while it lives, and gives back what was
 * written there.
 */

#ifndef QUARVEL_TESTS_CORE_STDERR_CAPTURE_HPP
#define QUARVEL_TESTS_CORE_STDERR_CAPTURE_HPP

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace quarvel {
namespace tests {

class StderrCapture
{
public:
   StderrCapture()
   {
      std::cerr.flush();
      std::fflush(stderr);
      file_ = std::tmpfile();
      saved_ = ::dup(STDERR_FILENO);
      ::dup2(::fileno(file_), STDERR_FILENO);
   }

   ~StderrCapture() { release(); }

   // Restores standard error and returns everything written to it meanwhile.
   std::string release()
   {
      if (saved_ < 0)
         return text_;
      std::cerr.flush();
      std::fflush(stderr);
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;

      std::rewind(file_);
      char buffer[4096];
      size_t count;
      while ((count = std::fread(buffer, 1, sizeof(buffer), file_)) > 0)
         text_.append(buffer, count);
      std::fclose(file_);
      return text_;
   }

private:
   std::FILE* file_ = nullptr;
   int saved_ = -1;
   std::string text_;
};

}  // namespace tests
}  // namespace quarvel

#endif  // QUARVEL_TESTS_CORE_STDERR_CAPTURE_HPP
