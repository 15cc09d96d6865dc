/*
 * User.hpp
 *
 * Users of the user database and the identity of the current process.
 */

#ifndef CORE_SYSTEM_USER_HPP
#define CORE_SYSTEM_USER_HPP

#include <sys/types.h>

#include <string>

#include <core/Error.hpp>

namespace quarvel {
namespace core {

class FilePath;

namespace system {
namespace user {

struct User
{
   uid_t userId = 0;
   gid_t groupId = 0;          // the primary group
   std::string username;
   std::string homeDirectory;
};

struct UserIdentity
{
   uid_t userId = 0;
   gid_t groupId = 0;
};

// The effective uid and gid of the process.
UserIdentity currentUserIdentity();

// The uid and gid of the process at the other end of a local socket.
Error socketPeerIdentity(int socket, UserIdentity* pIdentity);

// One lookup in the user database. A missing user is system error 13 (EACCES); every failure
// carries the property "user-value" with the name or the uid.
Error userFromUsername(const std::string& username, User* pUser);
Error userFromId(uid_t uid, User* pUser);

// The user of the effective uid.
Error currentUser(User* pUser);

bool exists(const std::string& username);

} // namespace user

// The value of USER in the process environment.
std::string username();

uid_t effectiveUserId();
bool realUserIsRoot();
bool effectiveUserIsRoot();

// True when the effective uid is below minimumUserId.
bool currentUserIsPrivilleged(unsigned int minimumUserId);

// True for the error a lookup gives for a missing user or group.
bool isUserNotFoundError(const Error& error);

// The directory "." + appName in lower case under parent, created when missing; a creation
// failure is logged and the path is returned all the same.
FilePath userSettingsPath(const FilePath& parent, const std::string& appName);

// True when the group is the user's primary group or lists the user among its members.
Error userBelongsToGroup(const user::User& user, const std::string& groupName, bool* pBelongs);

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_USER_HPP
