/*
 * WebsocketClient.hpp
 *
 * The websocket transport of pod exec and pod attach: one client object carries one websocket
 * connection on the shared event loop, in a plain (WebsocketClient<false>) or a TLS
 * (WebsocketClient<true>) configuration, and reports everything through four function objects.
 *
 *    boost::shared_ptr<IWebsocketClient> client =
 *       boost::make_shared<WebsocketClient<true> >(ioContext, url, headers);
 *    client->execute(onOpen, onMessage, onClose, onError);
 *
 * write() and close() are meant to be called from inside the message handler; both do nothing
 * before the first message has arrived.
 */

#ifndef VORLENT_IMPLS_KUBERNETES_WEBSOCKET_CLIENT_HPP
#define VORLENT_IMPLS_KUBERNETES_WEBSOCKET_CLIENT_HPP

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

// before websocketpp, whose handlers it concerns
#include <vorlent/impls/kubernetes/WebsocketStrand.hpp>

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <core/Error.hpp>
#include <core/http/Header.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

// Called once, when the connection has opened.
typedef boost::function<void()> WebsocketOpenHandler;
// Called for each received message with its whole payload (text and binary alike).
typedef boost::function<void(const std::string&)> WebsocketMessageHandler;
// Called once, when an opened connection has closed with the server's closing handshake.
typedef boost::function<void()> WebsocketCloseHandler;
// Called for each failure; an opened connection that ends without the server's closing
// handshake (cut) ends with a failure instead of a close.
typedef boost::function<void(const core::Error&)> WebsocketErrorHandler;

// Objects are always made with make_shared of the concrete class and held through shared
// pointers, which destroy the concrete type; hence no virtual destructor.
class IWebsocketClient
{
public:
   // Starts the closing handshake (code 1000, empty reason); no effect before the first message.
   virtual void close() = 0;

   // Starts the one exchange of this object; outcomes arrive through the handlers.
   virtual void execute(const WebsocketOpenHandler& onOpen,
                        const WebsocketMessageHandler& onMessage,
                        const WebsocketCloseHandler& onClose,
                        const WebsocketErrorHandler& onError) = 0;

   // Sends data as one binary message; Success without sending before the first message.
   virtual core::Error write(const std::string& data) = 0;

   // Bounds the exchange: one that has not ended this long after execute is cut off, and the
   // error handler gets system error 110 (ETIMEDOUT). Set before execute; not a date time (the
   // default) leaves it unbounded.
   virtual void setTimeout(const boost::posix_time::time_duration& timeout) = 0;

protected:
   ~IWebsocketClient() = default;
};

namespace detail {

// websocketpp's own error log, written into the debug log. Its default writes to standard error
// on the pool thread that met the error, and a standard error that nobody reads (a terminal, a
// full pipe) would hold that thread; what it tells reaches the caller's error handler as well.
class WebsocketErrorLog
{
public:
   explicit WebsocketErrorLog(websocketpp::log::channel_type_hint::value) {}
   WebsocketErrorLog(websocketpp::log::level channels, websocketpp::log::channel_type_hint::value) :
      channels_(channels)
   {
   }

   // Set while the endpoint is made, before any connection writes.
   void set_channels(websocketpp::log::level channels) { channels_ |= channels; }
   void clear_channels(websocketpp::log::level channels) { channels_ &= ~channels; }

   void write(websocketpp::log::level channel, const std::string& message);
   void write(websocketpp::log::level channel, const char* message) { write(channel, std::string(message)); }

   bool static_test(websocketpp::log::level channel) const { return (channel & kChannels) != 0; }
   bool dynamic_test(websocketpp::log::level channel) { return (channel & channels_) != 0; }

private:
   static const websocketpp::log::level kChannels =
      websocketpp::log::elevel::all ^ websocketpp::log::elevel::devel;
   websocketpp::log::level channels_ = kChannels;
};

// A websocketpp configuration with the error log above.
template <typename Base>
struct ErrorLoggedConfig : public Base
{
   typedef ErrorLoggedConfig type;
   typedef WebsocketErrorLog elog_type;

