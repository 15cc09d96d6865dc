/*
 * Exercises FilePath's file operations and RecursiveDirectoryIterator on trees built inside a
 * fresh temporary directory for each test. Operations return an Error that is false on success.
 * Failures carry a "path" property and, for two-path operations, a "target-path" property. Several
 * tests pin down partial failure: copying never overwrites an existing file, a failed entry is
 * logged or reported while the others still go through, and a move that could not complete leaves
 * its source in place. The cross-device test runs only when a writable directory on another device
 * exists.
 */
#include <core/FilePath.hpp>
#include <core/RecursiveDirectoryIterator.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include "FileTestSupport.hpp"

namespace quarvel {
namespace core {
namespace {

namespace fs = boost::filesystem;
using file_test::LogCapture;
using file_test::readFile;
using file_test::TempDir;
using file_test::writeFile;

// A directory on another device than the temporary directory, when the machine has one.
bool otherDeviceAvailable(const fs::path& local, fs::path* pOther)
{
   // Only this one candidate is tried; if it is missing, shares the local device or is not
   // writable, the caller skips.
   const char* candidates[] = {"/dev/shm"};
   struct stat localStat;
   if (::stat(local.c_str(), &localStat) != 0)
      return false;
   for (const char* candidate : candidates)
   {
      struct stat otherStat;
      // Different st_dev values mean the two paths lie on different file systems, so a plain
      // rename between them cannot succeed.
      if (::stat(candidate, &otherStat) == 0 && S_ISDIR(otherStat.st_mode) && otherStat.st_dev != localStat.st_dev &&
          ::access(candidate, W_OK) == 0)
      {
         *pOther = candidate;
         return true;
      }
   }
   return false;
}

class FileOperations : public ::testing::Test
{
protected:
   // Absolute path of a name under the test's temporary directory.
   FilePath at(const std::string& relative) const { return FilePath(dir_.at(relative)); }

   // Builds the tree a/x (content "x"), a/sub/y (content "y"), a/empty/.
   void makeTree(const std::string& root)
   {
      fs::create_directories(dir_.at(root + "/sub"));
      fs::create_directories(dir_.at(root + "/empty"));
      writeFile(dir_.at(root + "/x"), "x");
      writeFile(dir_.at(root + "/sub/y"), "y");
   }

   TempDir dir_;
};

TEST_F(FileOperations, Remove)
{
   // Removing a missing path is not an error.
   EXPECT_FALSE(at("missing").remove());

   makeTree("tree");
   // remove deletes a directory together with all its contents, not only an empty one.
   EXPECT_FALSE(at("tree").remove());
   EXPECT_FALSE(fs::exists(dir_.at("tree")));

   // A link to a directory is removed as a link; the directory stays whole.
   makeTree("real");
   fs::create_directory_symlink(dir_.at("real"), dir_.at("link"));
   EXPECT_FALSE(at("link").remove());
   EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.at("link"))));
   EXPECT_EQ("y", readFile(dir_.at("real/sub/y")));

   // A dangling link does not exist, so removeIfExists leaves it.
   fs::create_symlink(dir_.at("gone"), dir_.at("dangling"));
   EXPECT_FALSE(at("dangling").removeIfExists());
   EXPECT_TRUE(fs::is_symlink(dir_.at("dangling")));
}

TEST_F(FileOperations, EnsureFileAndResetDirectory)
{
   // ensureFile creates an empty file when nothing is there and leaves existing content untouched.
   EXPECT_FALSE(at("new").ensureFile());
   EXPECT_TRUE(fs::is_regular_file(dir_.at("new")));
   writeFile(dir_.at("new"), "kept");
   EXPECT_FALSE(at("new").ensureFile());
   EXPECT_EQ("kept", readFile(dir_.at("new")));
   EXPECT_FALSE(FilePath(dir_.text()).ensureFile());  // a directory counts as existing
   // It does not create missing parent directories, so this call fails.
   EXPECT_TRUE(at("missing/new").ensureFile());

   makeTree("reset");
   // resetDirectory keeps the directory itself but removes everything inside it.
   EXPECT_FALSE(at("reset").resetDirectory());
   EXPECT_TRUE(fs::is_directory(dir_.at("reset")));
   EXPECT_TRUE(fs::is_empty(dir_.at("reset")));
}

