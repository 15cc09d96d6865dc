/*
 * Uuid.cpp
 */

#include <core/system/Uuid.hpp>

#include <uuid/uuid.h>

#include <algorithm>

#include <core/FileSerializer.hpp>

namespace quarvel {
namespace core {
namespace system {

std::string generateUuid(bool includeDashes)
{
   uuid_t uuid;
   ::uuid_generate_random(uuid);

   // Holds the 36-character canonical form (32 lower-case hex digits and four dashes) plus the
   // terminating NUL that uuid_unparse_lower writes.
   char text[37];
   ::uuid_unparse_lower(uuid, text);

   std::string result(text);
   if (!includeDashes)
      result.erase(std::remove(result.begin(), result.end(), '-'), result.end());
   return result;
}

std::string generateShortenedUuid()
{
   // Hashes the dashless random text with crc32HexHash and returns that hash's hex form in place
   // of the full UUID.
   return hash::crc32HexHash(generateUuid(false));
}

} // namespace system
} // namespace core
} // namespace quarvel