   struct transport_config : public Base::transport_config
   {
      typedef WebsocketErrorLog elog_type;
   };
   typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};

template <bool ssl>
struct WebsocketConfig
{
   typedef ErrorLoggedConfig<websocketpp::config::asio_client> type;
};

template <>
struct WebsocketConfig<true>
{
   typedef ErrorLoggedConfig<websocketpp::config::asio_tls_client> type;
};

}  // namespace detail

template <bool ssl>
class WebsocketClient : public IWebsocketClient,
                        public boost::enable_shared_from_this<WebsocketClient<ssl> >
{
public:
   typedef websocketpp::client<typename detail::WebsocketConfig<ssl>::type> Endpoint;
   typedef typename Endpoint::message_ptr MessagePtr;

   // Only stores its arguments. The subprotocols are offered in the opening handshake in their
   // order.
   WebsocketClient(boost::asio::io_context& ioContext,
                   const std::string& url,
                   const std::vector<core::http::Header>& headers,
                   const std::vector<std::string>& subprotocols = std::vector<std::string>());

   void close() override;
   void execute(const WebsocketOpenHandler& onOpen,
                const WebsocketMessageHandler& onMessage,
                const WebsocketCloseHandler& onClose,
                const WebsocketErrorHandler& onError) override;
   core::Error write(const std::string& data) override;
   void setTimeout(const boost::posix_time::time_duration& timeout) override;

   // The request headers, with the Host header once execute has added it.
   const std::vector<core::http::Header>& headers() const { return headers_; }

   // True while any of the four handlers given to execute is still held.
   bool holdsHandlers() const;

private:
   void onOpen(websocketpp::connection_hdl handle);
   void onMessage(websocketpp::connection_hdl handle, MessagePtr message);
   void onClose(websocketpp::connection_hdl handle);
   void onFail(websocketpp::connection_hdl handle);

   // Empties the four handlers, so that what the callers' handlers captured is not kept alive
   // after the exchange. The connection's own handlers keep this object until the connection
   // is gone.
   void cleanup();

   // The TLS configuration sets the endpoint's TLS init handler; the plain one does nothing.
   void initTls(const std::string& hostName);

   // The error code of the connection behind the handle.
   websocketpp::lib::error_code connectionError(websocketpp::connection_hdl handle);
   // Whether an opened connection ended without the server's closing handshake.
   bool cutShort(websocketpp::connection_hdl handle);
   // The error that the bound reports.
   core::Error timeoutError() const;
   // Called on the connection's strand when the bound has passed.
   void onDeadline(websocketpp::connection_hdl handle, const websocketpp::lib::error_code& ec);

   boost::asio::io_context& ioContext_;
   std::string url_;
   std::vector<core::http::Header> headers_;
   boost::shared_ptr<Endpoint> endpoint_;
   boost::shared_ptr<websocketpp::connection_hdl> connectionHandle_;
   std::atomic<bool> opened_;
   std::vector<std::string> subprotocols_;
   boost::posix_time::time_duration timeout_;
   // The timer of the bound, on the connection's strand; set and read only there (and by
   // execute before the connection starts).
   typename Endpoint::connection_type::timer_ptr deadline_;
   // Set when the bound has cut the exchange off.
   bool timedOut_ = false;
   WebsocketOpenHandler onOpen_;
   WebsocketMessageHandler onMessage_;
   WebsocketCloseHandler onClose_;
   WebsocketErrorHandler onError_;
};

template <>
void WebsocketClient<true>::initTls(const std::string& hostName);
template <>
void WebsocketClient<false>::initTls(const std::string& hostName);

extern template class WebsocketClient<true>;
extern template class WebsocketClient<false>;

}  // namespace kubernetes
}  // namespace impls
}  // namespace vorlent
}  // namespace quarvel

#endif  // VORLENT_IMPLS_KUBERNETES_WEBSOCKET_CLIENT_HPP
