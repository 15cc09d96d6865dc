/*
 * PluginMessage.cpp
 */

#include <vorlent/plugins/PluginMessage.hpp>

#include <core/Log.hpp>
#include <core/SafeConvert.hpp>

namespace quarvel {
namespace vorlent {
namespace plugins {

// A parsing constructor leaves type_ at 0; the derived constructor then reads the received
// "messageType" into it, and isCorrectType compares that number with the class's own.
PluginMessage::PluginMessage() :
   type_(0),
   typeCheck_(TypeNotChecked),
   valid_(true)
{
}

PluginMessage::PluginMessage(int type) :
   type_(type),
   typeCheck_(TypeNotChecked),
   valid_(true)
{
}

PluginMessage::~PluginMessage()
{
}

bool PluginMessage::isValid()
{
   // Only the first call runs isCorrectType, so a wrong type is logged once; later calls reuse the
   // stored verdict.
   if (typeCheck_ == TypeNotChecked)
      typeCheck_ = isCorrectType() ? TypeCorrect : TypeWrong;
   return valid_ && typeCheck_ == TypeCorrect;
}

bool PluginMessage::isCorrectType() const
{
   // type_ is the number received, or the one given when building. For example, a JobStatusRequest
   // (4) built from an object whose "messageType" is 5 fails here and logs both numbers.
   if (messageType() == type_)
      return true;

   core::log::logErrorMessage("Attempted to construct message of type " +
                                 core::safe_convert::numberToString(messageType(), true) +
                                 " from message type: " +
                                 core::safe_convert::numberToString(type_, true),
                              ERROR_LOCATION);
   return false;
}

bool readOk(const core::Error& error, const core::ErrorLocation& location)
{
   if (!error)
      return true;
   core::log::logError(error, location);
   return false;
}

} // namespace plugins
} // namespace vorlent
} // namespace quarvel
