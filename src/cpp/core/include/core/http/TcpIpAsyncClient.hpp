// The HTTP client over a plain TCP connection.
#ifndef CORE_HTTP_TCP_IP_ASYNC_CLIENT_HPP
#define CORE_HTTP_TCP_IP_ASYNC_CLIENT_HPP

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <core/http/AsyncClient.hpp>
#include <core/http/TcpIpAsyncConnector.hpp>

namespace quarvel {
namespace core {
namespace http {

class TcpIpAsyncClient : public AsyncClient<boost::asio::ip::tcp::socket>
{
public:
   // Make through boost::make_shared; the port is a number or a service name.
   TcpIpAsyncClient(boost::asio::io_context& ioContext,
                    const std::string& address,
                    const std::string& port);

   // This client as its own type; the client must be owned by a shared pointer.
   boost::shared_ptr<TcpIpAsyncClient> sharedFromThis();

protected:
   virtual boost::asio::ip::tcp::socket& socket();
   virtual void connectAndWriteRequest();
   virtual void abortConnecting();

private:
   boost::asio::ip::tcp::socket socket_;
   std::string address_;
   std::string port_;
   boost::weak_ptr<TcpIpAsyncConnector> connector_;
};

} // namespace http
} // namespace core
} // namespace quarvel

#endif // CORE_HTTP_TCP_IP_ASYNC_CLIENT_HPP
