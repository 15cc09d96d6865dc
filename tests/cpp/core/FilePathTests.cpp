/*
 * Exercises FilePath in three groups of gtest cases. The first group works on path text alone:
 * name splitting, element-wise comparison and containment, joining, `~` aliases and temp names.
 * The second group uses a fresh TempDir per test to create directories, query status, follow
 * symlinks, open streams, append, and move the process working directory. The last group covers
 * content types, hidden names and the Error helpers that take a path. LogCapture wraps calls whose
 * logging is part of what is checked, either nothing or an exact set of entries. Tests that change
 * the working directory or HOME put them back.
 */
#include <core/FilePath.hpp>

#include <unistd.h>

#include <limits.h>

#include <boost/regex.hpp>
#include <sstream>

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

// --- names and queries that touch no file --------------------------------------------------------

struct NameCase
{
   const char* text;
   const char* filename;
   const char* stem;
   const char* extension;
   // Compared against `parent().absolutePath()`, so an empty string means the text has no parent
   // element.
   const char* parent;
};

TEST(FilePathNames, FileNameStemExtensionParent)
{
   // Shows how the text is split into elements. For "/a/b/" the trailing slash adds a final "."
   // element, which becomes the filename and stem, while the parent drops only that element. A
   // leading-dot name like ".gitignore" is all extension with an empty stem. "file." has the lone
   // "." as its extension.
   const NameCase cases[] = {
      {"/a/b.txt", "b.txt", "b", ".txt", "/a"},
      {"archive.tar.gz", "archive.tar.gz", "archive.tar", ".gz", ""},
      {".gitignore", ".gitignore", "", ".gitignore", ""},
      {"/home/u/.bashrc", ".bashrc", "", ".bashrc", "/home/u"},
      {"file.", "file.", "file", ".", ""},
      {"Makefile", "Makefile", "Makefile", "", ""},
      {"/a/b/", ".", ".", "", "/a/b"},
      {"/", "/", "/", "", ""},
      {"b", "b", "b", "", ""},
      {"", "", "", "", ""},
   };
   for (const NameCase& c : cases)
   {
      // One loop covers every case, so the trace tags a failure with the input text that caused
      // it.
      SCOPED_TRACE(c.text);
      FilePath path(c.text);
      EXPECT_EQ(c.filename, path.filename());
      EXPECT_EQ(c.stem, path.stem());
      EXPECT_EQ(c.extension, path.extension());
      EXPECT_EQ(c.parent, path.parent().absolutePath());
   }
}

TEST(FilePathNames, TextIsKeptAsGivenAndCutAtNul)
{
   // The stored text is returned exactly: no "..", doubled or trailing slash is normalised, and a
   // relative text is not made absolute.
   EXPECT_EQ("a/../b/", FilePath("a/../b/").absolutePath());
   EXPECT_EQ("a/../b/", FilePath("a/../b/").absolutePathNative());
   EXPECT_EQ("/a//b", FilePath("/a//b").absolutePath());
   // The string is built with length 9, so it really holds a NUL followed by "/y". FilePath keeps
   // only the part before the NUL.
   EXPECT_EQ("/tmp/x", FilePath(std::string("/tmp/x\0/y", 9)).absolutePath());

   std::ostringstream out;
   // Streaming writes the stored text unchanged, the same as absolutePath.
   out << FilePath("/a//b");
   EXPECT_EQ("/a//b", out.str());
}

TEST(FilePathNames, ExtensionTests)
{
   FilePath path("/x/Report.TXT");
   // Only the extension is folded to lower case. hasExtensionLowerCase matches its argument
   // against that folded value, while hasExtension compares exactly, case and dot included.
   EXPECT_EQ(".txt", path.extensionLowerCase());
   EXPECT_TRUE(path.hasExtension(".TXT"));
   EXPECT_FALSE(path.hasExtension(".txt"));
   EXPECT_FALSE(path.hasExtension("TXT"));  // the dot belongs to the extension
   EXPECT_TRUE(path.hasExtensionLowerCase(".txt"));
   EXPECT_FALSE(FilePath("a.txt").hasExtension("txt"));
}

