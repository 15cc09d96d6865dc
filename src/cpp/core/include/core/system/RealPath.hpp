/*
 * RealPath.hpp
 *
 * Resolved paths, the program's own location and the read-only test of a file.
 */

#ifndef CORE_SYSTEM_REAL_PATH_HPP
#define CORE_SYSTEM_REAL_PATH_HPP

#include <string>

#include <core/Error.hpp>

namespace quarvel {
namespace core {

class FilePath;

namespace system {

// The path with every symbolic link, "." and ".." resolved. A failure carries the property "path"
// and leaves the output unchanged.
Error realPath(const std::string& path, FilePath* pRealPath);
Error realPath(const FilePath& filePath, FilePath* pRealPath);

// True when both paths resolve to the same path; a path that cannot be resolved is logged and
// gives false.
bool realPathsEqual(const FilePath& a, const FilePath& b);

// The resolved path of the running program.
Error executablePath(const char* argv0, FilePath* pExecutablePath);
Error executablePath(int argc, const char* const argv[], FilePath* pExecutablePath);

// The resolved path of relativeToExecutable, taken relative to the program's directory.
Error installPath(const std::string& relativeToExecutable, const char* argv0, FilePath* pInstallPath);

// True only when write access to the file is refused (EACCES); another failure is logged and
// gives false.
bool isReadOnly(const FilePath& filePath);

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_REAL_PATH_HPP
