// Resolves a host and port and connects a TCP socket to the resolved addresses in turn.
#ifndef CORE_HTTP_TCP_IP_ASYNC_CONNECTOR_HPP
#define CORE_HTTP_TCP_IP_ASYNC_CONNECTOR_HPP

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

#include <core/Error.hpp>

namespace quarvel {
namespace core {
namespace http {

class TcpIpAsyncConnector : public boost::enable_shared_from_this<TcpIpAsyncConnector>,
                            boost::noncopyable
{
public:
   typedef boost::function<void()> ConnectedHandler;
   typedef boost::function<void(const Error&)> ErrorHandler;

   // The socket is not owned and must outlive the connector's pending operations.
   TcpIpAsyncConnector(boost::asio::io_context& ioContext, boost::asio::ip::tcp::socket* pSocket);

   // Completions run on the given executor (a client passes its strand).
   TcpIpAsyncConnector(const boost::asio::any_io_executor& executor,
                       boost::asio::ip::tcp::socket* pSocket);

   // Starts resolving; returns at once. Exactly one of the handlers is called later: the
   // connected handler once a connection is made, the error handler with the resolver's error
   // or the last address's connection error.
   void connect(const std::string& address,
                const std::string& port,
                const ConnectedHandler& connectedHandler,
                const ErrorHandler& errorHandler);

   // Stops at the next step: the pending resolution is cancelled and no further address is
   // tried. Call on the connector's executor.
   void cancel();

private:
   void handleResolve(const boost::system::error_code& ec,
                      const boost::asio::ip::tcp::resolver::results_type& results);
   void connectTo(boost::asio::ip::tcp::resolver::results_type::const_iterator it);
   void handleConnect(const boost::system::error_code& ec,
                      boost::asio::ip::tcp::resolver::results_type::const_iterator next);
   void handleUnexpectedError(const std::string& message, const ErrorLocation& location);
   void reportError(const Error& error);

   template <typename Step>
   void runGuarded(const Step& step, const ErrorLocation& location);

   boost::asio::ip::tcp::socket* pSocket_;
   boost::asio::ip::tcp::resolver resolver_;
   ConnectedHandler connectedHandler_;
   ErrorHandler errorHandler_;
   boost::asio::ip::tcp::resolver::results_type results_;
   bool cancelled_;
};

} // namespace http
} // namespace core
} // namespace quarvel

#endif // CORE_HTTP_TCP_IP_ASYNC_CONNECTOR_HPP
