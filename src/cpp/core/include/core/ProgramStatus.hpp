#pragma once

namespace quarvel {
namespace core {

// Whether a program goes on after reading its options, or stops now with an exit code.
class ProgramStatus
{
public:
   ProgramStatus(bool exit, int exitCode) : exit_(exit), exitCode_(exitCode) {}

   static ProgramStatus run() { return ProgramStatus(false, 0); }
   static ProgramStatus exitSuccess() { return ProgramStatus(true, 0); }
   static ProgramStatus exitFailure() { return ProgramStatus(true, 1); }

   bool exit() const { return exit_; }
   int exitCode() const { return exitCode_; }

private:
   bool exit_;
   int exitCode_;
};

}  // namespace core
}  // namespace quarvel
