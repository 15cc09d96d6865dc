/*
 * TimestampedLogReaderModelTests.cpp
 *
 * The reader against a seeded model of containers, runtimes, kubelets, clocks and disturbances
 * (see LogModel.hpp): a fixed number of cases, each named by its seed. A failing case prints its
 * seed and what happened; QUARVEL_LOG_MODEL_SEED=<seed> runs that case alone, and
 * QUARVEL_LOG_MODEL_CASES=<count> runs more of them (from QUARVEL_LOG_MODEL_FIRST, default 1).
 */

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "LogModel.hpp"

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

std::uint64_t fromEnvironment(const char* name, std::uint64_t otherwise)
{
   const char* value = std::getenv(name);
   return value && *value ? std::strtoull(value, nullptr, 10) : otherwise;
}

// The model's cases from QUARVEL_LOG_MODEL_FIRST on, QUARVEL_LOG_MODEL_CASES of them (or the one
// of QUARVEL_LOG_MODEL_SEED); `lags`: the reader lags the log (see LogModel).
void runModel(bool lags)
{
   std::uint64_t first = fromEnvironment("QUARVEL_LOG_MODEL_FIRST", 1);
   std::uint64_t count = fromEnvironment("QUARVEL_LOG_MODEL_CASES", 250);
   if (std::getenv("QUARVEL_LOG_MODEL_SEED"))
   {
      first = fromEnvironment("QUARVEL_LOG_MODEL_SEED", 1);
      count = 1;
   }
   const int maxFailures = static_cast<int>(fromEnvironment("QUARVEL_LOG_MODEL_MAX_FAILURES", 5));
   int failures = 0;
   for (std::uint64_t seed = first; seed < first + count && failures < maxFailures; ++seed)
   {
      LogModel model(seed, count == 1, std::getenv("QUARVEL_LOG_MODEL_EVERY_ROTATION") != nullptr,
                     std::getenv("QUARVEL_LOG_MODEL_ROTATIONS_WHILE_CUT") != nullptr, lags);
      const std::string wrong = model.run();
      if (!wrong.empty())
      {
         ++failures;
         ADD_FAILURE() << model.describe() << " (replay: QUARVEL_LOG_MODEL_SEED=" << seed << ")\n" << wrong;
      }
   }
}

TEST(TimestampedLogReaderModelTest, TheOutputIsTheContainersTextWithLossMarkedOnlyWhereUnavoidable)
{
   runModel(false);
}

// As a real reader does in the bursts that make a log rotate: its clock seconds behind the writes,
// rotations between reads, inside lines too, and reads left on the renamed file.
TEST(TimestampedLogReaderModelTest, NoTextIsLostWithoutAMarkWhereTheReaderLagsTheLog)
{
   runModel(true);
}

} // anonymous namespace
} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
