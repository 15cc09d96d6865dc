/*
 * PluginMessageHandler.cpp
 */

#include <vorlent/plugins/PluginMessageHandler.hpp>

#include <algorithm>
#include <cstring>
#include <limits>

#include <core/SafeConvert.hpp>

namespace quarvel {
namespace vorlent {
namespace plugins {

namespace {

const size_t kHeaderSize = 4;

// Most significant byte first: a length of 300 (0x0000012C) becomes the bytes 00 00 01 2C.
void writeHeader(uint32_t size, char* header)
{
   header[0] = static_cast<char>((size >> 24) & 0xFF);
   header[1] = static_cast<char>((size >> 16) & 0xFF);
   header[2] = static_cast<char>((size >> 8) & 0xFF);
   header[3] = static_cast<char>(size & 0xFF);
}

} // anonymous namespace

const uint32_t PluginMessageHandler::kMaxMessageSize;

// One buffer of kMaxMessageSize bytes serves every frame; the size check in handleBytes keeps each
// frame's text within it.
PluginMessageHandler::PluginMessageHandler() :
   messageSize_(0),
   bytesRead_(0),
   buffer_(new char[kMaxMessageSize])
{
}

PluginMessageHandler::~PluginMessageHandler()
{
}

std::string PluginMessageHandler::formatMessage(const std::string& text)
{
   std::string frame;
   frame.reserve(kHeaderSize + text.size());
   frame.resize(kHeaderSize);
   // The placeholder bytes are overwritten in place, so the text is never copied a second time.
   writeHeader(static_cast<uint32_t>(text.size()), &frame[0]);
   frame.append(text);
   return frame;
}

bool PluginMessageHandler::formatMessage(const core::json::Object& message, std::string* frame)
{
   frame->assign(kHeaderSize, '\0');
   core::json::write(message, frame);
   // Whatever write appended after the four placeholder bytes is the text length.
   const size_t size = frame->size() - kHeaderSize;
   if (size > std::numeric_limits<uint32_t>::max())
      return false;
   writeHeader(static_cast<uint32_t>(size), &(*frame)[0]);
   return true;
}

size_t PluginMessageHandler::appendHeaderBytes(const char* data, size_t size)
{
   // Takes only the header bytes still missing and shifts each into messageSize_, which relies on
   // messageSize_ being 0 when a frame starts. A header split as 00 00 | 01 2C over two calls
   // gives 0, then 300.
   const size_t count = std::min(kHeaderSize - bytesRead_, size);
   for (size_t i = 0; i < count; ++i)
      messageSize_ = (messageSize_ << 8) | static_cast<unsigned char>(data[i]);
   return count;
}

core::Error PluginMessageHandler::handleBytes(const char* data,
                                              size_t size,
                                              std::vector<std::string>* messages)
{
   size_t pos = 0;
   while (true)
   {
      if (bytesRead_ < kHeaderSize)
      {
         const size_t taken = appendHeaderBytes(data + pos, size - pos);
         pos += taken;
         bytesRead_ += static_cast<uint32_t>(taken);
         // The header is still incomplete and every input byte has been used, so the rest comes
         // with a later call.
         if (bytesRead_ < kHeaderSize)
            return core::Success();

         // Checked before any text is copied, because a larger frame would overrun buffer_. A
         // length of exactly kMaxMessageSize is allowed.
         if (messageSize_ > kMaxMessageSize)
         {
            return core::systemError(
               71,
               "Received message with size " +
                  core::safe_convert::numberToString(messageSize_) +
                  " which is greater than maximum allowed message size " +
                  core::safe_convert::numberToString(kMaxMessageSize),
               ERROR_LOCATION);
         }
      }

      // For example, with messageSize_ 300 and bytesRead_ 104, 200 text bytes are still wanted.
      const size_t wanted = static_cast<size_t>(messageSize_) + kHeaderSize - bytesRead_;
      const size_t count = std::min(wanted, size - pos);
      if (count > 0)
         std::memcpy(buffer_.get() + (bytesRead_ - kHeaderSize), data + pos, count);
      pos += count;
      bytesRead_ += static_cast<uint32_t>(count);

      // The frame is still incomplete, which means all of the input was consumed.
      if (bytesRead_ < messageSize_ + kHeaderSize)
         return core::Success();

      // Both counters are reset so the next header starts from zero; any bytes left over go round
      // the loop as the next frame.
      messages->emplace_back(buffer_.get(), messageSize_);
      bytesRead_ = 0;
      messageSize_ = 0;
      if (pos == size)
         return core::Success();
   }
}

} // namespace plugins
} // namespace vorlent
} // namespace quarvel
