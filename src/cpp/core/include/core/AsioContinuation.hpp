/*
 * AsioContinuation.hpp
 *
 * A completion handler that continues the work of the handler which started its operation.
 * Boost.Asio runs such a completion, when the operation finishes at once (a read of data already
 * there, a write that the pipe takes), on the same thread after the current handler, instead of
 * queueing it for the whole pool and waking another thread for it. Chains of reads or writes then
 * stay on one thread while they have work, and idle threads stay asleep.
 */

#ifndef CORE_ASIO_CONTINUATION_HPP
#define CORE_ASIO_CONTINUATION_HPP

#include <utility>

namespace quarvel {
namespace core {

template <typename Function>
class AsioContinuation
{
public:
   explicit AsioContinuation(Function function) : function_(std::move(function)) {}

   template <typename... Args>
   void operator()(Args&&... args)
   {
      function_(std::forward<Args>(args)...);
   }

   // Found by Boost.Asio through argument-dependent lookup.
   friend bool asio_handler_is_continuation(AsioContinuation*) { return true; }

private:
   Function function_;
};

template <typename Function>
AsioContinuation<Function> asioContinuation(Function function)
{
   return AsioContinuation<Function>(std::move(function));
}

} // namespace core
} // namespace quarvel

#endif
