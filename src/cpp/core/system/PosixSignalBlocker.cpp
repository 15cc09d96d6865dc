/*
 * PosixSignalBlocker.cpp
 */

#include <core/system/SignalBlocker.hpp>

#include <pthread.h>
#include <signal.h>

#include <cerrno>

#include <core/Log.hpp>

namespace quarvel {
namespace core {
namespace system {

struct SignalBlocker::Impl
{
   // True once a block succeeded.
   bool blocked = false;
   // The thread's mask before the first successful block.
   sigset_t oldMask;
};

namespace {

Error blockSignals(const sigset_t& signals, bool* pBlocked, sigset_t* pOldMask,
                   const ErrorLocation& location)
{
   sigset_t previous;
   int result = ::pthread_sigmask(SIG_BLOCK, &signals, &previous);
   if (result != 0)
      return systemError(result, location);

   // Only the first successful block saves the mask: a later one would save a mask that already
   // holds our own earlier blocks, and the destructor would then leave them in place.
   if (!*pBlocked)
   {
      *pOldMask = previous;
      *pBlocked = true;
   }
   return Success();
}

} // anonymous namespace

SignalBlocker::SignalBlocker()
   : pImpl_(new Impl())
{
   ::sigemptyset(&pImpl_->oldMask);
}

SignalBlocker::~SignalBlocker()
{
   try
   {
      if (pImpl_->blocked)
      {
         int result = ::pthread_sigmask(SIG_SETMASK, &pImpl_->oldMask, nullptr);
         if (result != 0)
            log::logError(systemError(result, ERROR_LOCATION), ERROR_LOCATION);
      }
   }
   catch (...)
   {
   }
}

Error SignalBlocker::block(SignalType signal)
{
   int number = signalNumber(signal);
   if (number == -1)
      return systemError(EINVAL, ERROR_LOCATION);

   sigset_t signals;
   ::sigemptyset(&signals);
   ::sigaddset(&signals, number);
   return blockSignals(signals, &pImpl_->blocked, &pImpl_->oldMask, ERROR_LOCATION);
}

Error SignalBlocker::blockAll()
{
   sigset_t signals;
   ::sigfillset(&signals);
   return blockSignals(signals, &pImpl_->blocked, &pImpl_->oldMask, ERROR_LOCATION);
}

} // namespace system
} // namespace core
} // namespace quarvel
