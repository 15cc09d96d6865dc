/*
 * Finds the user's home directory. Each name in a '|'-separated list of environment variables is
 * tried in order, and the first one whose value is non-empty and names an existing path is
 * returned. Otherwise HOME is used.
 */
#include <core/system/Environment.hpp>

#include <cstdlib>

#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/classification.hpp>

#include <vector>

namespace quarvel {
namespace core {
namespace system {

namespace {

std::string environmentValue(const std::string& name)
{
   // An unset variable and one set to the empty string both give the empty string here.
   const char* value = std::getenv(name.c_str());
   return value ? std::string(value) : std::string();
}

}  // namespace

FilePath userHomePath(const std::string& envOverride)
{
   if (!envOverride.empty())
   {
      std::vector<std::string> names;
      boost::algorithm::split(names, envOverride, boost::algorithm::is_any_of("|"));
      for (const std::string& name : names)
      {
         // Consecutive, leading or trailing '|' separators produce empty names, which are skipped.
         if (name.empty())
            continue;
         std::string value = environmentValue(name);
         if (!value.empty() && FilePath::exists(value))
            return FilePath(value);
      }
   }

   // An unset or empty HOME gives the empty path.
   return FilePath(environmentValue("HOME"));
}

}  // namespace system
}  // namespace core
}  // namespace quarvel
