/*
 * PosixEnvironmentVariables.cpp
 */

#include <core/system/EnvironmentVariables.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include <core/FilePath.hpp>

extern char** environ;

namespace quarvel {
namespace core {
namespace system {

namespace impl {

bool optionIsNamed(const NameValuePair& pair, const std::string& name)
{
   return pair.first == name;
}

} // namespace impl

std::string getenv(const std::string& name)
{
   const char* value = ::getenv(name.c_str());
   return value != nullptr ? value : "";
}

void setenv(const std::string& name, const std::string& value)
{
   ::setenv(name.c_str(), value.c_str(), 1);
}

void unsetenv(const std::string& name)
{
   ::unsetenv(name.c_str());
}

void environment(NameValueList* pEnvironment)
{
   // The environ pointer itself is checked for null, as well as each entry. Pairs are appended, so
   // anything the list already held stays in front of them.
   for (char** pEntry = environ; pEntry != nullptr && *pEntry != nullptr; ++pEntry)
   {
      NameValuePair pair;
      // An entry with no '=' is skipped rather than reported.
      if (parseEnvVar(*pEntry, &pair))
         pEnvironment->push_back(pair);
   }
}

bool parseEnvVar(const std::string& envVar, NameValuePair* pNameValue)
{
   // Splits at the first '=', so "A=b=c" gives name "A" and value "b=c", and "A=" gives an empty
   // value.
   std::string::size_type pos = envVar.find('=');
   if (pos == std::string::npos)
      return false;
   pNameValue->first = envVar.substr(0, pos);
   pNameValue->second = envVar.substr(pos + 1);
   return true;
}

void addToSystemPath(const FilePath& path, bool prepend)
{
   // An unset PATH reads as "", so prepending /x yields "/x:" and appending yields ":/x".
   std::string current = getenv("PATH");
   if (prepend)
      setenv("PATH", path.absolutePath() + ":" + current);
   else
      setenv("PATH", current + ":" + path.absolutePath());
}

std::string getenv(const NameValueList& environment, const std::string& name)
{
   for (const NameValuePair& pair : environment)
   {
      // The first matching pair wins; later duplicates of the name are never seen.
      if (impl::optionIsNamed(pair, name))
         return pair.second;
   }
   return std::string();
}

void setenv(NameValueList* pEnvironment, const std::string& name, const std::string& value)
{
   // Only the first pair with the name is changed; an absent name is appended at the end.
   for (NameValuePair& pair : *pEnvironment)
   {
      if (impl::optionIsNamed(pair, name))
      {
         pair.second = value;
         return;
      }
   }
   pEnvironment->push_back(NameValuePair(name, value));
}

void unsetenv(NameValueList* pEnvironment, const std::string& name)
{
   // Removes every pair with the name, not only the first.
   pEnvironment->erase(std::remove_if(pEnvironment->begin(), pEnvironment->end(),
                                      [&](const NameValuePair& pair) { return impl::optionIsNamed(pair, name); }),
                       pEnvironment->end());
}

void getModifiedEnv(const NameValueList& vars, NameValueList* pEnvironment)
{
   // The process environment is appended first, then each var overrides the first pair with its
   // name or is appended.
   environment(pEnvironment);
   for (const NameValuePair& var : vars)
      setenv(pEnvironment, var.first, var.second);
}

void addToPath(NameValueList* pEnvironment, const std::string& dir, bool prepend)
{
   std::string current = getenv(*pEnvironment, "PATH");
   setenv(pEnvironment, "PATH", prepend ? dir + ":" + current : current + ":" + dir);
}

void addToPath(std::string* pPath, const std::string& dir, bool prepend)
{
   if (prepend)
   {
      *pPath = dir + ":" + *pPath;
      return;
   }
   // Appending to an empty path gives just dir, while prepending always adds the colon, so an
   // empty path becomes "dir:".
   if (!pPath->empty())
      pPath->push_back(':');
   pPath->append(dir);
}

} // namespace system
} // namespace core
} // namespace quarvel