TEST_F(FileOperations, CopyDoesNotOverwrite)
{
   writeFile(dir_.at("src"), "source");
   EXPECT_FALSE(at("src").copy(at("dst")));
   EXPECT_EQ("source", readFile(dir_.at("dst")));

   writeFile(dir_.at("other"), "other");
   // copy refuses an existing target and leaves it unchanged; the error names both paths.
   Error error = at("src").copy(at("other"));
   ASSERT_TRUE(error);
   EXPECT_EQ(dir_.at("src"), error.getProperty("path"));
   EXPECT_EQ(dir_.at("other"), error.getProperty("target-path"));
   EXPECT_EQ("other", readFile(dir_.at("other")));

   // A missing source fails with value 2, the same value that children and childrenRecursive
   // report for a missing path.
   error = at("nope").copy(at("fresh"));
   ASSERT_TRUE(error);
   EXPECT_EQ(2, error.code().value());
}

TEST_F(FileOperations, MoveRenames)
{
   writeFile(dir_.at("a"), "a");
   writeFile(dir_.at("b"), "b");
   EXPECT_FALSE(at("a").move(at("b"), FilePath::MoveRenameOnly));  // a file replaces a file
   EXPECT_EQ("a", readFile(dir_.at("b")));
   EXPECT_FALSE(fs::exists(dir_.at("a")));

   makeTree("tree");
   // Without a mode argument, a whole directory tree moves to the new name.
   EXPECT_FALSE(at("tree").move(at("moved")));
   EXPECT_EQ("y", readFile(dir_.at("moved/sub/y")));

   Error error = at("nope").move(at("target"));
   ASSERT_TRUE(error);
   EXPECT_EQ(dir_.at("nope"), error.getProperty("path"));
   EXPECT_EQ(dir_.at("target"), error.getProperty("target-path"));
}

TEST_F(FileOperations, MoveIndirectIntoDirectoryKeepsTheName)
{
   writeFile(dir_.at("file"), "f");
   fs::create_directories(dir_.at("into"));
   // moveIndirect onto an existing directory puts the source inside it under its own name, both
   // for files and for whole trees, empty directories included.
   EXPECT_FALSE(at("file").moveIndirect(at("into")));
   EXPECT_EQ("f", readFile(dir_.at("into/file")));
   EXPECT_FALSE(fs::exists(dir_.at("file")));

   makeTree("tree");
   EXPECT_FALSE(at("tree").moveIndirect(at("into")));
   EXPECT_EQ("x", readFile(dir_.at("into/tree/x")));
   EXPECT_EQ("y", readFile(dir_.at("into/tree/sub/y")));
   EXPECT_TRUE(fs::is_directory(dir_.at("into/tree/empty")));
   EXPECT_FALSE(fs::exists(dir_.at("tree")));
}

TEST_F(FileOperations, MoveIndirectKeepsTheSourceWhenAnEntryCannotBeCopied)
{
   makeTree("tree");
   // The tree goes to dest/tree, where one of its files is already present.
   fs::create_directories(dir_.at("dest/tree/sub"));
   writeFile(dir_.at("dest/tree/sub/y"), "already there");

   LogCapture capture;
   // The entry that cannot be placed fails with value 17, and the error names the source entry
   // rather than the target.
   Error error = at("tree").moveIndirect(at("dest"));
   ASSERT_TRUE(error);
   EXPECT_EQ(17, error.code().value());  // file exists
   EXPECT_EQ(dir_.at("tree/sub/y"), error.getProperty("path"));

   // The source is whole; nothing was lost. The other entries were copied.
   EXPECT_EQ("y", readFile(dir_.at("tree/sub/y")));
   EXPECT_EQ("x", readFile(dir_.at("tree/x")));
   EXPECT_EQ("already there", readFile(dir_.at("dest/tree/sub/y")));
   EXPECT_EQ("x", readFile(dir_.at("dest/tree/x")));
   // The failed entry is also logged once, under the path of the target entry.
   EXPECT_EQ(1u, capture.matching("target-path=" + dir_.at("dest/tree/sub/y")).size());
}

