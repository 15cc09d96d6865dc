/*
 * WebsocketClient.cpp
 *
 * The websocket client over websocketpp's Asio transport on an external event loop.
 */

#include <vorlent/impls/kubernetes/WebsocketClient.hpp>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <system_error>

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/make_shared.hpp>

#include <core/Log.hpp>
#include <core/http/URL.hpp>
#include <vorlent/impls/Util.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

namespace detail {

void WebsocketErrorLog::write(websocketpp::log::level channel, const std::string& message)
{
   if (!dynamic_test(channel))
      return;
   util::debugLog([&]() {
      return std::string("websocketpp [") + websocketpp::log::elevel::channel_name(channel) + "] " + message;
   });
}

}  // namespace detail

namespace {

typedef std::shared_ptr<boost::asio::ssl::context> TlsContextPtr;

// A TLS client context (the highest version both sides have, at least TLS 1.2) that trusts the system's default authorities and accepts only a peer
// whose certificate names the host (RFC 2818 rules, as the HTTPS client applies them).
TlsContextPtr tlsInit(const std::string& hostName, websocketpp::connection_hdl)
{
   // A context that cannot be prepared fails the connection (no context, no connection).
   try
   {
      TlsContextPtr context =
         std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
      if (::SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1)
         return TlsContextPtr();
      boost::system::error_code ec;
      context->set_default_verify_paths(ec);
      if (!ec)
         context->set_verify_mode(boost::asio::ssl::verify_peer, ec);
      if (!ec)
         context->set_verify_callback(boost::asio::ssl::host_name_verification(hostName), ec);
      if (ec)
         return TlsContextPtr();
      return context;
   }
   catch (const std::exception&)
   {
      return TlsContextPtr();
   }
}

// The host of "host[:port]" or "[v6 address][:port]", without the brackets.
std::string hostWithoutPort(const std::string& hostname)
{
   std::string host;
   if (!core::http::URL::splitHostAndPort(hostname, &host, nullptr))
      return hostname;
   return host;
}

}  // namespace

template <bool ssl>
WebsocketClient<ssl>::WebsocketClient(boost::asio::io_context& ioContext,
                                      const std::string& url,
                                      const std::vector<core::http::Header>& headers,
                                      const std::vector<std::string>& subprotocols)
   : ioContext_(ioContext),
     url_(url),
     headers_(headers),
     opened_(false),
     subprotocols_(subprotocols),
     timeout_(boost::posix_time::not_a_date_time)
{
}

template <bool ssl>
void WebsocketClient<ssl>::setTimeout(const boost::posix_time::time_duration& timeout)
{
   timeout_ = timeout;
}

