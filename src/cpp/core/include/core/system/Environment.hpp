#pragma once

#include <string>

#include <core/FilePath.hpp>

namespace quarvel {
namespace core {
namespace system {

// The user's home directory.
//
// With the empty text: the path named by HOME, or the empty path when HOME is unset or empty;
// nothing checks that it exists.
// With a non-empty text: the text names environment variables separated by "|"; the first of
// them whose value is not empty and names an existing path gives the result, else HOME as above.
FilePath userHomePath(const std::string& envOverride = std::string());

}  // namespace system
}  // namespace core
}  // namespace quarvel
