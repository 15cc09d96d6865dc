/*
 * PluginMessage.hpp
 *
 * The base of every protocol message: the message's JSON object (its whole wire form), its type
 * number and a validity flag.
 */

#ifndef VORLENT_PLUGINS_PLUGIN_MESSAGE_HPP
#define VORLENT_PLUGINS_PLUGIN_MESSAGE_HPP

#include <core/Error.hpp>
#include <core/json/Json.hpp>

namespace quarvel {
namespace vorlent {
namespace plugins {

class PluginMessage
{
public:
   virtual ~PluginMessage();

   // The class's own type number.
   virtual int messageType() const = 0;

   // True when every field could be read and the received type number is the class's own.
   // Caches the type check on its first call: not to be called on two threads at once for the
   // same message.
   virtual bool isValid();

   // True when messageType() equals the type number that was received (or built); logs an error
   // otherwise.
   bool isCorrectType() const;

   // The whole wire form of the message.
   const core::json::Object& toJson() const { return object_; }

protected:
   // A message being parsed: empty object, type 0, valid until a field fails.
   PluginMessage();

   // A message being built by the class of the given type number.
   explicit PluginMessage(int type);

   enum TypeCheck
   {
      TypeNotChecked,
      TypeCorrect,
      TypeWrong
   };

   core::json::Object object_;
   int type_;
   TypeCheck typeCheck_;
   bool valid_;
};

// Logs a field reader's failure at the given location and tells whether the read succeeded: the
// one way received messages note an unreadable field.
bool readOk(const core::Error& error, const core::ErrorLocation& location);

} // namespace plugins
} // namespace vorlent
} // namespace quarvel

#endif
