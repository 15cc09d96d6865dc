/*
 * PosixPrivileges.cpp
 */

#include <core/system/Privileges.hpp>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include <core/system/User.hpp>

namespace quarvel {
namespace core {
namespace system {

namespace {

Error verificationFailed(const ErrorLocation& location)
{
   return systemError(EACCES, location);
}

// The database record of a uid for the group step of a restore. A uid without a record is a
// failure: its groups could not be restored.
Error passwordRecord(uid_t uid, struct passwd** ppRecord, const ErrorLocation& location)
{
   errno = 0;
   *ppRecord = ::getpwuid(uid);
   if (*ppRecord == nullptr)
   {
      Error error = systemError(errno != 0 ? errno : EACCES, location);
      error.addProperty("user-value", std::to_string(uid));
      return error;
   }
   return Success();
}

} // anonymous namespace

Error temporarilyDropPriv(const std::string& username)
{
   user::User user;
   Error error = user::userFromUsername(username, &user);
   if (error)
      return error;

   errno = 0;
   if (::initgroups(user.username.c_str(), user.groupId) == -1)
      return systemError(errno, ERROR_LOCATION);

   if (::setresgid(static_cast<gid_t>(-1), user.groupId, ::getegid()) == -1)
      return systemError(errno, ERROR_LOCATION);
   if (::getegid() != user.groupId)
      return verificationFailed(ERROR_LOCATION);

   if (::setresuid(static_cast<uid_t>(-1), user.userId, ::geteuid()) == -1)
      return systemError(errno, ERROR_LOCATION);
   if (::geteuid() != user.userId)
      return verificationFailed(ERROR_LOCATION);

   return Success();
}

Error permanentlyDropPriv(const std::string& username)
{
   user::User user;
   Error error = user::userFromUsername(username, &user);
   if (error)
      return error;

   errno = 0;
   if (::initgroups(user.username.c_str(), user.groupId) == -1)
      return systemError(errno, ERROR_LOCATION);

   if (::setresgid(user.groupId, user.groupId, user.groupId) == -1)
      return systemError(errno, ERROR_LOCATION);
   gid_t rgid, egid, sgid;
   if (::getresgid(&rgid, &egid, &sgid) == -1)
      return systemError(errno, ERROR_LOCATION);
   if (rgid != user.groupId || egid != user.groupId || sgid != user.groupId)
      return verificationFailed(ERROR_LOCATION);

   if (::setresuid(user.userId, user.userId, user.userId) == -1)
      return systemError(errno, ERROR_LOCATION);
   uid_t ruid, euid, suid;
   if (::getresuid(&ruid, &euid, &suid) == -1)
      return systemError(errno, ERROR_LOCATION);
   if (ruid != user.userId || euid != user.userId || suid != user.userId)
      return verificationFailed(ERROR_LOCATION);

   return Success();
}

Error restorePriv()
{
   errno = 0;
   uid_t ruid, euid, suid;
   if (::getresuid(&ruid, &euid, &suid) == -1)
      return systemError(errno, ERROR_LOCATION);
   if (::setresuid(static_cast<uid_t>(-1), suid, static_cast<uid_t>(-1)) == -1)
      return systemError(errno, ERROR_LOCATION);
   if (::geteuid() != suid)
      return verificationFailed(ERROR_LOCATION);

   struct passwd* pRecord = nullptr;
   Error error = passwordRecord(suid, &pRecord, ERROR_LOCATION);
   if (error)
      return error;
   errno = 0;
   if (::initgroups(pRecord->pw_name, pRecord->pw_gid) == -1)
      return systemError(errno, ERROR_LOCATION);

   gid_t rgid, egid, sgid;
   if (::getresgid(&rgid, &egid, &sgid) == -1)
      return systemError(errno, ERROR_LOCATION);
   if (::setresgid(static_cast<gid_t>(-1), sgid, static_cast<gid_t>(-1)) == -1)
      return systemError(errno, ERROR_LOCATION);
   if (::getegid() != sgid)
      return verificationFailed(ERROR_LOCATION);

   return Success();
}

Error restoreRoot()
{
   errno = 0;
   if (::seteuid(0) == -1)
      return systemError(errno, ERROR_LOCATION);
   if (::geteuid() != 0)
      return verificationFailed(ERROR_LOCATION);

   struct passwd* pRecord = nullptr;
   Error error = passwordRecord(0, &pRecord, ERROR_LOCATION);
   if (error)
      return error;
   errno = 0;
   if (::initgroups(pRecord->pw_name, pRecord->pw_gid) == -1)
      return systemError(errno, ERROR_LOCATION);
   if (::setegid(pRecord->pw_gid) == -1)
      return systemError(errno, ERROR_LOCATION);
   if (::getegid() != pRecord->pw_gid)
      return verificationFailed(ERROR_LOCATION);

   return Success();
}

} // namespace system
} // namespace core
} // namespace quarvel
