// Content types by extension and the hidden-file tests of FilePath.

#include <core/FilePath.hpp>

#include <cctype>
#include <cstring>

#include <boost/filesystem/path.hpp>

namespace quarvel {
namespace core {

namespace {

// One row of the table. The extension is held without its dot. The closing row has a null
// extension, and the scan stops there.
struct MimeType
{
   const char* extension;
   const char* contentType;
};

// No extension occurs twice, also when case is ignored, so the order changes no result.
const MimeType s_mimeTypes[] = {
   {"htm", "text/html"},
   {"html", "text/html"},
   {"shtml", "text/html"},
   {"css", "text/css"},
   {"gif", "image/gif"},
   {"jpg", "image/jpeg"},
   {"jpeg", "image/jpeg"},
   {"jpe", "image/jpeg"},
   {"png", "image/png"},
   {"js", "text/javascript"},
   {"pdf", "application/pdf"},
   {"svg", "image/svg+xml"},
   {"swf", "application/x-shockwave-flash"},
   {"ttf", "application/x-font-ttf"},
   {"woff", "application/font-woff"},
   {"md", "text/x-markdown"},
   {"mdtxt", "text/x-markdown"},
   {"markdown", "text/x-markdown"},
   {"yaml", "text/x-yaml"},
   {"yml", "text/x-yaml"},
   {"f", "text/x-fortran"},
   {"py", "text/x-python"},
   {"sh", "text/x-shell"},
   {"Renviron", "text/x-shell"},
   {"sql", "text/x-sql"},
   {"stan", "text/x-stan"},
   {"clj", "text/x-clojure"},
   {"xml", "text/xml"},
   {"csv", "text/csv"},
   {"ico", "image/x-icon"},
   {"zip", "application/zip"},
   {"bz", "application/x-bzip"},
   {"bz2", "application/x-bzip2"},
   {"gz", "application/x-gzip"},
   {"tar", "application/x-tar"},
   {"json", "application/json"},
   {"tsv", "text/tab-separated-values"},
   {"tab", "text/tab-separated-values"},
   {"dcf", "text/debian-control-file"},
   {"ini", "text/plain"},
   {"txt", "text/plain"},
   {"log", "text/plain"},
   {"out", "text/plain"},
   {"Rout", "text/plain"},
   {"po", "text/plain"},
   {"pot", "text/plain"},
   {"gitignore", "text/plain"},
   {"Rbuildignore", "text/plain"},
   {"mml", "text/mathml"},
   {"csl", "text/x-csl"},
   {"R", "text/x-r-source"},
   {"S", "text/x-r-source"},
   {"q", "text/x-r-source"},
   {"Rprofile", "text/x-r-source"},
   {"Rd", "text/x-r-doc"},
   {"Rnw", "text/x-r-sweave"},
   {"Rmd", "text/x-r-markdown"},
   {"Rhtml", "text/x-r-html"},
   {"Rpres", "text/x-r-presentation"},
   {"rwelbrix", "text/x-r-profile"},
   {"tif", "image/tiff"},
   {"tiff", "image/tiff"},
   {"bmp", "image/bmp"},
   {"ps", "application/postscript"},
   {"eps", "application/postscript"},
   {"dvi", "application/x-dvi"},
   {"atom", "application/atom+xml"},
   {"rss", "application/rss+xml"},
   {"doc", "application/msword"},
   {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
   {"odt", "application/vnd.oasis.opendocument.text"},
   {"rtf", "application/rtf"},
   {"xls", "application/vnd.ms-excel"},
   {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
   {"ods", "application/x-vnd.oasis.opendocument.spreadsheet"},
   {"ppt", "application/vnd.ms-powerpoint"},
   {"pps", "application/vnd.ms-powerpoint"},
   {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
   {"sit", "application/x-stuffit"},
   {"sxw", "application/vnd.sun.xml.writer"},
   {"iso", "application/octet-stream"},
   {"dmg", "application/octet-stream"},
   {"exe", "application/octet-stream"},
   {"dll", "application/octet-stream"},
   {"deb", "application/octet-stream"},
   {"otf", "application/octet-stream"},
   {"xpi", "application/x-xpinstall"},
   {"mp2", "audio/mpeg"},
   {"mpg", "video/mpeg"},
   {"mpeg", "video/mpeg"},
   {"flv", "video/x-flv"},
   {"mp4", "video/mp4"},
   {"webm", "video/webm"},
   {"ogv", "video/ogg"},
   {"mp3", "audio/mp3"},
   {"wav", "audio/wav"},
   {"oga", "audio/ogg"},
   {"ogg", "audio/ogg"},
   {nullptr, nullptr},
};

// Checks the lengths first, so a prefix never matches: "htm" does not match "html". Then it
// compares byte by byte after upper-casing both sides, so "RMD" matches "Rmd".
bool equalsIgnoringCase(const char* tableExtension, const std::string& extension)
{
   if (std::strlen(tableExtension) != extension.size())
      return false;
   for (std::size_t i = 0; i < extension.size(); ++i)
   {
      // The cast to unsigned char keeps bytes above 127 out of the negative range, which
      // std::toupper does not accept.
      if (std::toupper(static_cast<unsigned char>(tableExtension[i])) !=
          std::toupper(static_cast<unsigned char>(extension[i])))
      {
         return false;
      }
   }
   return true;
}

bool endsWith(const std::string& text, const std::string& suffix)
{
   return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Looks up the lower-cased extension in the table. The compare ignores case because the table
// holds mixed-case entries such as "Rmd" and "Renviron", which an exact compare against lower-case
// text would never match. Example: "notes.Rmd" gives ".rmd", then "rmd", which matches "Rmd" and
// yields "text/x-r-markdown". A path with no extension, or one not in the table, gets defaultType.
std::string FilePath::mimeContentType(const std::string& defaultType) const
{
   std::string extension = extensionLowerCase();
   if (extension.empty())
      return defaultType;

   extension = extension.substr(1);  // the dot
   // Linear scan that stops at the first match or at the closing null row. The table holds no
   // duplicate extensions, so the first match is the only match.
   for (const MimeType* entry = s_mimeTypes; entry->extension != nullptr; ++entry)
   {
      if (equalsIgnoringCase(entry->extension, extension))
         return entry->contentType;
   }
   return defaultType;
}

// Unknown extensions fall back to "application/octet-stream", which is neither "text/" nor "+xml",
// so they count as not text. "image/svg+xml" and "application/rss+xml" count as text through the
// suffix test. "application/json" does not count as text.
bool FilePath::hasTextMimeType() const
{
   std::string contentType = mimeContentType("application/octet-stream");
   // compare with position 0 and length 5 stays well defined even when the type is shorter than
   // five characters; it then simply reports a mismatch.
   return contentType.compare(0, 5, "text/") == 0 || endsWith(contentType, "+xml");
}

bool FilePath::isHidden() const
{
   return system::isHiddenFile(*this);
}

namespace system {

// Only the last component of the absolute path is tested. "/home/u/.Rprofile" gives ".Rprofile",
// which is hidden. A dot in an earlier directory name does not make the file hidden, and an empty
// name never counts as hidden.
bool isHiddenFile(const FilePath& filePath)
{
   std::string name = boost::filesystem::path(filePath.absolutePath()).filename().string();
   return !name.empty() && name[0] == '.';
}

}  // namespace system

}  // namespace core
}  // namespace quarvel
