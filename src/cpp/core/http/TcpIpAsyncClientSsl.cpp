/*
 * A TLS client for the shared asynchronous client. The constructor configures the TLS context,
 * with TLS 1.2 as the lowest version and peer verification as requested, and then creates the
 * stream from it. connectAndWriteRequest opens the TCP layer under the stream; performHandshake
 * then adds host-name checking and the server name before the handshake, and handleHandshake moves
 * on to writeRequest. isShutdownError recognises the ways a peer can end the TLS stream without a
 * clean close.
 */
#include <core/http/TcpIpAsyncClientSsl.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/make_shared.hpp>

namespace quarvel {
namespace core {
namespace http {

TcpIpAsyncClientSsl::TcpIpAsyncClientSsl(boost::asio::io_context& ioContext,
                                         const std::string& address,
                                         const std::string& port,
                                         bool verify)
   : AsyncClient<SslStream>(ioContext),
     sslContext_(boost::asio::ssl::context::tls_client),
     address_(address),
     port_(port),
     verify_(verify)
{
   // The highest version both sides have, never below TLS 1.2.
   ::SSL_CTX_set_min_proto_version(sslContext_.native_handle(), TLS1_2_VERSION);
   if (verify_)
   {
      ::ERR_clear_error();
      // Without the default paths no server verifies, and the handshake reports that.
      boost::system::error_code ec;
      // Errors from loading the default certificate paths are ignored here; with no roots loaded,
      // a later verified handshake fails instead.
      sslContext_.set_default_verify_paths(ec);
      sslContext_.set_verify_mode(boost::asio::ssl::verify_peer);
   }
   else
   {
      sslContext_.set_verify_mode(boost::asio::ssl::verify_none);
   }
   // Created last because OpenSSL copies context settings into a stream at creation, so changes
   // made after this would not reach it.
   sslStream_.reset(new SslStream(strand(), sslContext_));
}

TcpIpAsyncClientSsl::SslStream& TcpIpAsyncClientSsl::socket()
{
   return *sslStream_;
}

boost::shared_ptr<TcpIpAsyncClientSsl> TcpIpAsyncClientSsl::sharedFromThis()
{
   return boost::static_pointer_cast<TcpIpAsyncClientSsl>(shared_from_this());
}

void TcpIpAsyncClientSsl::connectAndWriteRequest()
{
   boost::shared_ptr<TcpIpAsyncConnector> connector = boost::make_shared<TcpIpAsyncConnector>(
      boost::asio::any_io_executor(strand()), &sslStream_->next_layer());
   connector_ = connector;

   boost::shared_ptr<TcpIpAsyncClientSsl> self = sharedFromThis();
   connector->connect(
      address_, port_,
      [self]() { self->performHandshake(); },
      [self](const Error& error) {
         self->runGuarded([&]() { self->handleConnectionError(error); }, ERROR_LOCATION);
      });
}

void TcpIpAsyncClientSsl::abortConnecting()
{
   boost::shared_ptr<TcpIpAsyncConnector> connector = connector_.lock();
   if (connector)
      connector->cancel();
}

void TcpIpAsyncClientSsl::performHandshake()
{
   // The client may have been closed while connecting, so no handshake is started then.
   if (isClosed())
      return;

   if (verify_)
      sslStream_->set_verify_callback(boost::asio::ssl::host_name_verification(address_));

   // Name the server for endpoints that route TLS by name (load balancers, API gateways); an
   // address is never sent as a name.
   boost::system::error_code addressError;
   boost::asio::ip::make_address(address_, addressError);
   // make_address succeeds only for an IP literal, so the name is sent only when address_ is a
   // non-empty host name.
   if (addressError && !address_.empty())
      ::SSL_set_tlsext_host_name(sslStream_->native_handle(), address_.c_str());

   boost::shared_ptr<TcpIpAsyncClientSsl> self = sharedFromThis();
   sslStream_->async_handshake(boost::asio::ssl::stream_base::client,
                               [self](const boost::system::error_code& ec) {
                                  // The captured pointer keeps the client alive until the
                                  // handshake completes, and runGuarded wraps the handler.
                                  self->runGuarded([&]() { self->handleHandshake(ec); },
                                                   ERROR_LOCATION);
                               });
}

void TcpIpAsyncClientSsl::handleHandshake(const boost::system::error_code& ec)
{
   if (isClosed())
      return;
   if (ec)
      handleError(Error(ec, ERROR_LOCATION));
   else
      writeRequest();
}

bool TcpIpAsyncClientSsl::isShutdownError(const boost::system::error_code& ec)
{
   // Asio's own truncation code, raised when the peer closes without a TLS close notification.
   if (ec == boost::asio::ssl::error::stream_truncated)
      return true;
   if (ec.category() == boost::asio::error::get_ssl_category())
   {
      // the packed short-read code of older OpenSSL releases, and OpenSSL 3's unexpected end
      // of file
      unsigned long code = static_cast<unsigned long>(ec.value());
      if (code == 0x140000DBUL)
         return true;
      if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
         return true;
   }
   return false;
}

} // namespace http
} // namespace core
} // namespace quarvel