TEST(FilePathNames, EmptyPath)
{
   // Captures log entries for its lifetime. The check at the end requires that no query on an
   // empty path logs anything.
   LogCapture capture;
   for (const FilePath& path : {FilePath(), FilePath("")})
   {
      EXPECT_TRUE(path.empty());
      EXPECT_FALSE(path.exists());
      EXPECT_FALSE(path.isDirectory());
      EXPECT_EQ("", path.absolutePath());
      EXPECT_EQ(0u, path.size());
      EXPECT_EQ("", path.canonicalPath());
      // The static overload, given the same empty text, also answers false without logging.
      EXPECT_FALSE(FilePath::exists(path.absolutePath()));
   }
   EXPECT_TRUE(capture.entries().empty());
}

struct WithinCase
{
   const char* path;
   const char* scope;
   bool within;
};

TEST(FilePathNames, IsWithinComparesWholeElements)
{
   // Containment is decided per whole element, not per text prefix: "/home/username" starts with
   // "/home/user" but is outside it. Doubled and trailing slashes do not matter. Absolute and
   // relative paths never contain each other. An empty scope contains everything, including an
   // empty path.
   const WithinCase cases[] = {
      {"/home/user/x", "/home/user", true},
      {"/home/user", "/home/user", true},
      {"/home/user/x/y", "/home/user/", true},
      {"/home/user/", "/home/user", true},
      {"/a//b/c", "/a/b", true},
      {"rel/x", "rel", true},
      {"/home/username", "/home/user", false},
      {"/home/ab", "/home/a", false},
      {"/home/user2/x", "/home/user", false},
      {"/home", "/home/user", false},
      {"/a/b", "a", false},
      {"a/b", "/a", false},
      {"/anything", "", true},
      {"", "", true},
   };
   for (const WithinCase& c : cases)
   {
      SCOPED_TRACE(std::string(c.path) + " within " + c.scope);
      EXPECT_EQ(c.within, FilePath(c.path).isWithin(FilePath(c.scope)));
   }
}

TEST(FilePathNames, ComparisonIsElementWise)
{
   FilePath single("/a/b");
   FilePath doubled("/a//b");
   // Equality compares element by element, so "/a/b" and "/a//b" are equal even though their
   // stored texts differ (next check).
   EXPECT_TRUE(single == doubled);
   EXPECT_FALSE(single != doubled);
   EXPECT_NE(single.absolutePath(), doubled.absolutePath());

   EXPECT_TRUE(FilePath("/a/b") < FilePath("/a/c"));
   EXPECT_FALSE(FilePath("/a/c") < FilePath("/a/b"));
   EXPECT_TRUE(FilePath("/a/b") != FilePath("/a/b/c"));

   // A case-insensitive less-than: "/A/b" against "/a/C" is decided at "b" < "c", with case
   // ignored.
   EXPECT_TRUE(compareAbsolutePathNoCase(FilePath("/A/b"), FilePath("/a/C")));
   EXPECT_FALSE(compareAbsolutePathNoCase(FilePath("/a/C"), FilePath("/A/b")));
   EXPECT_TRUE(compareAbsolutePathNoCase(FilePath("/ab"), FilePath("/AB/c")));  // a proper prefix first
}

TEST(FilePathNames, RootPaths)
{
   // Only text starting with "/" counts here; "~/x" is not expanded, so it is not a root path.
   const std::pair<const char*, bool> cases[] = {
      {"/usr/lib", true}, {"/", true}, {"usr", false}, {"", false}, {"./x", false}, {"~/x", false},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.second, FilePath::isRootPath(c.first)) << c.first;
}

