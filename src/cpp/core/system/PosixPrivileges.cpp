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

// Used when a call reported success but reading the id back shows a different value; that case is
// reported as EACCES.
Error verificationFailed(const ErrorLocation& location)
{
   return systemError(EACCES, location);
}

// The user of the name, with the supplementary groups of the process set to the user's.
Error userWithGroups(const std::string& username, user::User* pUser, const ErrorLocation& location)
{
   Error error = user::userFromUsername(username, pUser);
   if (error)
      return error;

   errno = 0;
   // Runs before any id change here, while the process still holds the privileges initgroups
   // needs.
   if (::initgroups(pUser->username.c_str(), pUser->groupId) == -1)
      return systemError(errno, location);
   return Success();
}

// The group step of a restore: the supplementary groups of the process become those of the uid's
// database record, whose primary group goes to pGroupId. A uid without a record is a failure: its
// groups could not be restored.
Error restoreGroupsOf(uid_t uid, const ErrorLocation& location, gid_t* pGroupId = nullptr)
{
   errno = 0;
   struct passwd* pRecord = ::getpwuid(uid);
   if (pRecord == nullptr)
   {
      // getpwuid returns null with errno untouched when no record exists, so EACCES stands in for
      // the missing cause.
      Error error = systemError(errno != 0 ? errno : EACCES, location);
      error.addProperty("user-value", std::to_string(uid));
      return error;
   }
   const gid_t groupId = pRecord->pw_gid;

   errno = 0;
   if (::initgroups(pRecord->pw_name, groupId) == -1)
      return systemError(errno, location);
   if (pGroupId != nullptr)
      *pGroupId = groupId;
   return Success();
}

} // anonymous namespace

// Switches the effective gid, then the effective uid, to the user's. The saved ids take the
// current effective ones and the real ids are left unchanged (-1), so restorePriv can switch back.
// Gid goes first: once the effective uid is unprivileged, the gid could no longer be changed. Each
// step is checked by reading the id back.
Error temporarilyDropPriv(const std::string& username)
{
   user::User user;
   Error error = userWithGroups(username, &user, ERROR_LOCATION);
   if (error)
      return error;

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

// Sets real, effective and saved gid, then uid, all to the user's. No old id is kept, so
// privileges cannot be regained. Each triple is read back with getres* and compared.
Error permanentlyDropPriv(const std::string& username)
{
   user::User user;
   Error error = userWithGroups(username, &user, ERROR_LOCATION);
   if (error)
      return error;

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

// Reverses temporarilyDropPriv. The effective uid returns to the saved uid first, because holding
// it again is what allows resetting the groups and the effective gid. Then the supplementary
// groups come from the saved uid's record, and the effective gid becomes the saved gid.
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

   Error error = restoreGroupsOf(suid, ERROR_LOCATION);
   if (error)
      return error;

   gid_t rgid, egid, sgid;
   if (::getresgid(&rgid, &egid, &sgid) == -1)
      return systemError(errno, ERROR_LOCATION);
   if (::setresgid(static_cast<gid_t>(-1), sgid, static_cast<gid_t>(-1)) == -1)
      return systemError(errno, ERROR_LOCATION);
   if (::getegid() != sgid)
      return verificationFailed(ERROR_LOCATION);

   return Success();
}

// seteuid(0) succeeds for an unprivileged process only when 0 is its real or saved uid. After it,
// root's supplementary groups and its record's primary group, as the effective gid, are restored.
Error restoreRoot()
{
   errno = 0;
   if (::seteuid(0) == -1)
      return systemError(errno, ERROR_LOCATION);
   if (::geteuid() != 0)
      return verificationFailed(ERROR_LOCATION);

   gid_t rootGroupId;
   Error error = restoreGroupsOf(0, ERROR_LOCATION, &rootGroupId);
   if (error)
      return error;
   if (::setegid(rootGroupId) == -1)
      return systemError(errno, ERROR_LOCATION);
   if (::getegid() != rootGroupId)
      return verificationFailed(ERROR_LOCATION);

   return Success();
}

} // namespace system
} // namespace core
} // namespace quarvel
