/*
 * EnvironmentVariables.hpp
 *
 * The process environment and name/value lists handed to child processes as their environment.
 */

#ifndef CORE_SYSTEM_ENVIRONMENT_VARIABLES_HPP
#define CORE_SYSTEM_ENVIRONMENT_VARIABLES_HPP

#include <string>
#include <utility>
#include <vector>

namespace quarvel {
namespace core {

class FilePath;

namespace system {

// Ordered (name, value) pairs; names compare exactly and may occur more than once.
typedef std::pair<std::string, std::string> NameValuePair;
typedef std::vector<NameValuePair> NameValueList;

// The process environment.

// The value, or the empty text when the variable is not set.
std::string getenv(const std::string& name);

// Sets the variable, replacing an existing value.
void setenv(const std::string& name, const std::string& value);

void unsetenv(const std::string& name);

// Appends every entry of the process environment in order; entries without "=" are skipped.
void environment(NameValueList* pEnvironment);

// Splits "name=value" at the first "="; false when there is none.
bool parseEnvVar(const std::string& envVar, NameValuePair* pNameValue);

// Puts the path in front of (or behind) PATH, joined by ":".
void addToSystemPath(const FilePath& path, bool prepend = false);

// Name/value lists.

// The value of the first pair with the name, or the empty text.
std::string getenv(const NameValueList& environment, const std::string& name);

// Replaces the first pair with the name in place, or appends the pair.
void setenv(NameValueList* pEnvironment, const std::string& name, const std::string& value);

// Removes every pair with the name.
void unsetenv(NameValueList* pEnvironment, const std::string& name);

// Appends the process environment, then applies each of vars with the list form of setenv.
void getModifiedEnv(const NameValueList& vars, NameValueList* pEnvironment);

// Puts the directory in front of (or behind) the list's PATH, joined by ":".
void addToPath(NameValueList* pEnvironment, const std::string& dir, bool prepend = false);

// On a search-path text: prepending always adds the ":"; appending adds it only behind a
// non-empty text.
void addToPath(std::string* pPath, const std::string& dir, bool prepend = false);

namespace impl {

// True when the pair's name equals the name.
bool optionIsNamed(const NameValuePair& pair, const std::string& name);

} // namespace impl

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_ENVIRONMENT_VARIABLES_HPP
