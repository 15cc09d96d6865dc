// A file uploaded in a multipart form.
#ifndef CORE_HTTP_FILE_HPP
#define CORE_HTTP_FILE_HPP

#include <map>
#include <string>

namespace quarvel {
namespace core {
namespace http {

struct File
{
   std::string fileName;
   std::string contentType;
   std::string contents;
};

// Uploaded files by form-field name; a name that comes twice keeps its first file.
typedef std::map<std::string, File> UploadedFiles;

} // namespace http
} // namespace core
} // namespace quarvel

#endif // CORE_HTTP_FILE_HPP
