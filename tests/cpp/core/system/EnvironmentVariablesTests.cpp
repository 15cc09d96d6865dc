/*
 * EnvironmentVariablesTests.cpp
 */

#include <core/system/EnvironmentVariables.hpp>

#include <gtest/gtest.h>

#include <core/FilePath.hpp>

#include "InChild.hpp"

namespace quarvel {
namespace core {
namespace system {
namespace {

TEST(EnvironmentTest, ParsesEntriesAtTheFirstEquals)
{
   // parseEnvVar splits at the first '=' only: "A=b=c" gives name "A" and value "b=c". Text
   // without any '=' fails.
   const struct { std::string text; bool ok; std::string name; std::string value; } cases[] = {
      { "A=b=c", true, "A", "b=c" },
      { "A=", true, "A", "" },
      { "=v", true, "", "v" },
      { "NOEQUALS", false, "", "" },
      { "", false, "", "" },
   };
   for (const auto& c : cases)
   {
      SCOPED_TRACE(c.text);
      // Pre-filled so a successful parse is seen to overwrite both fields.
      NameValuePair pair("kept", "kept");
      EXPECT_EQ(c.ok, parseEnvVar(c.text, &pair));
      if (c.ok)
      {
         EXPECT_EQ(c.name, pair.first);
         EXPECT_EQ(c.value, pair.second);
      }
   }
}

TEST(EnvironmentTest, ProcessVariables)
{
   // Runs in a forked child so changes to the real environment, PATH included, stay out of other
   // tests. Each exit code names the step that failed.
   EXPECT_EXIT(inChild([&] {
      setenv("QUARVEL_TEST_VAR", "one=1");
      if (getenv("QUARVEL_TEST_VAR") != "one=1") ::_exit(4);
      setenv("QUARVEL_TEST_VAR", "two");
      NameValueList list{ NameValuePair("kept", "x") };
      environment(&list);
      // "kept" still being first shows that environment() appends to the list rather than
      // replacing it.
      if (list.front().first != "kept") ::_exit(5);
      if (getenv(list, "QUARVEL_TEST_VAR") != "two") ::_exit(6);
      unsetenv("QUARVEL_TEST_VAR");
      // The variable is removed at the C level too, not just reported as empty.
      if (!getenv("QUARVEL_TEST_VAR").empty() || ::getenv("QUARVEL_TEST_VAR") != nullptr) ::_exit(7);

      // With an empty PATH, prepending "/opt/a" gives "/opt/a:" and appending "/opt/b" then gives
      // "/opt/a::/opt/b", as in SearchPaths.
      setenv("PATH", "");
      addToSystemPath(FilePath("/opt/a"), true);
      addToSystemPath(FilePath("/opt/b"));
      ::_exit(getenv("PATH") == "/opt/a::/opt/b" ? 0 : 8);
   }), testing::ExitedWithCode(0), "");
}

TEST(EnvironmentTest, ListsChangeTheFirstMatchOrEveryMatch)
{
   NameValueList list{ { "A", "1" }, { "B", "2" }, { "A", "3" } };
   EXPECT_EQ("1", getenv(list, "A"));
   // Name lookup is case-sensitive, and a missing name gives "".
   EXPECT_EQ("", getenv(list, "a"));

   // setenv changes only the first "A"; the second "A" keeps "3", while an absent name is appended
   // at the end.
   setenv(&list, "A", "9");
   EXPECT_EQ((NameValueList{ { "A", "9" }, { "B", "2" }, { "A", "3" } }), list);
   setenv(&list, "C", "4");
   EXPECT_EQ((NameValueList{ { "A", "9" }, { "B", "2" }, { "A", "3" }, { "C", "4" } }), list);

   // unsetenv, unlike setenv, removes every "A".
   unsetenv(&list, "A");
   EXPECT_EQ((NameValueList{ { "B", "2" }, { "C", "4" } }), list);
}

TEST(EnvironmentTest, ModifiedEnvironmentOverridesTheProcessOne)
{
   EXPECT_EXIT(inChild([&] {
      setenv("QUARVEL_TEST_A", "process");
      NameValueList env;
      getModifiedEnv({ { "QUARVEL_TEST_A", "override" }, { "QUARVEL_TEST_B", "new" } }, &env);
      int count = 0;
      for (const auto& pair : env)
         count += pair.first == "QUARVEL_TEST_A" ? 1 : 0;
      // The override replaces the process entry for the name instead of adding a second one.
      if (count != 1) ::_exit(4);
      if (getenv(env, "QUARVEL_TEST_A") != "override") ::_exit(5);
      ::_exit(getenv(env, "QUARVEL_TEST_B") == "new" ? 0 : 6);
   }), testing::ExitedWithCode(0), "");
}

TEST(EnvironmentTest, SearchPaths)
{
   // On an empty path, prepending leaves a trailing separator ("/d:") but appending gives "/d"
   // alone.
   const struct { std::string path; bool prepend; std::string result; } texts[] = {
      { "", true, "/d:" },
      { "", false, "/d" },
      { "/a", true, "/d:/a" },
      { "/a", false, "/a:/d" },
   };
   for (const auto& c : texts)
   {
      std::string path = c.path;
      addToPath(&path, "/d", c.prepend);
      EXPECT_EQ(c.result, path) << c.path << " " << c.prepend;
   }

   NameValueList list;
   // A list without PATH gains one; the following append then yields "/d::/e".
   addToPath(&list, "/d", true);
   EXPECT_EQ("/d:", getenv(list, "PATH"));
   addToPath(&list, "/e");
   EXPECT_EQ("/d::/e", getenv(list, "PATH"));
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace quarvel
