/*
 * Group.hpp
 *
 * Groups of the group database.
 */

#ifndef CORE_SYSTEM_GROUP_HPP
#define CORE_SYSTEM_GROUP_HPP

#include <sys/types.h>

#include <string>
#include <vector>

#include <core/Error.hpp>

namespace quarvel {
namespace core {
namespace system {
namespace group {

struct Group
{
   gid_t groupId = 0;
   std::string name;
   // Login names in the order of the group database; users whose primary group this is are not
   // listed unless the database lists them.
   std::vector<std::string> members;
};

// A missing group is system error 13 (EACCES); every failure carries the property "group-value"
// with the name or the gid.
Error groupFromName(const std::string& name, Group* pGroup);
Error groupFromId(gid_t gid, Group* pGroup);

} // namespace group
} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_GROUP_HPP
