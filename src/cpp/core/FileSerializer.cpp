/*
 * Reads and writes text files through the streams that FilePath opens, either whole or as a range
 * of lines, converts line endings, and turns stream exceptions into Errors. The string vector and
 * string map helpers hand per-line stringify and parse callbacks to the collection templates of
 * the header; map lines take the form name="escaped value". The file also strips byte-order marks,
 * gives CRC-32 checksums in decimal or hex, and detects a file's line-ending style from its first
 * line break.
 */
#include <core/FileSerializer.hpp>

#include <istream>
#include <sstream>

#include <boost/crc.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/back_inserter.hpp>

#include <core/Log.hpp>
#include <core/SafeConvert.hpp>

namespace quarvel {
namespace core {

namespace {

// Lines startLine to endLine (counting from 1) of the stream; see readStringFromFile.
std::string readLineRange(std::istream& stream, int startLine, int endLine, int startCharacter, int endCharacter)
{
   std::string content;
   for (int lineNumber = 1; lineNumber <= endLine; ++lineNumber)
   {
      // A file shorter than endLine ends the range early, and the caller gets whatever was
      // collected.
      if (stream.eof())
         break;
      std::string line;
      std::getline(stream, line);
      if (lineNumber < startLine)
         continue;

      if (lineNumber == startLine && startCharacter > 1)
      {
         std::string::size_type skip = static_cast<std::string::size_type>(startCharacter - 1);
         // A start beyond the end of the line leaves that line empty rather than failing.
         line = line.size() > skip ? line.substr(skip) : std::string();
      }
      if (lineNumber == endLine)
      {
         if (endCharacter >= 0 && static_cast<std::string::size_type>(endCharacter) < line.size())
            line = line.substr(0, static_cast<std::string::size_type>(endCharacter));
         content += line;
      }
      else
      {
         content += line;
         content += '\n';
      }
   }
   return content;
}

}  // namespace

Error readStringFromFile(const FilePath& filePath,
                         std::string* pContent,
                         string_utils::LineEnding lineEnding,
                         int startLine,
                         int endLine,
                         int startCharacter,
                         int endCharacter)
{
   std::shared_ptr<std::istream> pStream;
   Error error = filePath.open_r(&pStream);
   if (error)
      return error;

   try
   {
      std::string content;
      // The range path runs only when startLine is below endLine. Equal values, including a range
      // of one line, read the whole file.
      if (startLine < endLine)
      {
         // Only badbit throws here, because getline sets failbit on a read at end of file, which
         // this loop treats as a normal stop.
         pStream->exceptions(std::istream::badbit);
         content = readLineRange(*pStream, startLine, endLine, startCharacter, endCharacter);
      }
      else
      {
         pStream->exceptions(std::istream::failbit | std::istream::badbit);
         boost::iostreams::copy(*pStream, boost::iostreams::back_inserter(content), 4096);
      }
      // pContent is assigned only after the read and the conversion have both succeeded, so a
      // failure leaves the caller's string unchanged.
      string_utils::convertLineEndings(&content, lineEnding);
      *pContent = content;
   }
   catch (const std::exception& e)
   {
      return fileExceptionError(e, filePath, ERROR_LOCATION);
   }
   return Success();
}

Error writeStringToFile(const FilePath& filePath,
                        const std::string& content,
                        string_utils::LineEnding lineEnding,
                        bool truncate)
{
   std::shared_ptr<std::ostream> pStream;
   Error error = filePath.open_w(&pStream, truncate);
   if (error)
      return error;

   try
   {
      pStream->exceptions(std::ostream::failbit | std::ostream::badbit);
      // The conversion works on a copy, so the caller's content is left as it was.
      std::string converted = content;
      string_utils::convertLineEndings(&converted, lineEnding);
      pStream->write(converted.data(), static_cast<std::streamsize>(converted.size()));
      pStream->flush();
   }
   catch (const std::exception& e)
   {
      return fileExceptionError(e, filePath, ERROR_LOCATION);
   }
   return Success();
}

std::string stringifyString(const std::string& str)
{
   return str;
}

ReadCollectionAction parseString(const std::string& line, std::string* pStr)
{
   *pStr = line;
   return ReadCollectionKeepLine;
}

std::string stringifyStringPair(const std::pair<const std::string, std::string>& pair)
{
   // The value is escaped and quoted, while the name is written as it is. Example: {"key",
   // "value"} gives key="value".
   return pair.first + "=\"" + string_utils::jsonLiteralEscape(pair.second) + "\"";
}

ReadCollectionAction parseStringPair(const std::string& line, std::pair<std::string, std::string>* pPair)
{
   // The line is split at its first '=', so a value may itself contain '='. A line with no '=' is
   // skipped. Name and value are trimmed. The value is unescaped only when it is quoted, so an
   // unquoted value is kept as written.
   std::string::size_type equals = line.find('=');
   if (equals == std::string::npos)
      return ReadCollectionSkipLine;

   std::string name = boost::algorithm::trim_copy(line.substr(0, equals));
   std::string value = boost::algorithm::trim_copy(line.substr(equals + 1));
   if (value.size() > 1 && value.front() == '"' && value.back() == '"')
      value = string_utils::jsonLiteralUnescape(value);

   pPair->first = name;
   pPair->second = value;
   return ReadCollectionKeepLine;
}

Error writeStringVectorToFile(const FilePath& filePath, const std::vector<std::string>& vector)
{
   return writeCollectionToFile<std::vector<std::string>>(filePath, vector, stringifyString);
}

Error readStringVectorFromFile(const FilePath& filePath, std::vector<std::string>* pVector, bool trimAndIgnoreBlankLines)
{
   return readCollectionFromFile<std::vector<std::string>>(filePath, pVector, parseString, trimAndIgnoreBlankLines);
}

Error writeStringMapToFile(const FilePath& filePath, const std::map<std::string, std::string>& map)
{
   return writeCollectionToFile<std::map<std::string, std::string>>(filePath, map, stringifyStringPair);
}

Error readStringMapFromFile(const FilePath& filePath, std::map<std::string, std::string>* pMap)
{
   // Reading a map always trims lines and ignores blank ones.
   return readCollectionFromFile<std::map<std::string, std::string>>(filePath, pMap, parseStringPair, true);
}

bool stripBOM(std::string* pStr)
{
   std::string& text = *pStr;
   // The UTF-8 mark is checked first, then the two UTF-16 byte orders. At most one mark is
   // removed. The return value tells whether anything was stripped.
   if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
   {
      text.erase(0, 3);
      return true;
   }
   if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0)
   {
      text.erase(0, 2);
      return true;
   }
   return false;
}

namespace hash {

namespace {

std::uint32_t crc32(const std::string& content)
{
   boost::crc_32_type crc;
   crc.process_bytes(content.data(), content.size());
   return crc.checksum();
}

}  // namespace

std::string crc32Hash(const std::string& content)
{
   // The checksum as a decimal string.
   return safe_convert::numberToString(crc32(content));
}

std::string crc32HexHash(const std::string& content)
{
   std::ostringstream out;
   // Upper-case hex with no prefix and no leading zeros: a checksum of 0x0000ABCD gives "ABCD".
   out << std::hex << std::uppercase << crc32(content);
   return out.str();
}

}  // namespace hash

namespace string_utils {

// The first line break decides the result: '\n' means Lf, and '\r' directly followed by '\n' means
// CrLf. A lone '\r' is passed over. It returns false, leaving *pType unchanged, when the file is
// missing, cannot be opened, has no newline, or fails to read.
bool detectLineEndings(const FilePath& filePath, LineEnding* pType)
{
   if (!filePath.exists())
      return false;

   std::shared_ptr<std::istream> pStream;
   Error error = filePath.open_r(&pStream);
   if (error)
   {
      log::logError(error, ERROR_LOCATION);
      return false;
   }

   try
   {
      std::istream& stream = *pStream;
      for (;;)
      {
         int ch = stream.get();
         if (ch == std::char_traits<char>::eof())
            return false;
         if (ch == '\n')
         {
            *pType = LineEndingLf;
            return true;
         }
         if (ch == '\r' && stream.peek() == '\n')
         {
            *pType = LineEndingCrLf;
            return true;
         }
         if (stream.fail())
         {
            log::logWarningMessage("I/O Error reading file " + filePath.absolutePath(), ERROR_LOCATION);
            return false;
         }
      }
   }
   catch (const std::exception& e)
   {
      log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
   }
   catch (...)
   {
      log::logErrorMessage("Unknown exception", ERROR_LOCATION);
   }
   return false;
}

}  // namespace string_utils

}  // namespace core
}  // namespace quarvel
