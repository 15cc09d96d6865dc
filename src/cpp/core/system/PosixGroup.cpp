/*
 * PosixGroup.cpp
 */

#include <core/system/Group.hpp>

#include <grp.h>
#include <unistd.h>

#include "PosixRecordLookup.hpp"

namespace quarvel {
namespace core {
namespace system {
namespace group {

namespace {

// A group record larger than this is refused rather than grown without end.
constexpr std::size_t kMaxGroupBufferSize = 64 * 1024 * 1024;

// Both lookups share this: lookupRecord gets the reentrant call, a starting buffer size from
// sysconf and the 64 MiB cap. When a record is found, the lambda copies it into pGroup. value and
// the "group-value" name describe what was looked up.
template <typename Lookup>
Error lookupGroup(Lookup lookup, const std::string& value, Group* pGroup, const ErrorLocation& location)
{
   return posix_record::lookupRecord<struct group>(
      lookup, ::sysconf(_SC_GETGR_R_SIZE_MAX), kMaxGroupBufferSize, "group-value", value,
      [pGroup](const struct group& record) {
         pGroup->groupId = record.gr_gid;
         pGroup->name = record.gr_name != nullptr ? record.gr_name : "";
         // Clearing first keeps a reused Group from holding members of an earlier lookup.
         pGroup->members.clear();
         // gr_mem is a null-terminated array; a null array itself gives no members.
         for (char** pMember = record.gr_mem; pMember != nullptr && *pMember != nullptr; ++pMember)
            pGroup->members.push_back(*pMember);
      },
      location);
}

} // anonymous namespace

Error groupFromName(const std::string& name, Group* pGroup)
{
   return lookupGroup(
      [&](struct group* pRecord, char* pBuffer, std::size_t size, struct group** ppResult) {
         return ::getgrnam_r(name.c_str(), pRecord, pBuffer, size, ppResult);
      },
      name, pGroup, ERROR_LOCATION);
}

// The gid's decimal text stands as the looked-up value.
Error groupFromId(gid_t gid, Group* pGroup)
{
   return lookupGroup(
      [&](struct group* pRecord, char* pBuffer, std::size_t size, struct group** ppResult) {
         return ::getgrgid_r(gid, pRecord, pBuffer, size, ppResult);
      },
      std::to_string(gid), pGroup, ERROR_LOCATION);
}

} // namespace group
} // namespace system
} // namespace core
} // namespace quarvel
