// The HTTP client over TLS on a TCP connection. With verification on, the server's certificate
// chain must lead to one of the system's trusted authorities (the default certificate paths, so
// SSL_CERT_FILE and SSL_CERT_DIR apply) and the certificate must name the configured host (a DNS
// name, or an IP address for a numeric host).
#ifndef CORE_HTTP_TCP_IP_ASYNC_CLIENT_SSL_HPP
#define CORE_HTTP_TCP_IP_ASYNC_CLIENT_SSL_HPP

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/scoped_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include <core/http/AsyncClient.hpp>
#include <core/http/TcpIpAsyncConnector.hpp>

namespace quarvel {
namespace core {
namespace http {

class TcpIpAsyncClientSsl
   : public AsyncClient<boost::asio::ssl::stream<boost::asio::ip::tcp::socket> >
{
public:
   typedef boost::asio::ssl::stream<boost::asio::ip::tcp::socket> SslStream;

   // Make through boost::make_shared. Never throws for the trusted authorities: when the
   // system's default ones cannot be loaded, the handshake fails to verify the server and
   // reports that.
   TcpIpAsyncClientSsl(boost::asio::io_context& ioContext,
                       const std::string& address,
                       const std::string& port,
                       bool verify);

   // This client as its own type; the client must be owned by a shared pointer.
   boost::shared_ptr<TcpIpAsyncClientSsl> sharedFromThis();

protected:
   virtual SslStream& socket();
   virtual void connectAndWriteRequest();
   virtual void abortConnecting();

   // The end of a TLS stream without the closing handshake, which ends a body normally.
   virtual bool isShutdownError(const boost::system::error_code& ec);

   void performHandshake();
   void handleHandshake(const boost::system::error_code& ec);

private:
   boost::asio::ssl::context sslContext_;
   boost::scoped_ptr<SslStream> sslStream_;
   std::string address_;
   std::string port_;
   bool verify_;
   boost::weak_ptr<TcpIpAsyncConnector> connector_;
};

} // namespace http
} // namespace core
} // namespace quarvel

#endif // CORE_HTTP_TCP_IP_ASYNC_CLIENT_SSL_HPP