template <bool ssl>
void WebsocketClient<ssl>::execute(const WebsocketOpenHandler& onOpen,
                                   const WebsocketMessageHandler& onMessage,
                                   const WebsocketCloseHandler& onClose,
                                   const WebsocketErrorHandler& onError)
{
   core::http::URL url(url_);
   if (url.protocol().empty() || url.hostname().empty())
   {
      if (onError)
         onError(core::systemError(22, "URL is invalid", ERROR_LOCATION));
      return;
   }

   if (!core::http::containsHeader(headers_, "Host"))
      headers_.push_back(core::http::Header("Host", url.hostname()));

   try
   {
      endpoint_ = boost::make_shared<Endpoint>();
      websocketpp::lib::error_code ec;
      endpoint_->init_asio(&ioContext_, ec);
      if (ec)
      {
         if (onError)
            onError(core::systemError(ec.value(), ERROR_LOCATION));
         return;
      }

      // The access log would go to standard output, which carries the framework protocol. The
      // error log goes to the debug log; its development channel, the only one that could show
      // protocol detail, stays off.
      endpoint_->clear_access_channels(websocketpp::log::alevel::all);
      endpoint_->clear_error_channels(websocketpp::log::elevel::devel);

      initTls(hostWithoutPort(url.hostname()));

      typename Endpoint::connection_ptr connection = endpoint_->get_connection(url_, ec);
      if (ec || !connection)
      {
         if (onError)
            onError(core::systemError(ec ? ec.value() : 17, ERROR_LOCATION));
         return;
      }

      // The connection's handlers keep this object alive until the connection is gone; the
      // endpoint itself holds none, so nothing here outlives the exchange.
      boost::shared_ptr<WebsocketClient> self = this->shared_from_this();
      connection->set_message_handler(
         [self](websocketpp::connection_hdl handle, MessagePtr message) {
            self->onMessage(handle, message);
         });
      connection->set_open_handler(
         [self](websocketpp::connection_hdl handle) { self->onOpen(handle); });
      connection->set_close_handler(
         [self](websocketpp::connection_hdl handle) { self->onClose(handle); });
      connection->set_fail_handler(
         [self](websocketpp::connection_hdl handle) { self->onFail(handle); });

      for (const core::http::Header& header : headers_)
         connection->append_header(header.name, header.value);
      for (const std::string& subprotocol : subprotocols_)
         connection->add_subprotocol(subprotocol);

      // The bound runs on the connection's strand, where all of the connection's handlers run:
      // cutting the connection off there races none of them.
      if (!timeout_.is_special())
      {
         websocketpp::connection_hdl handle = connection->get_handle();
         deadline_ = connection->set_timer(
            std::max<long>(1, static_cast<long>(timeout_.total_milliseconds())),
            [self, handle](const websocketpp::lib::error_code& ec) { self->onDeadline(handle, ec); });
      }

      onOpen_ = onOpen;
      onMessage_ = onMessage;
      onClose_ = onClose;
      onError_ = onError;

      endpoint_->connect(connection);
   }
   catch (const std::exception& e)
   {
      cleanup();
      if (onError)
         onError(core::systemError(
            131, std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION));
   }
}

template <bool ssl>
core::Error WebsocketClient<ssl>::write(const std::string& data)
{
   if (!endpoint_ || !connectionHandle_)
      return core::Success();

   websocketpp::lib::error_code ec;
   endpoint_->send(*connectionHandle_, data, websocketpp::frame::opcode::binary, ec);
   if (ec)
      return core::systemError(ec.value(), ERROR_LOCATION);
   return core::Success();
}

template <bool ssl>
void WebsocketClient<ssl>::close()
{
   if (!connectionHandle_ || !endpoint_)
      return;

   // Fails when the peer has closed already or the closing handshake has begun; either way
   // there is nothing left to do.
   websocketpp::lib::error_code ec;
   try
   {
      endpoint_->close(*connectionHandle_, websocketpp::close::status::normal, "", ec);
   }
   catch (...)
   {
   }
}

template <bool ssl>
bool WebsocketClient<ssl>::holdsHandlers() const
{
   return !onOpen_.empty() || !onMessage_.empty() || !onClose_.empty() || !onError_.empty();
}

template <bool ssl>
void WebsocketClient<ssl>::onOpen(websocketpp::connection_hdl)
{
   opened_ = true;
   WebsocketOpenHandler handler = onOpen_;
   if (handler)
      handler();
}

template <bool ssl>
void WebsocketClient<ssl>::onMessage(websocketpp::connection_hdl handle, MessagePtr message)
{
   if (!connectionHandle_)
      connectionHandle_ = boost::make_shared<websocketpp::connection_hdl>(handle);

   WebsocketMessageHandler handler = onMessage_;
   if (handler)
      handler(message->get_payload());
}

template <bool ssl>
void WebsocketClient<ssl>::onDeadline(websocketpp::connection_hdl handle,
                                      const websocketpp::lib::error_code& ec)
{
   // Cancelled when the exchange has ended in time.
   if (ec || !endpoint_)
      return;
   websocketpp::lib::error_code ignored;
   typename Endpoint::connection_ptr connection = endpoint_->get_con_from_hdl(handle, ignored);
   if (!connection)
      return;
   timedOut_ = true;
   // No closing handshake, nor a TLS one: a server that says nothing would answer neither. The
   // socket is shut down first, so that every read and write on it ends at once.
   boost::system::error_code notConnected;
   connection->get_raw_socket().shutdown(boost::asio::socket_base::shutdown_both, notConnected);
   connection->terminate(websocketpp::lib::error_code(ETIMEDOUT, std::system_category()));
}

