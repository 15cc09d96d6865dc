/*
 * Tests userHomePath. With no argument it returns HOME, or an empty path when HOME is empty or
 * unset. With a "|"-separated list of variable names, it returns the first variable that names an
 * existing path and otherwise falls back to HOME. EnvironmentGuard records each variable's state
 * the first time a test sets it, and its destructor puts every recorded variable back.
 */
#include <core/system/Environment.hpp>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "core/FileTestSupport.hpp"

namespace quarvel {
namespace core {
namespace system {
namespace {

// Sets environment variables for one test and restores them afterwards.
class EnvironmentGuard
{
public:
   void set(const std::string& name, const char* value)
   {
      // Only the first set of a name records it, so a later set in the same test cannot replace
      // the original value with a test value.
      if (saved_.find(name) == saved_.end())
      {
         const char* old = std::getenv(name.c_str());
         // The bool tells unset apart from set-to-empty, so the destructor can unsetenv instead of
         // setting "".
         saved_[name] = old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string());
      }
      if (value)
         ::setenv(name.c_str(), value, 1);
      else
         ::unsetenv(name.c_str());
   }

   ~EnvironmentGuard()
   {
      for (const auto& entry : saved_)
      {
         if (entry.second.first)
            ::setenv(entry.first.c_str(), entry.second.second.c_str(), 1);
         else
            ::unsetenv(entry.first.c_str());
      }
   }

private:
   std::map<std::string, std::pair<bool, std::string>> saved_;
};

TEST(UserHomePath, FromHome)
{
   EnvironmentGuard env;
   env.set("HOME", "/home/not-checked");
   EXPECT_EQ("/home/not-checked", userHomePath().absolutePath());

   env.set("HOME", "");
   EXPECT_TRUE(userHomePath().empty());
   env.set("HOME", nullptr);
   EXPECT_TRUE(userHomePath().empty());
}

TEST(UserHomePath, FirstOverrideThatNamesAnExistingPath)
{
   file_test::TempDir dir;
   EnvironmentGuard env;
   env.set("HOME", "/home/fallback");
   env.set("QUARVEL_TEST_HOME_A", nullptr);
   // B is set but names a path that does not exist in the temp dir, so only C qualifies.
   env.set("QUARVEL_TEST_HOME_B", dir.at("missing").c_str());
   env.set("QUARVEL_TEST_HOME_C", dir.text().c_str());

   EXPECT_EQ(dir.text(), userHomePath("QUARVEL_TEST_HOME_A|QUARVEL_TEST_HOME_B|QUARVEL_TEST_HOME_C").absolutePath());
   EXPECT_EQ("/home/fallback", userHomePath("QUARVEL_TEST_HOME_A|QUARVEL_TEST_HOME_B").absolutePath());
   // "|" yields only empty names, none of which names a path, so HOME is used.
   EXPECT_EQ("/home/fallback", userHomePath("|").absolutePath());
}

}  // namespace
}  // namespace system
}  // namespace core
}  // namespace quarvel
