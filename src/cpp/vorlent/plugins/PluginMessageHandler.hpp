/*
 * PluginMessageHandler.hpp
 *
 * The framing layer of the plugin protocol: every message travels as four bytes of big-endian
 * length followed by the message text.
 */

#ifndef VORLENT_PLUGINS_PLUGIN_MESSAGE_HANDLER_HPP
#define VORLENT_PLUGINS_PLUGIN_MESSAGE_HANDLER_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

#include <core/Error.hpp>
#include <core/json/Json.hpp>

namespace quarvel {
namespace vorlent {
namespace plugins {

class PluginMessageHandler : boost::noncopyable
{
public:
   // The largest message text that is accepted from the peer.
   static const uint32_t kMaxMessageSize = 524288;

   PluginMessageHandler();
   virtual ~PluginMessageHandler();

   // Frames a message text: its length as four big-endian bytes, then the text unchanged.
   static std::string formatMessage(const std::string& text);

   // Frames the compact JSON text of a message, written straight into the frame: the same bytes
   // as formatMessage(core::json::write(message)). False when the text is too long for the
   // header; *frame then holds the unframed text after four unset bytes.
   static bool formatMessage(const core::json::Object& message, std::string* frame);

   // Consumes all of the given bytes; every message text that they complete is appended to
   // messages in stream order. A header announcing more than kMaxMessageSize bytes is refused with
   // a protocol error; after that the handler must not be given further bytes.
   core::Error handleBytes(const char* data, size_t size, std::vector<std::string>* messages);

private:
   size_t appendHeaderBytes(const char* data, size_t size);

   // While the header is being collected this holds the header bytes received so far; once it is
   // complete, the length of the frame being read.
   uint32_t messageSize_;

   // Bytes of the current frame received so far, the four header bytes included.
   uint32_t bytesRead_;

   // The text of the current frame.
   std::unique_ptr<char[]> buffer_;
};

} // namespace plugins
} // namespace vorlent
} // namespace quarvel

#endif