TEST(FilePathNames, CompleteAndChildPath)
{
   FilePath base("/base/dir");
   // complete joins relative text onto the base and returns an absolute argument unchanged.
   EXPECT_EQ("/base/dir/x/y", base.complete("x/y").absolutePath());
   EXPECT_EQ("/abs", base.complete("/abs").absolutePath());
   EXPECT_EQ("/base/dir/x/y", base.childPath("x/y").absolutePath());

   LogCapture capture;
   // An empty child yields the base itself and logs nothing.
   EXPECT_EQ("/base/dir", base.childPath("").absolutePath());
   EXPECT_TRUE(capture.entries().empty());

   // childPath refuses an absolute child. It returns the base and logs exactly one ErrorLevel
   // entry that carries "error 2 " and both paths as path properties.
   EXPECT_EQ("/base/dir", base.childPath("/etc").absolutePath());
   std::vector<file_test::LogEntry> entries = capture.entries();
   ASSERT_EQ(1u, entries.size());
   EXPECT_EQ(system::ErrorLevel, entries[0].level);
   EXPECT_NE(std::string::npos, entries[0].message.find("error 2 "));
   EXPECT_NE(std::string::npos, entries[0].message.find("path=/base/dir, path=/etc"));
}

TEST(FilePathNames, RelativePath)
{
   EXPECT_EQ("c/d", FilePath("/a/b/c/d").relativePath(FilePath("/a/b")));
   // Both sides are normalised before comparing: ".", "..", doubled and trailing slashes drop out,
   // leaving "/a/b/c" relative to "/a/b".
   EXPECT_EQ("c", FilePath("/a/b/./x/../c").relativePath(FilePath("/a//b/")));
   // When the path lies outside the base, the result climbs out with "..".
   EXPECT_EQ("../x", FilePath("/a/x").relativePath(FilePath("/a/b")));
}

struct AliasCase
{
   const char* path;
   const char* aliased;
};

TEST(FilePathNames, AliasedPaths)
{
   FilePath home("/home/u");
   // A leading home is replaced by "~" only when whole elements match, so "/home/user2/docs" stays
   // as given.
   const AliasCase cases[] = {
      {"/home/u", "~"},
      {"/home/u/docs", "~/docs"},
      {"/home/u/a/b", "~/a/b"},
      {"/tmp/x", "/tmp/x"},
      {"/home/user2/docs", "/home/user2/docs"},
   };
   for (const AliasCase& c : cases)
      EXPECT_EQ(c.aliased, FilePath::createAliasedPath(FilePath(c.path), home)) << c.path;

   // "~" and an empty text both resolve to home. Text beginning with "~/" is joined onto home, and
   // an absolute text is kept.
   EXPECT_EQ("/home/u", FilePath::resolveAliasedPath("~", home).absolutePath());
   EXPECT_EQ("/home/u", FilePath::resolveAliasedPath("", home).absolutePath());
   EXPECT_EQ("/home/u/a", FilePath::resolveAliasedPath("~/a", home).absolutePath());
   EXPECT_EQ("/home/u/x/y", FilePath::resolveAliasedPath("~/x/y", home).absolutePath());
   EXPECT_EQ("/abs/p", FilePath::resolveAliasedPath("/abs/p", home).absolutePath());

   // Other relative text is joined onto the working directory. That includes "~x", since the tilde
   // is not followed by a slash.
   char cwd[PATH_MAX];
   ASSERT_NE(nullptr, ::getcwd(cwd, sizeof(cwd)));
   EXPECT_EQ(std::string(cwd) + "/rel", FilePath::resolveAliasedPath("rel", home).absolutePath());
   EXPECT_EQ(std::string(cwd) + "/~x", FilePath::resolveAliasedPath("~x", home).absolutePath());
}

TEST(FilePathNames, TempFilePathNamesAFreshFile)
{
   FilePath first;
   FilePath second;
   // A false Error means success, with the name written through the pointer.
   ASSERT_FALSE(FilePath::tempFilePath(&first));
   ASSERT_FALSE(FilePath::tempFilePath(&second));

   // The name is four groups of four lowercase hex digits joined by hyphens. It sits directly in
   // boost's temp directory, is not created on disk, and differs between calls.
   EXPECT_TRUE(boost::regex_match(first.filename(), boost::regex("[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}")))
      << first.filename();
   EXPECT_EQ(fs::temp_directory_path(), fs::path(first.parent().absolutePath()));
   EXPECT_FALSE(first.exists());
   EXPECT_NE(first, second);
}

