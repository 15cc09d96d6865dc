/*
 * WebsocketStrand.hpp
 *
 * Keeps every step of a websocket connection's TLS operations on the connection's strand.
 *
 * websocketpp puts each connection's completion handlers on its strand with the old
 * io_context::strand::wrap, which works through the handler invocation hook. Boost 1.74 bypasses
 * that hook for the steps inside an SSL stream operation: the operation (ssl::detail::io_op)
 * names an associated executor of its own, so a socket completion under it is handed to the
 * socket's polymorphic executor (handler_work_base for any_io_executor with a candidate), which
 * runs it at once on whatever pool thread completed the socket operation. Every step after the
 * first of an SSL read, write or shutdown thus ran outside the strand, while the strand's
 * handlers used the same stream: its state (the OpenSSL engine, its buffers, the timers that keep
 * one read and one write at a time) was used from two threads at once, as when a server dropped
 * the connection during a write.
 *
 * Naming the strand as the associated executor of a wrapped handler makes Boost dispatch each
 * step through it; the wrapped handler then dispatches itself through the same strand, which runs
 * it at once. The plain transport's steps, on the strand through the hook before, now reach it
 * this way, to the same effect.
 *
 * Every file that includes websocketpp includes this first, so that each use of the trait sees
 * the specialisation.
 */

#ifndef VORLENT_IMPLS_KUBERNETES_WEBSOCKET_STRAND_HPP
#define VORLENT_IMPLS_KUBERNETES_WEBSOCKET_STRAND_HPP

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/detail/wrapped_handler.hpp>
#include <boost/asio/io_context_strand.hpp>

namespace boost {
namespace asio {

template <typename Handler, typename Executor>
struct associated_executor<
   detail::wrapped_handler<io_context::strand, Handler, detail::is_continuation_if_running>,
   Executor>
{
   typedef io_context::strand type;

   static type get(
      const detail::wrapped_handler<io_context::strand, Handler, detail::is_continuation_if_running>&
         handler,
      const Executor& = Executor()) BOOST_ASIO_NOEXCEPT
   {
      return handler.dispatcher_;
   }
};

}  // namespace asio
}  // namespace boost

#endif  // VORLENT_IMPLS_KUBERNETES_WEBSOCKET_STRAND_HPP
