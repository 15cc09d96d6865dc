/*
 * Resolves a host and port asynchronously and connects the socket passed in by pointer, trying the
 * resolved endpoints one after another, then reports the outcome through one of two stored
 * handlers. connect stores the handlers and starts resolution. handleResolve then starts connectTo
 * at the first endpoint, and each failed attempt closes the socket and moves on until one attempt
 * succeeds or the list runs out. Every callback holds a boost::shared_ptr to the connector, so the
 * object must already be owned by one when connect is called. Each callback runs through
 * runGuarded, and cancel sets a flag that every later step checks.
 */
#include <core/http/TcpIpAsyncConnector.hpp>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/shared_ptr.hpp>

namespace quarvel {
namespace core {
namespace http {

using boost::asio::ip::tcp;

// The socket is reached through this pointer in every later step, so it must stay valid until the
// last callback has run.
TcpIpAsyncConnector::TcpIpAsyncConnector(boost::asio::io_context& ioContext, tcp::socket* pSocket)
   : pSocket_(pSocket), resolver_(ioContext), cancelled_(false)
{
}

// Same as the io_context form, with the resolver bound to an executor instead.
TcpIpAsyncConnector::TcpIpAsyncConnector(const boost::asio::any_io_executor& executor,
                                         tcp::socket* pSocket)
   : pSocket_(pSocket), resolver_(executor), cancelled_(false)
{
}

void TcpIpAsyncConnector::connect(const std::string& address,
                                  const std::string& port,
                                  const ConnectedHandler& connectedHandler,
                                  const ErrorHandler& errorHandler)
{
   // Stored before any asynchronous work starts, because every later step reports through these
   // members; a second connect replaces them.
   connectedHandler_ = connectedHandler;
   errorHandler_ = errorHandler;

   // a socket left open by a failed earlier attempt cannot connect again
   if (pSocket_->is_open())
   {
      boost::system::error_code ignored;
      pSocket_->close(ignored);
   }

   // Names resolve to the address families that this machine has configured. An address is
   // taken as it is: a host whose only IPv6 address is its loopback still reaches "::1".
   boost::system::error_code notAnAddress;
   // Only the error is kept: it tells whether the text is a literal address.
   boost::asio::ip::make_address(address, notAnAddress);
   const tcp::resolver::flags flags =
      notAnAddress ? tcp::resolver::address_configured : tcp::resolver::numeric_host;

   // Keeps the connector alive while the resolve is pending; shared_from_this throws when no
   // shared_ptr owns this object.
   boost::shared_ptr<TcpIpAsyncConnector> self = shared_from_this();
   resolver_.async_resolve(
      address, port, flags,
      [self](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
         // ec and results are captured by reference, which holds because runGuarded calls the step
         // before this lambda returns.
         self->runGuarded([&]() { self->handleResolve(ec, results); }, ERROR_LOCATION);
      });
}

// Only the resolver is cancelled. A socket connect already under way finishes on its own, and the
// flag makes its handler report operation_aborted even if the connect succeeded.
void TcpIpAsyncConnector::cancel()
{
   cancelled_ = true;
   resolver_.cancel();
}

void TcpIpAsyncConnector::handleResolve(const boost::system::error_code& ec,
                                        const tcp::resolver::results_type& results)
{
   // Checked before ec, so after a cancel the caller gets operation_aborted even when resolution
   // had succeeded.
   if (cancelled_)
   {
      reportError(Error(boost::asio::error::operation_aborted, ERROR_LOCATION));
      return;
   }
   if (ec)
   {
      reportError(Error(ec, ERROR_LOCATION));
      return;
   }
   // An empty list with no error is still reported, as host_not_found, so the caller always gets
   // one outcome.
   if (results.empty())
   {
      reportError(Error(boost::asio::error::host_not_found, ERROR_LOCATION));
      return;
   }

   // handleConnect compares the iterator it is given with results_.end(), so iteration must run
   // over this stored list.
   results_ = results;
   connectTo(results_.begin());
}

void TcpIpAsyncConnector::connectTo(tcp::resolver::results_type::const_iterator it)
{
   tcp::endpoint endpoint = it->endpoint();
   // Advanced before the attempt starts, so the handler receives the endpoint to try next: with
   // two entries, the first attempt carries the second entry and the second attempt carries end().
   ++it;

   boost::shared_ptr<TcpIpAsyncConnector> self = shared_from_this();
   pSocket_->async_connect(endpoint, [self, it](const boost::system::error_code& ec) {
      self->runGuarded([&]() { self->handleConnect(ec, it); }, ERROR_LOCATION);
   });
}

void TcpIpAsyncConnector::handleConnect(const boost::system::error_code& ec,
                                        tcp::resolver::results_type::const_iterator next)
{
   if (cancelled_)
   {
      reportError(Error(boost::asio::error::operation_aborted, ERROR_LOCATION));
      return;
   }

   // Success calls only the connected handler; the error handler does not run.
   if (!ec)
   {
      if (connectedHandler_)
         connectedHandler_();
   }
   else if (next != results_.end())
   {
      // throws the networking library's error "close" when the socket cannot be closed
      pSocket_->close();
      connectTo(next);
   }
   else
   {
      // Only the error of the last endpoint tried reaches the caller; the errors of earlier
      // attempts are dropped.
      reportError(Error(ec, ERROR_LOCATION));
   }
}

// Either handler may be empty, and then the outcome is dropped without a report.
void TcpIpAsyncConnector::reportError(const Error& error)
{
   if (errorHandler_)
      errorHandler_(error);
}

void TcpIpAsyncConnector::handleUnexpectedError(const std::string& message,
                                                const ErrorLocation& location)
{
   // Turns the message of an exception that escaped a step into an Error and reports it like any
   // other failure.
   reportError(systemError(131, message, location));
}

// Exceptions from a step, including the throwing close in handleConnect, become error reports
// instead of escaping the asio handler.
template <typename Step>
void TcpIpAsyncConnector::runGuarded(const Step& step, const ErrorLocation& location)
{
   try
   {
      step();
   }
   catch (const std::exception& e)
   {
      handleUnexpectedError(std::string("Unexpected exception: ") + e.what(), location);
   }
   catch (...)
   {
      handleUnexpectedError("Unknown exception", location);
   }
}

} // namespace http
} // namespace core
} // namespace quarvel