// --- queries and creation on a real directory ----------------------------------------------------

class FilePathOnDisk : public ::testing::Test
{
protected:
   // Fresh for each test. at() builds the full text of a name inside it, and text() is the
   // directory itself.
   TempDir dir_;
};

TEST_F(FilePathOnDisk, CreateDirectory)
{
   FilePath root(dir_.text());

   // A relative argument is resolved against this path, and any missing intermediate directories
   // such as "a" are created too.
   EXPECT_FALSE(root.createDirectory("a/b"));
   EXPECT_TRUE(FilePath(dir_.at("a/b")).isDirectory());

   FilePath own(dir_.at("own/deep"));
   // An empty argument makes the path itself, creating "own" on the way.
   EXPECT_FALSE(own.createDirectory(""));
   EXPECT_TRUE(own.isDirectory());

   // An existing directory succeeds unchanged; an absolute text names itself.
   writeFile(dir_.at("a/b/keep"), "k");
   EXPECT_FALSE(root.createDirectory("a/b"));
   EXPECT_EQ("k", readFile(dir_.at("a/b/keep")));
   // An absolute argument ignores the base, even one that does not exist.
   EXPECT_FALSE(FilePath("/nonexistent-base").createDirectory(dir_.at("abs")));
   EXPECT_TRUE(FilePath(dir_.at("abs")).isDirectory());
}

TEST_F(FilePathOnDisk, EnsureDirectory)
{
   // A file in the way counts as existing and is left alone.
   writeFile(dir_.at("file"), "content");
   // Anything already at the path counts as success, even a regular file, which is left untouched.
   EXPECT_FALSE(FilePath(dir_.at("file")).ensureDirectory());
   EXPECT_EQ("content", readFile(dir_.at("file")));

   EXPECT_FALSE(FilePath(dir_.at("x/y/z")).ensureDirectory());
   EXPECT_TRUE(FilePath(dir_.at("x/y/z")).isDirectory());

   // Below a file nothing can be made; the error names the path and an empty "target-dir".
   Error error = FilePath(dir_.at("file/sub")).ensureDirectory();
   ASSERT_TRUE(error);
   EXPECT_EQ(dir_.at("file/sub"), error.getProperty("path"));
   // The properties come in order: "path" first, then "target-dir" at index 1, here empty.
   ASSERT_EQ(2u, error.properties().size());
   EXPECT_EQ("target-dir", error.properties()[1].first);
   EXPECT_EQ("", error.properties()[1].second);

   // Through createDirectory the same failure records the relative argument "sub" as "target-dir".
   error = FilePath(dir_.at("file")).createDirectory("sub");
   ASSERT_TRUE(error);
   EXPECT_EQ("sub", error.getProperty("target-dir"));
}

TEST_F(FilePathOnDisk, StatusQueries)
{
   writeFile(dir_.at("file"), "12345");
   FilePath file(dir_.at("file"));
   FilePath dir(dir_.text());
   FilePath missing(dir_.at("missing"));

   LogCapture capture;
   EXPECT_TRUE(file.exists());
   EXPECT_FALSE(file.isDirectory());
   EXPECT_EQ(5u, file.size());
   EXPECT_TRUE(dir.isDirectory());
   // A directory reports size 0, the same as a missing path.
   EXPECT_EQ(0u, dir.size());
   EXPECT_FALSE(missing.exists());
   EXPECT_EQ(0u, missing.size());
   EXPECT_EQ(0, missing.lastWriteTime());
   // Setting the time on a missing path does nothing, and in particular does not create the file.
   missing.setLastWriteTime(1000);
   EXPECT_FALSE(missing.exists());
   // Below a regular file: not found, not a failure.
   EXPECT_FALSE(FilePath(dir_.at("file/below")).exists());

   file.setLastWriteTime(1500000000);
   EXPECT_EQ(1500000000, file.lastWriteTime());
   EXPECT_FALSE(file.isJunction());
   // None of these queries logs, including the lookup below a regular file.
   EXPECT_TRUE(capture.entries().empty());
}

