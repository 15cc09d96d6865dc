#pragma once

// The reentrant lookup of a user or group record shared by the user and group sources.

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include <core/Error.hpp>

namespace quarvel {
namespace core {
namespace system {
namespace posix_record {

// Runs a lookup of the getpwnam_r kind, called as lookup(&record, buffer, size, &pResult), with a
// buffer of `sizeHint` bytes (the sysconf value; 4096 when it gives none) that is doubled while
// the record does not fit, up to `maxSize`. A found record goes to `read` while the buffer its
// texts point into still lives. Without one: the lookup's error, or EACCES when it found nothing,
// with the looked-up value as the property `property`.
template <typename Record, typename Lookup, typename Read>
Error lookupRecord(Lookup lookup,
                   long sizeHint,
                   std::size_t maxSize,
                   const char* property,
                   const std::string& value,
                   const Read& read,
                   const ErrorLocation& location)
{
   std::vector<char> buffer(sizeHint > 0 ? static_cast<std::size_t>(sizeHint) : 4096, 0);
   Record record;
   Record* pResult = nullptr;
   int result;
   while (true)
   {
      result = lookup(&record, buffer.data(), buffer.size(), &pResult);
      if (result != ERANGE || buffer.size() >= maxSize)
         break;
      buffer.assign(buffer.size() * 2, 0);
   }

   if (pResult == nullptr)
   {
      Error error = systemError(result != 0 ? result : EACCES, location);
      error.addProperty(property, value);
      return error;
   }
   read(record);
   return Success();
}

}  // namespace posix_record
}  // namespace system
}  // namespace core
}  // namespace quarvel
