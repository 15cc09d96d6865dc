// Closing a client's socket and telling connection-end errors apart.
#ifndef CORE_HTTP_SOCKET_UTILS_HPP
#define CORE_HTTP_SOCKET_UTILS_HPP

#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

#include <core/Error.hpp>

namespace quarvel {
namespace core {
namespace http {

// Shuts an open socket down both ways (ignoring the result) and closes it.
template <typename SocketType>
Error closeSocket(SocketType& socket)
{
   if (socket.is_open())
   {
      boost::system::error_code ec;
      socket.shutdown(boost::asio::socket_base::shutdown_both, ec);
      socket.close(ec);
      if (ec)
         return Error(ec, ERROR_LOCATION);
   }
   return Success();
}

// True for the errors by which a peer ends or has ended a connection: ETIMEDOUT, ECONNRESET,
// EBADF, EPIPE, end of file, and ENOENT.
bool isConnectionTerminatedError(const Error& error);

} // namespace http
} // namespace core
} // namespace quarvel

#endif // CORE_HTTP_SOCKET_UTILS_HPP
