/*
 * SignalBlocker.hpp
 *
 * Blocks signals in the calling thread for the lifetime of the blocker.
 */

#ifndef CORE_SYSTEM_SIGNAL_BLOCKER_HPP
#define CORE_SYSTEM_SIGNAL_BLOCKER_HPP

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include <core/Error.hpp>
#include <core/system/ProcessSettings.hpp>

namespace quarvel {
namespace core {
namespace system {

// Lives on the stack of the thread whose mask it changes. However many block calls succeed, the
// destructor puts back the mask the thread had before the first of them.
class SignalBlocker : boost::noncopyable
{
public:
   SignalBlocker();
   virtual ~SignalBlocker();

   // Adds one signal to the calling thread's mask.
   Error block(SignalType signal);

   // Blocks every signal in the calling thread.
   Error blockAll();

private:
   struct Impl;
   boost::shared_ptr<Impl> pImpl_;
};

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_SIGNAL_BLOCKER_HPP