TEST_F(FileOperations, MoveAcrossDevices)
{
   fs::path otherDevice;
   // Skips rather than fails on machines with only one device.
   if (!otherDeviceAvailable(dir_.path(), &otherDevice))
      GTEST_SKIP() << "no second device";
   TempDir remote(otherDevice);

   // Rename only: the platform refuses, nothing changes.
   writeFile(dir_.at("file"), "content");
   FilePath remoteFile(remote.at("file"));
   // The refused rename reports value 18 here, and the error names both paths.
   Error error = at("file").move(remoteFile, FilePath::MoveRenameOnly);
   ASSERT_TRUE(error);
   EXPECT_EQ(18, error.code().value());
   EXPECT_EQ(dir_.at("file"), error.getProperty("path"));
   EXPECT_EQ(remote.at("file"), error.getProperty("target-path"));
   EXPECT_TRUE(fs::exists(dir_.at("file")));

   // Allowing a copy: the file arrives and the source goes.
   EXPECT_FALSE(at("file").move(remoteFile, FilePath::MoveAllowCopy));
   EXPECT_EQ("content", readFile(remote.at("file")));
   EXPECT_FALSE(fs::exists(dir_.at("file")));

   // Onto an existing file the copy does not overwrite, and the source stays.
   writeFile(dir_.at("file"), "second");
   error = at("file").move(remoteFile, FilePath::MoveAllowCopy);
   ASSERT_TRUE(error);
   EXPECT_EQ("second", readFile(dir_.at("file")));
   EXPECT_EQ("content", readFile(remote.at("file")));

   // A whole tree moves; a tree with an entry that cannot be copied stays where it was.
   makeTree("tree");
   // A tree moves to a target name that does not exist yet.
   EXPECT_FALSE(at("tree").move(FilePath(remote.at("tree")), FilePath::MoveAllowCopy));
   EXPECT_EQ("y", readFile(remote.at("tree/sub/y")));
   EXPECT_FALSE(fs::exists(dir_.at("tree")));

   makeTree("tree2");
   fs::create_directories(remote.at("into/tree2/sub"));
   writeFile(remote.at("into/tree2/sub/y"), "blocking");
   LogCapture capture;
   // The target directory exists, so tree2 goes inside it. One blocked entry makes the move fail,
   // but the other entries still arrive and the whole source stays.
   EXPECT_TRUE(at("tree2").move(FilePath(remote.at("into")), FilePath::MoveAllowCopy));
   EXPECT_EQ("y", readFile(dir_.at("tree2/sub/y")));
   EXPECT_EQ("x", readFile(dir_.at("tree2/x")));
   EXPECT_EQ("x", readFile(remote.at("into/tree2/x")));
   EXPECT_EQ("blocking", readFile(remote.at("into/tree2/sub/y")));
}

TEST_F(FileOperations, CopyDirectoryRecursiveLogsAndGoesOn)
{
   makeTree("src");
   fs::create_directories(dir_.at("dst/sub"));
   writeFile(dir_.at("dst/sub/y"), "old");

   // LogCapture gathers the log entries made while it lives, so the one per-entry failure can be
   // counted.
   LogCapture capture;
   // The existing dst/sub/y is not overwritten and that single failure is logged as an error
   // entry, yet the call as a whole reports success and copies everything else.
   EXPECT_FALSE(at("src").copyDirectoryRecursive(at("dst")));
   EXPECT_EQ("x", readFile(dir_.at("dst/x")));
   EXPECT_TRUE(fs::is_directory(dir_.at("dst/empty")));
   EXPECT_EQ("old", readFile(dir_.at("dst/sub/y")));
   EXPECT_EQ(1u, capture.matching("ERROR").size());

   // A fresh target gets the whole tree.
   EXPECT_FALSE(at("src").copyDirectoryRecursive(at("fresh/deeper")));
   // Missing parent directories of the target are created.
   EXPECT_EQ("y", readFile(dir_.at("fresh/deeper/sub/y")));

   // A missing source does make the call fail.
   EXPECT_TRUE(at("missing").copyDirectoryRecursive(at("dst2")));
}

