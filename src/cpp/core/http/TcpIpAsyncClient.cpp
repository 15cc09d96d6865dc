/*
 * A plain TCP client for the shared asynchronous client. It connects to a stored address and port
 * through a connector bound to the client's strand, then passes control to writeRequest, or to
 * handleConnectionError under runGuarded when connecting fails. abortConnecting cancels a
 * connection attempt still in progress.
 */
#include <core/http/TcpIpAsyncClient.hpp>

#include <boost/make_shared.hpp>

namespace quarvel {
namespace core {
namespace http {

TcpIpAsyncClient::TcpIpAsyncClient(boost::asio::io_context& ioContext,
                                   const std::string& address,
                                   const std::string& port)
   : AsyncClient<boost::asio::ip::tcp::socket>(ioContext),
     socket_(strand()),
     address_(address),
     port_(port)
{
}

boost::asio::ip::tcp::socket& TcpIpAsyncClient::socket()
{
   return socket_;
}

boost::shared_ptr<TcpIpAsyncClient> TcpIpAsyncClient::sharedFromThis()
{
   return boost::static_pointer_cast<TcpIpAsyncClient>(shared_from_this());
}

void TcpIpAsyncClient::connectAndWriteRequest()
{
   boost::shared_ptr<TcpIpAsyncConnector> connector =
      boost::make_shared<TcpIpAsyncConnector>(boost::asio::any_io_executor(strand()), &socket_);
   // Only a weak reference is kept, so abortConnecting can cancel an attempt in flight without
   // keeping the connector alive after it finishes.
   connector_ = connector;

   // Each handler holds a shared pointer to the client, so the client lives until the connect
   // result arrives.
   boost::shared_ptr<TcpIpAsyncClient> self = sharedFromThis();
   connector->connect(
      address_, port_,
      [self]() { self->writeRequest(); },
      [self](const Error& error) {
         self->runGuarded([&]() { self->handleConnectionError(error); }, ERROR_LOCATION);
      });
}

void TcpIpAsyncClient::abortConnecting()
{
   boost::shared_ptr<TcpIpAsyncConnector> connector = connector_.lock();
   if (connector)
      connector->cancel();
}

} // namespace http
} // namespace core
} // namespace quarvel
