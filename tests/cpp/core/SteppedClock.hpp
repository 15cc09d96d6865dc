/*
 * SteppedClock.hpp
 *
 * The wall clock of a test program run under libfaketime (see tests/cpp/CMakeLists.txt), stepped
 * by the test itself through the file that holds the clock's offset; the monotonic clock is left
 * as it is.
 */

#ifndef QUARVEL_TESTS_STEPPED_CLOCK_HPP
#define QUARVEL_TESTS_STEPPED_CLOCK_HPP

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace quarvel {
namespace test {

class SteppedClock
{
public:
   // The clock of this run, at no offset; none where the program does not run under libfaketime.
   static bool available() { return std::getenv("FAKETIME_TIMESTAMP_FILE") != nullptr; }

   SteppedClock() : path_(available() ? std::getenv("FAKETIME_TIMESTAMP_FILE") : "") { set("+0"); }
   ~SteppedClock() { set("+0"); }

   // Sets the wall clock's offset from the real time, as libfaketime reads it ("-3600", "+7200").
   void set(const std::string& offset) const
   {
      if (path_.empty())
         return;
      // whole at every reading: written beside it, then renamed over it
      std::ofstream(path_ + ".new") << offset << "\n";
      std::rename((path_ + ".new").c_str(), path_.c_str());
   }

private:
   std::string path_;
};

}  // namespace test
}  // namespace quarvel

#endif  // QUARVEL_TESTS_STEPPED_CLOCK_HPP