TEST_F(FilePathOnDisk, SymbolicLinks)
{
   writeFile(dir_.at("target"), "abc");
   // The link stores the relative text "target"; the filesystem resolves it against the link's own
   // directory.
   fs::create_symlink("target", dir_.at("link"));
   fs::create_symlink(dir_.at("gone"), dir_.at("dangling"));
   FilePath link(dir_.at("link"));
   FilePath dangling(dir_.at("dangling"));

   LogCapture capture;
   EXPECT_TRUE(link.isSymlink());
   // size follows the link to the 3-byte target.
   EXPECT_EQ(3u, link.size());
   EXPECT_EQ("target", link.resolveSymlink().absolutePath());  // relative content stays relative
   EXPECT_TRUE(link.isEquivalentTo(FilePath(dir_.at("target"))));
   EXPECT_FALSE(FilePath(dir_.at("target")).isSymlink());
   // On a path that is not a link, resolveSymlink returns the path itself.
   EXPECT_EQ(dir_.at("target"), FilePath(dir_.at("target")).resolveSymlink().absolutePath());

   EXPECT_FALSE(dangling.exists());
   // A dangling link reports false for exists, isSymlink and isDirectory, size 0, and logs
   // nothing.
   EXPECT_FALSE(dangling.isSymlink());
   EXPECT_FALSE(dangling.isDirectory());
   EXPECT_EQ(0u, dangling.size());
   EXPECT_FALSE(dangling.isEquivalentTo(link));
   EXPECT_TRUE(capture.entries().empty());

   char real[PATH_MAX];
   ASSERT_NE(nullptr, ::realpath(dir_.at("target").c_str(), real));
   // realpath also resolves any links in the temp directory's own location, so the canonical text
   // is compared against it rather than against `dir_.at`.
   EXPECT_EQ(real, link.canonicalPath());
}

TEST_F(FilePathOnDisk, StatusFailureIsLoggedAndFallsBack)
{
   // A link that points to itself cannot be followed: a real failure, not a missing file.
   fs::create_symlink("loop", dir_.at("loop"));
   FilePath loop(dir_.at("loop"));

   LogCapture capture;
   // Each of the three calls falls back to false or 0 and logs one entry. Filtering by "path="
   // keeps unrelated log entries out of the count.
   EXPECT_FALSE(loop.exists());
   EXPECT_EQ(0u, loop.size());
   EXPECT_FALSE(FilePath::exists(loop.absolutePath()));
   std::vector<file_test::LogEntry> entries = capture.matching("path=" + loop.absolutePath());
   EXPECT_EQ(3u, entries.size());
   for (const file_test::LogEntry& entry : entries)
      EXPECT_NE(std::string::npos, entry.message.find("error 40 ")) << entry.message;
}

TEST_F(FilePathOnDisk, OpenForReadingAndWriting)
{
   FilePath file(dir_.at("new.bin"));
   std::shared_ptr<std::ostream> pOut;
   // The second argument false appends; true (below) truncates first.
   ASSERT_FALSE(file.open_w(&pOut, false));  // a missing file is created
   *pOut << "one";
   // The test drops each stream before reading the file back and relies on that to get the written
   // text into it.
   pOut.reset();
   ASSERT_FALSE(file.open_w(&pOut, false));
   *pOut << "two";
   pOut.reset();
   EXPECT_EQ("onetwo", readFile(file.absolutePath()));

   ASSERT_FALSE(file.open_w(&pOut, true));
   *pOut << "3";
   pOut.reset();
   EXPECT_EQ("3", readFile(file.absolutePath()));

   std::shared_ptr<std::istream> pIn;
   ASSERT_FALSE(file.open_r(&pIn));
   std::string content;
   *pIn >> content;
   EXPECT_EQ("3", content);

   // Below a missing directory: system error 2 with "path"; the caller's pointer is unchanged.
   FilePath below(dir_.at("missing/file"));
   std::shared_ptr<std::istream> pKept = pIn;
   // On failure open_r leaves the caller's pointer alone; pKept still equals pIn afterwards.
   Error readError = below.open_r(&pKept);
   ASSERT_TRUE(readError);
   EXPECT_EQ(2, readError.code().value());
   EXPECT_EQ(below.absolutePath(), readError.getProperty("path"));
   EXPECT_EQ(pIn, pKept);

   Error writeError = below.open_w(&pOut, true);
   ASSERT_TRUE(writeError);
   EXPECT_EQ(2, writeError.code().value());
   EXPECT_EQ(below.absolutePath(), writeError.getProperty("path"));
}

