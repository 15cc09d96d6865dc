/*
 * PosixUser.cpp
 */

#include <core/system/User.hpp>

#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <locale>
#include <vector>

#include <boost/system/error_code.hpp>

#include <core/FilePath.hpp>
#include <core/Log.hpp>
#include <core/system/Group.hpp>

#include "PosixRecordLookup.hpp"

namespace quarvel {
namespace core {
namespace system {
namespace user {

namespace {

// A record larger than this is not a user record we want to hold.
constexpr std::size_t kMaxUserBufferSize = 1024 * 1024;

// Runs one reentrant lookup, growing the buffer while the record does not fit.
template <typename Lookup>
Error lookupUser(Lookup lookup, const std::string& value, User* pUser, const ErrorLocation& location)
{
   // sysconf may return -1, in which case lookupRecord starts at 4096 bytes. Each ERANGE then
   // doubles the buffer (4096, 8192 and so on) until it reaches the 1 MiB cap.
   return posix_record::lookupRecord<struct passwd>(
      lookup, ::sysconf(_SC_GETPW_R_SIZE_MAX), kMaxUserBufferSize, "user-value", value,
      [pUser](const struct passwd& record) {
         // The texts are copied into the User while the lookup buffer still lives. A null pointer
         // becomes an empty string.
         pUser->userId = record.pw_uid;
         pUser->groupId = record.pw_gid;
         pUser->username = record.pw_name != nullptr ? record.pw_name : "";
         pUser->homeDirectory = record.pw_dir != nullptr ? record.pw_dir : "";
      },
      location);
}

} // anonymous namespace

UserIdentity currentUserIdentity()
{
   UserIdentity identity;
   // Reports the effective IDs, not the real ones, so a setuid process sees the user it runs as.
   identity.userId = ::geteuid();
   identity.groupId = ::getegid();
   return identity;
}

Error socketPeerIdentity(int socket, UserIdentity* pIdentity)
{
   struct ucred credentials;
   socklen_t length = sizeof(credentials);
   // SO_PEERCRED reports the peer's uid and gid as captured when the Unix-domain connection was
   // made.
   if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == -1)
      return systemError(errno, ERROR_LOCATION);

   pIdentity->userId = credentials.uid;
   pIdentity->groupId = credentials.gid;
   return Success();
}

Error userFromUsername(const std::string& username, User* pUser)
{
   // If no user has this name, the result is EACCES with the name as "user-value".
   return lookupUser(
      [&](struct passwd* pRecord, char* pBuffer, std::size_t size, struct passwd** ppResult) {
         return ::getpwnam_r(username.c_str(), pRecord, pBuffer, size, ppResult);
      },
      username, pUser, ERROR_LOCATION);
}

Error userFromId(uid_t uid, User* pUser)
{
   return lookupUser(
      [&](struct passwd* pRecord, char* pBuffer, std::size_t size, struct passwd** ppResult) {
         // The numeric ID, converted to text, becomes the error's "user-value".
         return ::getpwuid_r(uid, pRecord, pBuffer, size, ppResult);
      },
      std::to_string(uid), pUser, ERROR_LOCATION);
}

Error currentUser(User* pUser)
{
   // Looks up the effective user, so the answer can differ from the USER variable.
   return userFromId(::geteuid(), pUser);
}

bool exists(const std::string& username)
{
   User user;
   // Any failure, not only "not found", makes this return false.
   return !userFromUsername(username, &user);
}

} // namespace user

std::string username()
{
   // Reads the environment, which the process can change. An unset USER gives an empty string.
   const char* value = ::getenv("USER");
   return value != nullptr ? value : "";
}

uid_t effectiveUserId()
{
   return ::geteuid();
}

bool realUserIsRoot()
{
   return ::getuid() == 0;
}

bool effectiveUserIsRoot()
{
   return ::geteuid() == 0;
}

bool currentUserIsPrivilleged(unsigned int minimumUserId)
{
   // True when the effective uid is below the threshold; for example, a minimum of 1000 with uid 0
   // gives true.
   return ::geteuid() < minimumUserId;
}

bool isUserNotFoundError(const Error& error)
{
   // Matches the EACCES that lookupRecord substitutes when no record is found. A real permission
   // failure carries the same code and also matches.
   return error.code() == boost::system::errc::permission_denied;
}

FilePath userSettingsPath(const FilePath& parent, const std::string& appName)
{
   // Lowercases byte by byte using the global locale, so "MyApp" becomes the child ".myapp".
   std::string lowerName = appName;
   const std::locale locale;
   for (char& c : lowerName)
      c = std::tolower(c, locale);

   FilePath path = parent.childPath("." + lowerName);
   // A failure to create the directory is only logged; the path is returned either way.
   Error error = path.ensureDirectory();
   if (error)
      log::logError(error, ERROR_LOCATION);
   return path;
}

// *pBelongs stays false on any error. Membership holds when the group is the user's primary group
// or lists the username among its members.
Error userBelongsToGroup(const user::User& user, const std::string& groupName, bool* pBelongs)
{
   *pBelongs = false;
   group::Group group;
   Error error = group::groupFromName(groupName, &group);
   if (error)
      return error;

   *pBelongs = group.groupId == user.groupId ||
               std::find(group.members.begin(), group.members.end(), user.username) != group.members.end();
   return Success();
}

} // namespace system
} // namespace core
} // namespace quarvel
