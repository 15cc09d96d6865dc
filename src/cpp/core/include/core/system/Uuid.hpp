/*
 * Uuid.hpp
 *
 * Random (version 4) UUIDs.
 */

#ifndef CORE_SYSTEM_UUID_HPP
#define CORE_SYSTEM_UUID_HPP

#include <string>

namespace quarvel {
namespace core {
namespace system {

// A random UUID in lower case: 36 characters with dashes, or 32 hexadecimal digits without them.
std::string generateUuid(bool includeDashes = true);

// The CRC-32 of a fresh UUID's 32 digits, as upper-case hexadecimal without leading zeros.
std::string generateShortenedUuid();

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_UUID_HPP