TEST_F(FilePathOnDisk, AppendToFile)
{
   FilePath file(dir_.at("log"));
   // Appending an empty text still creates the file, at size 0.
   ASSERT_FALSE(appendToFile(file, ""));
   EXPECT_TRUE(file.exists());
   EXPECT_EQ(0u, file.size());

   ASSERT_FALSE(appendToFile(file, std::string("a")));
   ASSERT_FALSE(appendToFile(file, std::string("b")));
   ASSERT_FALSE(appendToFile(file, ""));
   EXPECT_EQ("ab", readFile(file.absolutePath()));

   // A text is written whole, NUL bytes included.
   ASSERT_FALSE(appendToFile(file, std::string("c\0d", 3)));
   EXPECT_EQ(std::string("abc\0d", 5), readFile(file.absolutePath()));

   Error error = appendToFile(FilePath(dir_.at("missing/log")), std::string("x"));
   ASSERT_TRUE(error);
   EXPECT_EQ(2, error.code().value());
}

// Restores the working directory that a test changes.
class CurrentDirectoryGuard
{
public:
   // Saves the working directory at construction and sets it back in the destructor, so later
   // tests do not run inside a temp or removed directory.
   CurrentDirectoryGuard() : saved_(fs::current_path()) {}
   ~CurrentDirectoryGuard() { fs::current_path(saved_); }

private:
   fs::path saved_;
};

TEST_F(FilePathOnDisk, MakeCurrentPath)
{
   CurrentDirectoryGuard guard;
   FilePath work(dir_.at("work"));
   // A missing directory is an error when creation is off; with true it is created and then
   // entered.
   EXPECT_TRUE(work.makeCurrentPath(false));  // missing
   ASSERT_FALSE(work.makeCurrentPath(true));
   // Compared with fs::equivalent because the two texts can differ for the same directory.
   EXPECT_TRUE(fs::equivalent(fs::current_path(), dir_.at("work")));

   Error error = FilePath::makeCurrent(dir_.at("nope"));
   ASSERT_TRUE(error);
   EXPECT_EQ(dir_.at("nope"), error.getProperty("path"));
}

TEST_F(FilePathOnDisk, SafeCurrentPathAfterTheCurrentDirectoryWasRemoved)
{
   CurrentDirectoryGuard guard;
   FilePath revert(dir_.at("revert"));
   ASSERT_FALSE(revert.ensureDirectory());
   ASSERT_FALSE(FilePath(dir_.at("doomed")).makeCurrentPath(true));
   // Removes the directory the process is standing in, so the working directory can no longer be
   // read.
   fs::remove(dir_.at("doomed"));

   LogCapture capture;
   // With the working directory gone, safeCurrentPath enters the given path and returns it without
   // logging.
   FilePath current = FilePath::safeCurrentPath(revert);
   EXPECT_EQ(revert, current);
   EXPECT_TRUE(fs::equivalent(fs::current_path(), dir_.at("revert")));
   EXPECT_TRUE(capture.entries().empty());

   // While the current directory is readable it is returned and nothing changes.
   EXPECT_TRUE(FilePath::safeCurrentPath(FilePath(dir_.at("other"))).isEquivalentTo(revert));
}