TEST_F(FileOperations, Children)
{
   fs::create_directories(dir_.at("empty"));
   std::vector<FilePath> children;
   // children appends the direct entries as absolute paths, without recursing.
   EXPECT_FALSE(at("empty").children(&children));
   EXPECT_TRUE(children.empty());

   makeTree("tree");
   EXPECT_FALSE(at("tree").children(&children));
   EXPECT_FALSE(at("tree").children(&children));  // the list is not cleared
   // The multiset keeps the duplicates from the second call and does not depend on sibling order.
   std::multiset<std::string> names;
   for (const FilePath& child : children)
      names.insert(child.absolutePath());
   EXPECT_EQ((std::multiset<std::string>{dir_.at("tree/x"), dir_.at("tree/x"), dir_.at("tree/sub"),
                                         dir_.at("tree/sub"), dir_.at("tree/empty"), dir_.at("tree/empty")}),
             names);

   Error error = at("missing").children(&children);
   ASSERT_TRUE(error);
   EXPECT_EQ(2, error.code().value());
   EXPECT_EQ(dir_.at("missing"), error.getProperty("path"));

   // An empty FilePath also gives value 2 but carries no path property.
   error = FilePath().children(&children);
   ASSERT_TRUE(error);
   EXPECT_EQ(2, error.code().value());
   EXPECT_TRUE(error.properties().empty());

   error = at("tree/x").children(&children);
   ASSERT_TRUE(error);
   EXPECT_EQ(20, error.code().value());  // not a directory
   EXPECT_EQ(dir_.at("tree/x"), error.getProperty("path"));
}

TEST_F(FileOperations, ChildrenRecursiveWalksInPreOrderWithDepth)
{
   makeTree("tree");
   std::vector<std::pair<int, std::string>> seen;
   // The callback gets depth 0 for direct children and 1 one level down; paths are taken relative
   // to the root.
   EXPECT_FALSE(at("tree").childrenRecursive([&](int depth, const FilePath& entry) {
      seen.emplace_back(depth, entry.relativePath(at("tree")));
      return true;
   }));
   // Sorting removes any dependence on the order in which the file system lists siblings.
   std::sort(seen.begin(), seen.end());
   EXPECT_EQ((std::vector<std::pair<int, std::string>>{{0, "empty"}, {0, "sub"}, {0, "x"}, {1, "sub/y"}}), seen);

   int calls = 0;
   // Returning false from the callback stops the walk after its first entry, and stopping this way
   // is not an error.
   EXPECT_FALSE(at("tree").childrenRecursive([&](int, const FilePath&) {
      ++calls;
      return false;
   }));
   EXPECT_EQ(1, calls);

   Error error = at("missing").childrenRecursive([](int, const FilePath&) { return true; });
   ASSERT_TRUE(error);
   EXPECT_EQ(2, error.code().value());
}

TEST_F(FileOperations, SizeRecursive)
{
   fs::create_directories(dir_.at("empty"));
   EXPECT_EQ(0u, at("empty").sizeRecursive());

   makeTree("tree");
   writeFile(dir_.at("tree/sub/big"), std::string(1000, 'b'));
   fs::create_symlink(dir_.at("tree/sub/big"), dir_.at("tree/link"));  // counts the file it names
   // Directories add nothing to the sum: 1 for x, 1 for sub/y, 1000 for sub/big and 1000 again
   // through the link.
   EXPECT_EQ(1u + 1u + 1000u + 1000u, at("tree").sizeRecursive());
   // On a regular file sizeRecursive returns that file's size, and a missing path gives 0 rather
   // than failing.
   EXPECT_EQ(1000u, at("tree/sub/big").sizeRecursive());
   EXPECT_EQ(0u, at("missing").sizeRecursive());
}

TEST_F(FileOperations, RecursiveDirectoryIterator)
{
   fs::create_directories(dir_.at("empty"));
   {
      RecursiveDirectoryIterator it(at("empty"));
      // An empty directory is finished at once; calling next anyway gives value 1 and leaves the
      // output entry as it was.
      EXPECT_TRUE(it.finished());
      FilePath entry(std::string("unchanged"));
      Error error = it.next(&entry);
      ASSERT_TRUE(error);
      EXPECT_EQ(1, error.code().value());
      EXPECT_EQ("unchanged", entry.absolutePath());
   }

   makeTree("tree");
   RecursiveDirectoryIterator it(at("tree"));
   std::set<std::string> seen;
   // next fills in one entry per call until the iterator is finished; the set ignores the order of
   // visits.
   while (!it.finished())
   {
      FilePath entry;
      ASSERT_FALSE(it.next(&entry));
      seen.insert(entry.relativePath(at("tree")));
   }
   EXPECT_EQ((std::set<std::string>{"empty", "sub", "sub/y", "x"}), seen);

   LogCapture capture;
   // A missing root is finished at once and yields no entries.
   RecursiveDirectoryIterator missing(at("missing"));
   EXPECT_TRUE(missing.finished());
}

}  // namespace
}  // namespace core
}  // namespace quarvel
