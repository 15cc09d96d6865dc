#pragma once

// The body of FilePath and the failure helpers shared by the file-path sources.

#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include <core/Error.hpp>
#include <core/FilePath.hpp>

namespace quarvel {
namespace core {

struct FilePath::Impl
{
   explicit Impl(const std::string& text) : path(text) {}

   const boost::filesystem::path path;
};

namespace file_path_detail {

// Logs an error with the library's code and "path" at the location.
void logFileError(const boost::system::error_code& ec,
                  const std::string& path,
                  const ErrorLocation& location);

// An error with the library's code and "path".
Error fileError(const boost::system::error_code& ec,
                const std::string& path,
                const ErrorLocation& location);

}  // namespace file_path_detail

}  // namespace core
}  // namespace quarvel