TEST_F(FilePathOnDisk, SafeCurrentPathFallsBackToHome)
{
   CurrentDirectoryGuard guard;
   ASSERT_FALSE(FilePath(dir_.at("home")).ensureDirectory());
   const char* oldHome = std::getenv("HOME");
   // Copied because later setenv calls may invalidate the pointer getenv returned.
   std::string savedHome = oldHome ? oldHome : "";
   ::setenv("HOME", dir_.at("home").c_str(), 1);

   ASSERT_FALSE(FilePath(dir_.at("doomed")).makeCurrentPath(true));
   fs::remove(dir_.at("doomed"));
   // Both the working directory and the given path are missing here, so the call falls back to
   // HOME.
   FilePath current = FilePath::safeCurrentPath(FilePath(dir_.at("missing")));

   // HOME is restored right after the call, before the checks run.
   if (oldHome)
      ::setenv("HOME", savedHome.c_str(), 1);
   else
      ::unsetenv("HOME");

   EXPECT_EQ(dir_.at("home"), current.absolutePath());
   EXPECT_TRUE(fs::equivalent(fs::current_path(), dir_.at("home")));
}

// --- content types and hidden files --------------------------------------------------------------

TEST(FilePathContentTypes, ByExtension)
{
   // The lookup ignores case and uses only the last extension ("archive.tar.gz" counts as ".gz").
   // A dot-name like ".Rprofile" is its own extension. No extension, or a bare ".", yields the
   // supplied default.
   const std::pair<const char*, const char*> cases[] = {
      {"report.PDF", "application/pdf"},
      {"notes.Md", "text/x-markdown"},
      {"script.r", "text/x-r-source"},
      {"archive.tar.gz", "application/x-gzip"},
      {".gitignore", "text/plain"},
      {".Rprofile", "text/x-r-source"},
      {"x.dvi", "application/x-dvi"},
      {"/a/b/page.HTML", "text/html"},
      {"Makefile", "default/type"},
      {"file.", "default/type"},
      {"", "default/type"},
   };
   for (const auto& c : cases)
      EXPECT_EQ(c.second, FilePath(c.first).mimeContentType("default/type")) << c.first;
   // Without an argument the default is "text/plain".
   EXPECT_EQ("text/plain", FilePath("Makefile").mimeContentType());
}

TEST(FilePathContentTypes, TextTypesAndHiddenFiles)
{
   for (const char* text : {"a.csv", "a.svg", "a.xml", "a.atom", "a.txt"})
      EXPECT_TRUE(FilePath(text).hasTextMimeType()) << text;
   for (const char* text : {"a.json", "a.png", "Makefile", "a.unknown"})
      EXPECT_FALSE(FilePath(text).hasTextMimeType()) << text;

   // "/a/b/" is hidden because its filename is "." (see the name cases), while "/" and the empty
   // path are not. system::isHiddenFile gives the same answers as the member.
   const std::pair<const char*, bool> hidden[] = {
      {".bashrc", true}, {"/home/u/.cache", true}, {"/a/b/", true},
      {"/home/u/file.txt", false}, {"", false}, {"/", false},
   };
   for (const auto& c : hidden)
   {
      EXPECT_EQ(c.second, FilePath(c.first).isHidden()) << c.first;
      EXPECT_EQ(c.second, system::isHiddenFile(FilePath(c.first))) << c.first;
   }
}

// --- error helpers with a path -------------------------------------------------------------------

TEST(FilePathErrors, PropertiesFromPaths)
{
   // fileNotFoundError carries code 2 and the path text under "path".
   Error error = fileNotFoundError(FilePath("/no/such"), ERROR_LOCATION);
   EXPECT_EQ(2, error.code().value());
   EXPECT_EQ("/no/such", error.getProperty("path"));

   addProperty(&error, "other", FilePath("a//b"));
   // addOrUpdateProperty replaces an existing key in place and appends a new one, giving three
   // properties. A FilePath is stored as its raw text, so "a//b" keeps its doubled slash.
   addOrUpdateProperty(&error, "path", FilePath("/changed"));
   addOrUpdateProperty(&error, "added", FilePath("/new"));
   ASSERT_EQ(3u, error.properties().size());
   EXPECT_EQ("/changed", error.getProperty("path"));
   EXPECT_EQ("a//b", error.getProperty("other"));
   EXPECT_EQ("/new", error.getProperty("added"));
}

}  // namespace
}  // namespace core
}  // namespace quarvel
