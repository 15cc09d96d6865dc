/*
 * UserTests.cpp
 *
 * Users, groups and privileges. The privilege changes run in forked children and only as root.
 */

#include <core/system/Group.hpp>
#include <core/system/Privileges.hpp>
#include <core/system/User.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include <core/FilePath.hpp>

#include "InChild.hpp"

namespace quarvel {
namespace core {
namespace system {
namespace {

// A name the tests expect no user or group to have.
const char* const kMissingName = "quarvel-no-such-name";
// An id the tests expect no user or group to have.
const uid_t kMissingId = 3999999;

TEST(UserTest, LooksUpTheCurrentUserByIdAndName)
{
   user::User byId;
   // currentUser looks up the effective user id; looking up its name must give back the same ids
   // and home directory.
   ASSERT_FALSE(user::currentUser(&byId));
   EXPECT_EQ(::geteuid(), byId.userId);
   EXPECT_FALSE(byId.username.empty());

   user::User byName;
   ASSERT_FALSE(user::userFromUsername(byId.username, &byName));
   EXPECT_EQ(byId.userId, byName.userId);
   EXPECT_EQ(byId.groupId, byName.groupId);
   EXPECT_EQ(byId.homeDirectory, byName.homeDirectory);
   EXPECT_TRUE(user::exists(byId.username));

   user::User root;
   ASSERT_FALSE(user::userFromId(0, &root));
   EXPECT_EQ("root", root.username);
}

TEST(UserTest, MissingUsersAndGroupsAreNotFoundErrors)
{
   user::User user;
   user.username = "kept";
   // A missing user is reported as EACCES, with the asked name under "user-value", and the output
   // is left as it was.
   Error error = user::userFromUsername(kMissingName, &user);
   EXPECT_EQ(EACCES, error.code().value());
   EXPECT_EQ(kMissingName, error.getProperty("user-value"));
   EXPECT_TRUE(isUserNotFoundError(error));
   EXPECT_EQ("kept", user.username);
   EXPECT_FALSE(user::exists(kMissingName));

   error = user::userFromId(kMissingId, &user);
   EXPECT_TRUE(isUserNotFoundError(error));
   EXPECT_EQ(std::to_string(kMissingId), error.getProperty("user-value"));

   // Groups follow the same rule but put the asked value under "group-value".
   group::Group group;
   error = group::groupFromName(kMissingName, &group);
   EXPECT_TRUE(isUserNotFoundError(error));
   EXPECT_EQ(kMissingName, error.getProperty("group-value"));
   error = group::groupFromId(kMissingId, &group);
   EXPECT_TRUE(isUserNotFoundError(error));
   EXPECT_EQ(std::to_string(kMissingId), error.getProperty("group-value"));

   // Plain system errors and Success are not treated as not-found.
   EXPECT_FALSE(isUserNotFoundError(systemError(ENOENT, ERROR_LOCATION)));
   EXPECT_FALSE(isUserNotFoundError(Success()));
}

TEST(GroupTest, LooksUpByIdAndName)
{
   group::Group byId;
   ASSERT_FALSE(group::groupFromId(0, &byId));
   EXPECT_EQ(0u, byId.groupId);
   EXPECT_FALSE(byId.name.empty());

   group::Group byName;
   // The stale entry must be gone, so groupFromName replaces the member list rather than adding to
   // it.
   byName.members.push_back("stale");
   ASSERT_FALSE(group::groupFromName(byId.name, &byName));
   EXPECT_EQ(0u, byName.groupId);
   EXPECT_EQ(byId.members, byName.members);
}

TEST(GroupTest, PrimaryGroupCountsAsMembership)
{
   user::User user;
   ASSERT_FALSE(user::currentUser(&user));
   group::Group primary;
   ASSERT_FALSE(group::groupFromId(user.groupId, &primary));

   bool belongs = false;
   // A user belongs to their primary group even when the group's member list does not name them.
   ASSERT_FALSE(userBelongsToGroup(user, primary.name, &belongs));
   EXPECT_TRUE(belongs);

   // Listed as a member of a group that is not the primary one.
   user::User listed = user;
   // With a group id that matches nothing, only the member list can make this user belong, so the
   // answer depends on whether the list is empty.
   listed.groupId = kMissingId;
   listed.username = primary.members.empty() ? "nobody-listed" : primary.members.front();
   ASSERT_FALSE(userBelongsToGroup(listed, primary.name, &belongs));
   EXPECT_EQ(!primary.members.empty(), belongs);

   belongs = true;
   // Looking up a missing group fails and sets belongs to false.
   EXPECT_TRUE(userBelongsToGroup(user, kMissingName, &belongs));
   EXPECT_FALSE(belongs);
}

TEST(UserTest, CurrentIdentity)
{
   EXPECT_EQ(::geteuid(), effectiveUserId());
   EXPECT_EQ(::geteuid() == 0, effectiveUserIsRoot());
   EXPECT_EQ(::getuid() == 0, realUserIsRoot());
   // The test expects true for an id one above the effective user id and false for the effective
   // user id itself.
   EXPECT_TRUE(currentUserIsPrivilleged(::geteuid() + 1));
   EXPECT_FALSE(currentUserIsPrivilleged(::geteuid()));

   user::UserIdentity identity = user::currentUserIdentity();
   EXPECT_EQ(::geteuid(), identity.userId);
   EXPECT_EQ(::getegid(), identity.groupId);
}

TEST(UserTest, SocketPeerIsThisProcess)
{
   int fds[2];
   // Both ends of a socketpair belong to this process, so the peer identity is its own effective
   // ids; the call overwrites the preset kMissingId.
   ASSERT_EQ(0, ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
   user::UserIdentity identity;
   identity.userId = kMissingId;
   EXPECT_FALSE(user::socketPeerIdentity(fds[0], &identity));
   EXPECT_EQ(::geteuid(), identity.userId);
   EXPECT_EQ(::getegid(), identity.groupId);
   ::close(fds[0]);
   ::close(fds[1]);

   // An invalid descriptor gives EBADF.
   EXPECT_EQ(EBADF, user::socketPeerIdentity(-1, &identity).code().value());
}

TEST(UserTest, SettingsPathIsCreatedUnderTheParent)
{
   char pattern[] = "/tmp/quarvel-settings-XXXXXX";
   ASSERT_NE(nullptr, ::mkdtemp(pattern));
   const std::string dir = pattern;

   // The application name is lowercased and prefixed with a dot, and the directory is created
   // under the parent.
   FilePath settings = userSettingsPath(FilePath(dir), "MyApp");
   EXPECT_EQ(dir + "/.myapp", settings.absolutePath());
   struct stat info;
   EXPECT_EQ(0, ::stat(settings.absolutePath().c_str(), &info));
   EXPECT_TRUE(S_ISDIR(info.st_mode));

   // A parent that cannot hold it still gives the path.
   std::ofstream(dir + "/plain") << "x";
   // When the parent is a regular file the directory cannot be made, yet the path is still
   // returned.
   FilePath blocked = userSettingsPath(FilePath(dir + "/plain"), "App");
   EXPECT_EQ(dir + "/plain/.app", blocked.absolutePath());

   ::rmdir(settings.absolutePath().c_str());
   ::unlink((dir + "/plain").c_str());
   ::rmdir(dir.c_str());
}

class PrivilegeTest : public testing::Test
{
protected:
   // The drops need root and an existing user named nobody; otherwise the test is skipped.
   void SetUp() override
   {
      if (::geteuid() != 0)
         GTEST_SKIP() << "privilege changes need root";
      if (user::userFromUsername("nobody", &nobody_))
         GTEST_SKIP() << "no user nobody";
   }

   user::User nobody_;
};

TEST_F(PrivilegeTest, TemporaryDropCanBeUndone)
{
   const user::User nobody = nobody_;
   // The drop runs in a child so the test process keeps its ids. Each distinct exit code names the
   // step that failed.
   EXPECT_EXIT(inChild([&] {
      if (temporarilyDropPriv("nobody")) ::_exit(4);
      // A temporary drop changes only the effective ids while the real id stays 0, which lets
      // restorePriv and restoreRoot return to root.
      if (::geteuid() != nobody.userId || ::getegid() != nobody.groupId) ::_exit(5);
      if (::getuid() != 0) ::_exit(6);
      if (restorePriv()) ::_exit(7);
      if (::geteuid() != 0 || ::getegid() != 0) ::_exit(8);

      if (temporarilyDropPriv("nobody")) ::_exit(9);
      if (restoreRoot()) ::_exit(10);
      ::_exit(::geteuid() == 0 && ::getegid() == 0 ? 0 : 11);
   }), testing::ExitedWithCode(0), "");
}

TEST_F(PrivilegeTest, PermanentDropCannotBeUndone)
{
   const user::User nobody = nobody_;
   EXPECT_EXIT(inChild([&] {
      // A permanent drop sets the real, effective and saved user ids all to nobody's, so both
      // restore calls must fail and the effective id stays nobody's.
      if (permanentlyDropPriv("nobody")) ::_exit(4);
      uid_t r, e, s;
      ::getresuid(&r, &e, &s);
      if (r != nobody.userId || e != nobody.userId || s != nobody.userId) ::_exit(5);
      if (!restorePriv()) ::_exit(6);    // the saved id is nobody's: groups cannot be set
      if (!restoreRoot()) ::_exit(7);
      ::_exit(::geteuid() == nobody.userId ? 0 : 8);
   }), testing::ExitedWithCode(0), "");
}

// Nothing is dropped for a missing user, so this runs in the test process itself and root's
// effective id is unchanged afterwards.
TEST_F(PrivilegeTest, MissingUserChangesNothing)
{
   EXPECT_TRUE(isUserNotFoundError(temporarilyDropPriv(kMissingName)));
   EXPECT_TRUE(isUserNotFoundError(permanentlyDropPriv(kMissingName)));
   EXPECT_EQ(0u, ::geteuid());
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace quarvel
