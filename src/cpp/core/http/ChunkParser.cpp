#include <core/http/ChunkParser.hpp>

#include <cstring>
#include <limits>

namespace quarvel {
namespace core {
namespace http {

namespace {

// A size line with its extensions is short; a longer one is no chunked stream.
const std::size_t kMaxSizeLineLength = 65536;

// A chunk is held whole until its last byte arrives. The cluster's chunks are far smaller (one
// watch event, or a piece of a log or of a listing); a larger size would let a peer make us
// buffer without end, so it counts as malformed.
const std::size_t kMaxChunkSize = 64 * 1024 * 1024;

bool isClassicSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

int hexDigitValue(char c)
{
   if (c >= '0' && c <= '9')
      return c - '0';
   if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
   if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
   return -1;
}

// The hexadecimal number at the start of the line (after blanks), up to the first byte that is
// no hexadecimal digit. False without digits (an empty or garbled size line is no last chunk)
// and when the number does not fit.
bool readChunkSize(const std::string& line, std::size_t* pSize)
{
   std::string::size_type pos = 0;
   while (pos < line.size() && isClassicSpace(line[pos]))
      ++pos;

   const std::string::size_type first = pos;
   std::size_t size = 0;
   for (; pos < line.size(); ++pos)
   {
      int digit = hexDigitValue(line[pos]);
      if (digit < 0)
         break;
      if (size > (std::numeric_limits<std::size_t>::max() >> 4))
         return false;
      size = (size << 4) | static_cast<std::size_t>(digit);
   }
   if (pos == first)
      return false;
   *pSize = size;
   return true;
}

} // anonymous namespace

ChunkParser::ChunkParser() : state_(ReadingSizeLine), chunkSize_(0)
{
}

bool ChunkParser::parse(const char* data, std::size_t size, std::vector<std::string>* pChunks)
{
   std::size_t pos = 0;
   while (pos < size)
   {
      switch (state_)
      {
         case LastChunkSeen:
         case Malformed:
            return true;

         case ReadingSizeLine:
         {
            char c = data[pos++];
            if (c == '\r')
            {
               if (!readChunkSize(sizeLine_, &chunkSize_) || chunkSize_ > kMaxChunkSize)
                  state_ = Malformed;
               else
                  state_ = chunkSize_ != 0 ? ExpectingSizeLineEnd : LastChunkSeen;
            }
            else if (c == '\n')
            {
               state_ = Malformed;
            }
            else if (sizeLine_.size() >= kMaxSizeLineLength)
            {
               state_ = Malformed;
            }
            else
            {
               sizeLine_.push_back(c);
            }
            break;
         }

         case ExpectingSizeLineEnd:
            state_ = data[pos++] == '\n' ? ReadingData : Malformed;
            break;

         case ReadingData:
         {
            std::size_t wanted = chunkSize_ - chunk_.size();
            std::size_t available = size - pos;
            std::size_t count = wanted < available ? wanted : available;
            chunk_.append(data + pos, count);
            pos += count;
            if (chunk_.size() == chunkSize_)
            {
               pChunks->push_back(std::string());
               pChunks->back().swap(chunk_);
               state_ = SkippingDataLineEnd;
            }
            break;
         }

         case SkippingDataLineEnd:
         {
            const void* lineFeed = std::memchr(data + pos, '\n', size - pos);
            if (lineFeed == nullptr)
            {
               pos = size;
            }
            else
            {
               pos = static_cast<std::size_t>(static_cast<const char*>(lineFeed) - data) + 1;
               state_ = ReadingSizeLine;
               sizeLine_.clear();
               chunk_.clear();
               chunkSize_ = 0;
            }
            break;
         }
      }
   }
   return state_ == LastChunkSeen || state_ == Malformed;
}

} // namespace http
} // namespace core
} // namespace quarvel