template <bool ssl>
core::Error WebsocketClient<ssl>::timeoutError() const
{
   return core::systemError(110,
                            "The websocket exchange did not end within " +
                               std::to_string(timeout_.total_milliseconds()) + " ms",
                            ERROR_LOCATION);
}

template <bool ssl>
void WebsocketClient<ssl>::onClose(websocketpp::connection_hdl handle)
{
   if (timedOut_)
   {
      WebsocketErrorHandler handler = onError_;
      if (handler)
         handler(timeoutError());
   }
   else if (opened_ && cutShort(handle))
   {
      // The connection ended without the server's closing handshake (a dropped connection, a
      // proxy or API server going away): what the server had still to send is unknown, so this
      // is no orderly end.
      websocketpp::lib::error_code ec = connectionError(handle);
      WebsocketErrorHandler handler = onError_;
      if (handler)
         handler(core::systemError(
            ec ? ec.value() : 104,
            "Websocket connection cut before the server closed it" + (ec ? ": " + ec.message() : std::string()),
            ERROR_LOCATION));
   }
   else if (opened_)
   {
      WebsocketCloseHandler handler = onClose_;
      if (handler)
         handler();
   }
   else
   {
      websocketpp::lib::error_code ec = connectionError(handle);
      WebsocketErrorHandler handler = onError_;
      if (handler)
         handler(core::systemError(
            ec.value(),
            "Connection closed before it was successfully opened: " + ec.message(),
            ERROR_LOCATION));
   }
   cleanup();
}

template <bool ssl>
void WebsocketClient<ssl>::onFail(websocketpp::connection_hdl handle)
{
   websocketpp::lib::error_code ec = connectionError(handle);
   WebsocketErrorHandler handler = onError_;
   if (handler)
      handler(timedOut_ ? timeoutError()
                        : core::systemError(ec.value(),
                                            "Failed to establish websocket connection: " + ec.message(),
                                            ERROR_LOCATION));
   cleanup();
}

template <bool ssl>
void WebsocketClient<ssl>::cleanup()
{
   // The timer holds the connection until it fires.
   if (deadline_)
   {
      deadline_->cancel();
      deadline_.reset();
   }
   onOpen_.clear();
   onMessage_.clear();
   onError_.clear();
   onClose_.clear();
}

template <bool ssl>
bool WebsocketClient<ssl>::cutShort(websocketpp::connection_hdl handle)
{
   if (!endpoint_)
      return false;
   websocketpp::lib::error_code ec;
   typename Endpoint::connection_ptr connection = endpoint_->get_con_from_hdl(handle, ec);
   // No closing frame came from the server (its code stays "abnormal").
   return connection && connection->get_remote_close_code() == websocketpp::close::status::abnormal_close;
}

template <bool ssl>
websocketpp::lib::error_code WebsocketClient<ssl>::connectionError(
   websocketpp::connection_hdl handle)
{
   websocketpp::lib::error_code ec;
   if (!endpoint_)
      return ec;
   typename Endpoint::connection_ptr connection = endpoint_->get_con_from_hdl(handle, ec);
   if (!connection)
      return ec;
   return connection->get_ec();
}

template <>
void WebsocketClient<true>::initTls(const std::string& hostName)
{
   endpoint_->set_tls_init_handler(
      [hostName](websocketpp::connection_hdl handle) { return tlsInit(hostName, handle); });
}

template <>
void WebsocketClient<false>::initTls(const std::string&)
{
}

template class WebsocketClient<true>;
template class WebsocketClient<false>;

}  // namespace kubernetes
}  // namespace impls
}  // namespace vorlent
}  // namespace quarvel
