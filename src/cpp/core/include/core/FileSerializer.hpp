#pragma once

// Reading and writing whole files, line ranges, and lists and maps of texts one line per
// element; the line form of a map entry; byte-order marks; CRC-32.

#include <functional>
#include <map>
#include <memory>
#include <istream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string/trim.hpp>

#include <core/Error.hpp>
#include <core/FilePath.hpp>
#include <core/StringUtils.hpp>

namespace quarvel {
namespace core {

namespace file_serializer_detail {

// The element that a line parser fills: a map's value type without its const key.
template <typename T>
struct Element
{
   typedef T type;
};

template <typename K, typename V>
struct Element<std::pair<const K, V>>
{
   typedef std::pair<K, V> type;
};

}  // namespace file_serializer_detail

// A line parser's answer to readCollectionFromFile.
enum ReadCollectionAction
{
   ReadCollectionKeepLine = 0,  // the parsed element is added
   ReadCollectionSkipLine = 1,  // the line is dropped
   ReadCollectionStop = 2       // the line is dropped and reading ends with success
};

// The file's content, converted to the line ending. When startLine < endLine only that range of
// lines is read (numbers count from 1): the start line from startCharacter on, the end line up to
// endCharacter characters (0 keeps nothing of it, a negative value all of it). Otherwise the whole
// file is read. The content is assigned only after everything was read.
Error readStringFromFile(const FilePath& filePath,
                         std::string* pContent,
                         string_utils::LineEnding lineEnding = string_utils::LineEndingUnchanged,
                         int startLine = 0,
                         int endLine = 0,
                         int startCharacter = 0,
                         int endCharacter = 0);

// Writes the text, converted to the line ending, replacing the file (truncate) or appending.
Error writeStringToFile(const FilePath& filePath,
                        const std::string& content,
                        string_utils::LineEnding lineEnding = string_utils::LineEndingUnchanged,
                        bool truncate = true);

// Writes one line per element (the file is emptied first, also for an empty collection).
template <typename CollectionType>
Error writeCollectionToFile(
   const FilePath& filePath,
   const CollectionType& collection,
   const std::function<std::string(const typename CollectionType::value_type&)>& stringifyFunction)
{
   std::shared_ptr<std::ostream> pStream;
   Error error = filePath.open_w(&pStream, true);
   if (error)
      return error;

   try
   {
      for (const auto& element : collection)
      {
         *pStream << stringifyFunction(element) << std::endl;
         if (pStream->fail() || pStream->bad())
            return systemError(5, ERROR_LOCATION);
      }
   }
   catch (const std::exception& e)
   {
      return fileExceptionError(e, filePath, ERROR_LOCATION);
   }
   return Success();
}

// Reads one element per accepted line, inserting them in file order at the front of the
// collection (a map keeps the first value of a name). A last line without a line feed is not
// read. With trim, white space is removed from both ends of each line and empty lines skipped.
template <typename CollectionType>
Error readCollectionFromFile(
   const FilePath& filePath,
   CollectionType* pCollection,
   const std::function<ReadCollectionAction(
      const std::string& line,
      typename file_serializer_detail::Element<typename CollectionType::value_type>::type* pValue)>& parseFunction,
   bool trimAndIgnoreBlankLines = true)
{
   std::shared_ptr<std::istream> pStream;
   Error error = filePath.open_r(&pStream);
   if (error)
      return error;

   try
   {
      auto position = pCollection->begin();
      std::string line;
      for (;;)
      {
         std::getline(*pStream, line);
         if (pStream->eof())
            break;
         if (pStream->fail() || pStream->bad())
            return systemError(5, ERROR_LOCATION);

         if (trimAndIgnoreBlankLines)
         {
            boost::algorithm::trim(line);
            if (line.empty())
               continue;
         }

         typename file_serializer_detail::Element<typename CollectionType::value_type>::type value;
         ReadCollectionAction action = parseFunction(line, &value);
         if (action == ReadCollectionKeepLine)
         {
            position = pCollection->insert(position, value);
            ++position;
         }
         else if (action == ReadCollectionStop)
         {
            break;
         }
      }
   }
   catch (const std::exception& e)
   {
      return fileExceptionError(e, filePath, ERROR_LOCATION);
   }
   return Success();
}

std::string stringifyString(const std::string& str);
ReadCollectionAction parseString(const std::string& line, std::string* pStr);

// name="escaped value"
std::string stringifyStringPair(const std::pair<const std::string, std::string>& pair);
ReadCollectionAction parseStringPair(const std::string& line, std::pair<std::string, std::string>* pPair);

Error writeStringVectorToFile(const FilePath& filePath, const std::vector<std::string>& vector);
Error readStringVectorFromFile(const FilePath& filePath,
                               std::vector<std::string>* pVector,
                               bool trimAndIgnoreBlankLines = true);

Error writeStringMapToFile(const FilePath& filePath, const std::map<std::string, std::string>& map);
Error readStringMapFromFile(const FilePath& filePath, std::map<std::string, std::string>* pMap);

// Removes a UTF-8 or UTF-16 byte-order mark from the front; true when one was removed.
bool stripBOM(std::string* pStr);

namespace hash {

// The CRC-32 (ISO-HDLC, as zlib) of the bytes, in decimal / in upper-case hexadecimal.
std::string crc32Hash(const std::string& content);
std::string crc32HexHash(const std::string& content);

}  // namespace hash

namespace string_utils {

// The line ending of the file's first line break; false when the file has none (or is missing
// or unreadable).
bool detectLineEndings(const FilePath& filePath, LineEnding* pType);

}  // namespace string_utils

}  // namespace core
}  // namespace quarvel
