// The asynchronous HTTP client: one object carries out one HTTP/1.1 exchange over a stream on a
// caller's event loop and reports the outcome through handlers.
//
// Use: make a concrete client (TcpIpAsyncClient, TcpIpAsyncClientSsl) through a shared pointer,
// fill request(), call execute() with a response handler, an error handler and optionally a chunk
// handler; close() ends the exchange early from any thread. The pending exchange keeps the client
// alive, so the caller may drop its pointer at once.
//
// Every request asks the server to close the connection (unless it asks for an upgrade) and the
// body is read until the server does. A chunked body is decoded; with a chunk handler each chunk
// goes to it as soon as it is complete and an empty chunk marks the end of the stream. A chunked
// body whose connection ends before its last chunk (also a TLS session closed without its close
// notification) was cut short: the chunks decoded so far are handed on, then the error handler
// gets system error 103 (ECONNABORTED).
//
// Time limits: connecting (resolution, connection and TLS handshake) is bounded by the connect
// time-out, 30 seconds unless set; an exchange executed without a chunk handler is bounded as a
// whole by the request time-out, 5 minutes unless set. A stream (an exchange with a chunk handler)
// has no time limit. An expired bound ends the exchange with system error 110 (ETIMEDOUT).
#ifndef CORE_HTTP_ASYNC_CLIENT_HPP
#define CORE_HTTP_ASYNC_CLIENT_HPP

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>

#include <core/AsioContinuation.hpp>
#include <core/DateTime.hpp>
#include <core/Error.hpp>
#include <core/Log.hpp>
#include <core/http/ChunkParser.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/ResponseParser.hpp>
#include <core/http/SocketUtils.hpp>

namespace quarvel {
namespace core {
namespace http {

typedef boost::function<void(const boost::system::error_code&, std::size_t)> SocketOperationHandler;
typedef boost::function<void(const Response&)> ResponseHandler;
typedef boost::function<void(const Error&)> ErrorHandler;
typedef boost::function<void(const Response&, const std::string&)> ChunkHandler;

class Socket
{
public:
   virtual ~Socket() {}

   virtual void asyncReadSome(boost::asio::mutable_buffer buffer, SocketOperationHandler handler) = 0;
   virtual void asyncWrite(const std::vector<boost::asio::const_buffer>& buffers,
                           SocketOperationHandler handler) = 0;
   virtual void close() = 0;
};

// Connection retry: without a maxWait (not-a-date-time, the default) nothing is retried.
struct ConnectionRetryProfile
{
   ConnectionRetryProfile()
      : maxWait(boost::posix_time::not_a_date_time), retryInterval(boost::posix_time::not_a_date_time)
   {
   }

   ConnectionRetryProfile(const boost::posix_time::time_duration& maxWait,
                          const boost::posix_time::time_duration& retryInterval,
                          const boost::function<Error(const Request&, bool)>& recoveryFunction =
                             boost::function<Error(const Request&, bool)>())
      : maxWait(maxWait), retryInterval(retryInterval), recoveryFunction(recoveryFunction)
   {
   }

   bool empty() const { return maxWait.is_not_a_date_time(); }

   boost::posix_time::time_duration maxWait;
   boost::posix_time::time_duration retryInterval;
   // Called with the request and whether this is the first failure; an error stops retrying.
   boost::function<Error(const Request&, bool)> recoveryFunction;
};

class IAsyncClient : public Socket
{
public:
   virtual Request& request() = 0;
   virtual void setConnectionRetryProfile(const ConnectionRetryProfile& profile) = 0;
   virtual void execute(const ResponseHandler& responseHandler,
                        const ErrorHandler& errorHandler,
                        const ChunkHandler& chunkHandler = ChunkHandler()) = 0;
   virtual void disableHandlers() = 0;

   // Bounds on connecting and on a whole exchange without a chunk handler; not-a-date-time or a
   // duration of zero or less switches the bound off. Set before execute.
   virtual void setConnectTimeout(const boost::posix_time::time_duration& timeout) = 0;
   virtual void setRequestTimeout(const boost::posix_time::time_duration& timeout) = 0;

   // Asked before every read of body data. A gate that answers false holds the reading (and so
   // the server, once the socket's buffers are full) until it calls the resume function that it
   // was given, from any thread; the gate is then asked again. Set before execute.
   typedef boost::function<void()> ResumeReading;
   typedef boost::function<bool(const ResumeReading&)> ReadGate;
   virtual void setReadGate(const ReadGate& gate) = 0;

   // Called once with the response's status line and headers as soon as they have arrived,
   // before any of its body (a stream's server has then accepted it). Set before execute.
   virtual void setHeadersHandler(const ResponseHandler& handler) = 0;
};

// The default bounds of every new client.
inline boost::posix_time::time_duration defaultConnectTimeout()
{
   return boost::posix_time::seconds(30);
}

inline boost::posix_time::time_duration defaultRequestTimeout()
{
   return boost::posix_time::minutes(5);
}

namespace detail {

// Match condition for the end of the header block: CR LF CR LF, or a CR LF right at the start
// (a response without header lines).
class HeaderBlockEnd
{
public:
   HeaderBlockEnd() : checkedStart_(false) {}

   template <typename Iterator>
   std::pair<Iterator, bool> operator()(Iterator begin, Iterator end)
   {
      if (!checkedStart_)
      {
         if (begin == end)
            return std::make_pair(begin, false);
         if (*begin == '\r')
         {
            Iterator next = begin + 1;
            if (next == end)
               return std::make_pair(begin, false);
            if (*next == '\n')
               return std::make_pair(next + 1, true);
         }
         checkedStart_ = true;
      }

      static const char delimiter[] = "\r\n\r\n";
      Iterator found = std::search(begin, end, delimiter, delimiter + 4);
      if (found != end)
         return std::make_pair(found + 4, true);
      // resume where a delimiter cut by the end of the data may begin
      Iterator resume = end - begin > 3 ? end - 3 : begin;
      return std::make_pair(resume, false);
   }

private:
   bool checkedStart_;
};

} // namespace detail
} // namespace http
} // namespace core
} // namespace quarvel

namespace boost {
namespace asio {
template <>
struct is_match_condition<quarvel::core::http::detail::HeaderBlockEnd> : public boost::true_type
{
};
} // namespace asio
} // namespace boost

namespace quarvel {
namespace core {
namespace http {

template <typename SocketService>
class AsyncClient : public boost::enable_shared_from_this<AsyncClient<SocketService> >,
                    public IAsyncClient,
                    boost::noncopyable
{
public:
   typedef boost::asio::strand<boost::asio::io_context::executor_type> Strand;

   // The status line and the header block together may hold at most this many bytes; a peer that
   // sends more (a line or a block that never ends) ends the exchange with error 71 (EPROTO).
   static const std::size_t kMaxResponseHeadSize = 1024 * 1024;

   // The most that one read of body data takes from the socket.
   static constexpr std::size_t kBodyReadSize = 64 * 1024;

   explicit AsyncClient(boost::asio::io_context& ioContext)
      : ioContext_(ioContext),
        strand_(boost::asio::make_strand(ioContext)),
        connectionRetryTimer_(strand_),
        connectTimeout_(defaultConnectTimeout()),
        requestTimeout_(defaultRequestTimeout()),
        connectTimer_(strand_),
        requestTimer_(strand_),
        connectAttempt_(0),
        connecting_(false),
        responseBuffer_(kMaxResponseHeadSize),
        chunked_(false),
        finished_(false),
        closed_(false)
   {
   }

   virtual ~AsyncClient() {}

   // IAsyncClient

   virtual Request& request() { return request_; }

   virtual void setConnectionRetryProfile(const ConnectionRetryProfile& profile)
   {
      connectionRetryProfile_ = profile;
   }

   virtual void setConnectTimeout(const boost::posix_time::time_duration& timeout)
   {
      connectTimeout_ = timeout;
   }

   virtual void setRequestTimeout(const boost::posix_time::time_duration& timeout)
   {
      requestTimeout_ = timeout;
   }

   virtual void setReadGate(const ReadGate& gate) { readGate_ = gate; }

   virtual void setHeadersHandler(const ResponseHandler& handler) { headersHandler_ = handler; }

   virtual void execute(const ResponseHandler& responseHandler,
                        const ErrorHandler& errorHandler,
                        const ChunkHandler& chunkHandler = ChunkHandler())
   {
      responseHandler_ = responseHandler;
      errorHandler_ = errorHandler;
      chunkHandler_ = chunkHandler;

      // Posted, never run inside this call: a caller on a thread of the event loop may hold a
      // lock that its handlers take.
      boost::shared_ptr<AsyncClient> self = this->shared_from_this();
      boost::asio::post(strand_, [self]() {
         self->runGuarded([self]() { self->beginExchange(); }, ERROR_LOCATION);
      });
   }

   virtual void disableHandlers()
   {
      responseHandler_ = ResponseHandler();
      errorHandler_ = ErrorHandler();
      chunkHandler_ = ChunkHandler();
      headersHandler_ = ResponseHandler();
   }

   // Closes the connection once; errors that follow reach no handler. Safe from any thread and
   // from inside a handler: the socket itself is closed on the exchange's strand.
   virtual void close()
   {
      if (!markClosed())
         return;

      boost::shared_ptr<AsyncClient> self = this->shared_from_this();
      boost::asio::dispatch(strand_, [self]() { self->closeConnection(); });
   }

   virtual void asyncReadSome(boost::asio::mutable_buffer buffer, SocketOperationHandler handler)
   {
      socket().async_read_some(buffer, handler);
   }

   virtual void asyncWrite(const std::vector<boost::asio::const_buffer>& buffers,
                           SocketOperationHandler handler)
   {
      boost::asio::async_write(socket(), buffers, handler);
   }

protected:
   virtual SocketService& socket() = 0;

   // Opens the connection and then calls writeRequest(); reports a failed connection through
   // handleConnectionError and a failed handshake through handleError.
   virtual void connectAndWriteRequest() = 0;

   // Asked before every read of body data: true ends the exchange with what has been read.
   virtual bool stopReadingAndRespond() { return false; }

   // Asked when the exchange ends: false closes the connection before the outcome is reported.
   virtual bool keepConnectionAlive() { return false; }

   // Whether a read error is in fact the clean end of the data.
   virtual bool isShutdownError(const boost::system::error_code&) { return false; }

   // Stops a connection attempt in progress (a pending resolution); called on the strand when
   // the client is closed.
   virtual void abortConnecting() {}

   boost::asio::io_context& ioContext() { return ioContext_; }
   const Strand& strand() const { return strand_; }

   bool isClosed()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return closed_;
   }

   void writeRequest()
   {
      connecting_ = false;
      cancelTimer(&connectTimer_);
      if (isClosed())
         return;

      // The client's one header of its own: the connection ends with the response, unless the
      // request asks for an upgrade.
      Header overrideHeader = Header::connectionClose();
      if (boost::algorithm::iequals(request_.headerValue("Connection"), "Upgrade"))
         overrideHeader = Header();

      boost::shared_ptr<AsyncClient> self = this->shared_from_this();
      boost::asio::async_write(
         socket(), request_.toBuffers(overrideHeader),
         [self](const boost::system::error_code& ec, std::size_t) {
            self->runGuarded([self, ec]() { self->handleWrite(ec); }, ERROR_LOCATION);
         });
   }

   void handleConnectionError(const Error& connectionError)
   {
      connecting_ = false;
      cancelTimer(&connectTimer_);

      const boost::system::error_code& code = connectionError.code();
      bool retryable = code == boost::system::errc::no_such_file_or_directory ||
                       (code.category() == boost::system::system_category() && code.value() == 111);
      if (retryable && !connectionRetryProfile_.empty() && !isClosed())
      {
         bool firstAttempt = false;
         if (!connectionRetryStart_)
         {
            connectionRetryStart_ = std::chrono::steady_clock::now();
            firstAttempt = true;
         }

         if (connectionRetryProfile_.recoveryFunction)
         {
            Error error = connectionRetryProfile_.recoveryFunction(request_, firstAttempt);
            if (error)
            {
               handleError(error);
               return;
            }
         }

         // Told by the time since the first refusal, which an endless bound (the longest
         // duration) never overflows, as a deadline counted from now would.
         if (std::chrono::steady_clock::now() - *connectionRetryStart_ <
             date_time::toSteadyDuration(connectionRetryProfile_.maxWait))
         {
            boost::shared_ptr<AsyncClient> self = this->shared_from_this();
            connectionRetryTimer_.expires_after(
               date_time::toSteadyDuration(connectionRetryProfile_.retryInterval));
            connectionRetryTimer_.async_wait([self](const boost::system::error_code& ec) {
               self->runGuarded([self, ec]() { self->handleConnectionRetryTimer(ec); },
                                ERROR_LOCATION);
            });
            return;
         }
      }

      handleError(connectionError);
   }

   void handleError(const Error& error)
   {
      if (isClosed())
         return;

      finished_ = true;
      close();
      cancelTimers();

      ErrorHandler handler = errorHandler_;
      if (handler)
         handler(error);
   }

   void handleUnexpectedError(const std::string& message, const ErrorLocation& location)
   {
      handleError(systemError(131, message, location));
   }

   // Runs one step of the exchange; an exception out of it (or out of a handler it called) ends
   // the exchange with error 131.
   template <typename Step>
   void runGuarded(const Step& step, const ErrorLocation& location)
   {
      std::string message;
      try
      {
         step();
         return;
      }
      catch (const std::exception& e)
      {
         message = std::string("Unexpected exception: ") + e.what();
      }
      catch (...)
      {
         message = "Unknown exception";
      }

      try
      {
         handleUnexpectedError(message, location);
      }
      catch (...)
      {
         // the error handler itself threw: there is no one left to tell
         log::logErrorMessage("Exception thrown by an HTTP client error handler", ERROR_LOCATION);
      }
   }

private:
   // True when this call closed the client.
   bool markClosed()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_)
         return false;
      closed_ = true;
      return true;
   }

   void closeConnection()
   {
      cancelTimers();
      abortConnecting();
      Error error = closeSocket(socket().lowest_layer());
      if (error && !isConnectionTerminatedError(error))
         log::logError(error, ERROR_LOCATION);
   }

   void cancelTimer(boost::asio::steady_timer* pTimer)
   {
      pTimer->cancel();
   }

   void cancelTimers()
   {
      connectTimer_.cancel();
      requestTimer_.cancel();
      connectionRetryTimer_.cancel();
   }

   static bool isBounded(const boost::posix_time::time_duration& timeout)
   {
      return !timeout.is_special() && timeout.total_microseconds() > 0;
   }

   void armTimer(boost::asio::steady_timer* pTimer,
                 const boost::posix_time::time_duration& timeout,
                 const boost::function<void()>& onExpiry)
   {
      boost::shared_ptr<AsyncClient> self = this->shared_from_this();
      pTimer->expires_after(date_time::toSteadyDuration(timeout));
      pTimer->async_wait([self, onExpiry](const boost::system::error_code& ec) {
         if (ec)
            return;
         self->runGuarded([self, onExpiry]() { onExpiry(); }, ERROR_LOCATION);
      });
   }

   void beginExchange()
   {
      if (isClosed())
         return;

      // a header or target that holds a line break would split the request on the wire
      Error error = request_.checkLineBreaks();
      if (error)
      {
         handleError(error);
         return;
      }

      if (!chunkHandler_ && isBounded(requestTimeout_))
      {
         boost::shared_ptr<AsyncClient> self = this->shared_from_this();
         armTimer(&requestTimer_, requestTimeout_, [self]() { self->handleRequestTimeout(); });
      }

      startConnecting();
   }

   void startConnecting()
   {
      connecting_ = true;
      ++connectAttempt_;
      if (isBounded(connectTimeout_))
      {
         boost::shared_ptr<AsyncClient> self = this->shared_from_this();
         unsigned attempt = connectAttempt_;
         armTimer(&connectTimer_, connectTimeout_,
                  [self, attempt]() { self->handleConnectTimeout(attempt); });
      }
      connectAndWriteRequest();
   }

   void handleConnectTimeout(unsigned attempt)
   {
      if (finished_ || !connecting_ || attempt != connectAttempt_)
         return;
      handleError(systemError(110, "Timed out while connecting", ERROR_LOCATION));
   }

   void handleRequestTimeout()
   {
      if (finished_)
         return;
      handleError(systemError(110, "Timed out waiting for the response", ERROR_LOCATION));
   }

   void handleConnectionRetryTimer(const boost::system::error_code& ec)
   {
      if (ec)
         handleError(Error(ec, ERROR_LOCATION));
      else if (!isClosed())
         startConnecting();
   }

   void handleWrite(const boost::system::error_code& ec)
   {
      if (isClosed())
         return;
      if (ec)
      {
         handleError(Error(ec, ERROR_LOCATION));
         return;
      }

      readHeadUntil(std::string("\r\n"), &AsyncClient::handleReadStatusLine);
   }

   // Reads the response head up to the delimiter, then hands the outcome to the handler.
   template <typename Delimiter>
   void readHeadUntil(const Delimiter& delimiter,
                      void (AsyncClient::*handler)(const boost::system::error_code&))
   {
      boost::shared_ptr<AsyncClient> self = this->shared_from_this();
      boost::asio::async_read_until(
         socket(), responseBuffer_, delimiter,
         [self, handler](const boost::system::error_code& ec, std::size_t) {
            self->runGuarded([self, handler, ec]() { ((*self).*handler)(ec); }, ERROR_LOCATION);
         });
   }

   // Whether the read of the response head may go on: the client is open and the read succeeded.
   // A head beyond the limit and a failed read are reported here.
   bool headReadSucceeded(const boost::system::error_code& ec)
   {
      if (isClosed())
         return false;
      if (ec == boost::asio::error::not_found)
      {
         handleResponseHeadTooLong();
         return false;
      }
      if (ec)
      {
         handleError(Error(ec, ERROR_LOCATION));
         return false;
      }
      return true;
   }

   void handleReadStatusLine(const boost::system::error_code& ec)
   {
      if (!headReadSucceeded(ec))
         return;

      Error error = ResponseParser::parseStatusLine(&responseBuffer_, &response_);
      if (error)
      {
         handleError(error);
         return;
      }

      readHeadUntil(detail::HeaderBlockEnd(), &AsyncClient::handleReadHeaders);
   }

   void handleReadHeaders(const boost::system::error_code& ec)
   {
      if (!headReadSucceeded(ec))
         return;

      if (startsWithLineEnd())
         responseBuffer_.consume(2); // a response without header lines
      else
         ResponseParser::parseHeaders(&responseBuffer_, &response_);

      if (headersHandler_)
      {
         // a copy, so that a handler that closes the client does not destroy itself
         ResponseHandler handler = headersHandler_;
         handler(response_);
         if (isClosed())
            return;
      }

      std::string transferEncoding =
         boost::algorithm::trim_copy(response_.headerValue("Transfer-Encoding"));
      if (boost::algorithm::iequals(transferEncoding, "chunked") && response_.contentLength() == 0)
      {
         chunked_ = true;
         if (responseBuffer_.size() > 0)
            processChunks();
         else
            readSomeContent();
      }
      else
      {
         ResponseParser::appendToBody(&responseBuffer_, &response_);
         readSomeContent();
      }
   }

   // The response buffer filled up before the status line or the header block ended.
   void handleResponseHeadTooLong()
   {
      handleError(systemError(71,
                              "Response status line and headers exceed " +
                                 std::to_string(kMaxResponseHeadSize) + " bytes",
                              ERROR_LOCATION));
   }

   // Whether a body read to the close is shorter than the length its response announced: the
   // connection was lost on the way. Only a plain decimal "Content-Length" announces a length
   // (bytes beyond it are kept), and the statuses that never have a body announce none.
   bool bodyCutShort() const
   {
      const int status = response_.statusCode();
      if ((status >= 100 && status < 200) || status == 204 || status == 304)
         return false;
      const std::string text = boost::algorithm::trim_copy(response_.headerValue("Content-Length"));
      if (text.empty())
         return false;
      std::uint64_t announced = 0;
      for (char c : text)
      {
         if (c < '0' || c > '9' || announced > (UINT64_MAX - 9) / 10)
            return false;
         announced = announced * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return response_.body().size() < announced;
   }

   bool startsWithLineEnd() const
   {
      if (responseBuffer_.size() < 2)
         return false;
      const char* data = static_cast<const char*>(responseBuffer_.data().data());
      return data[0] == '\r' && data[1] == '\n';
   }

   void readSomeContent()
   {
      if (isClosed())
         return;
      if (stopReadingAndRespond())
      {
         closeAndRespond();
         return;
      }

      boost::shared_ptr<AsyncClient> self = this->shared_from_this();
      if (readGate_)
      {
         ResumeReading resume = [self]() {
            boost::asio::post(self->strand_, [self]() {
               self->runGuarded([self]() { self->readSomeContent(); }, ERROR_LOCATION);
            });
         };
         if (!readGate_(resume))
            return;
      }

      // Whatever has arrived, up to a large block, in one read straight into the buffer's free
      // space: the body's bytes are consumed after every read, so the buffer itself never grows
      // and would otherwise be refilled a few hundred bytes at a time. A read that finds data
      // already there completes on this thread, after the current handler: a stream is handed on
      // by the thread that has it instead of being passed to another pool thread at every read.
      const std::size_t room =
         std::min(kBodyReadSize, responseBuffer_.max_size() - responseBuffer_.size());
      socket().async_read_some(
         responseBuffer_.prepare(room),
         core::asioContinuation([self](const boost::system::error_code& ec, std::size_t size) {
            self->responseBuffer_.commit(size);
            self->runGuarded([self, ec]() { self->handleReadContent(ec); }, ERROR_LOCATION);
         }));
   }

   void handleReadContent(const boost::system::error_code& ec)
   {
      if (isClosed())
         return;

      if (ec == boost::asio::error::eof || isShutdownError(ec))
      {
         // The server closed the connection: the normal end of a body read to its close, but
         // a chunked body that ends before its last chunk was cut short.
         if (chunked_)
         {
            if (!deliverChunks())
            {
               handleError(systemError(ECONNABORTED,
                                       "Connection closed before the last chunk of the body",
                                       ERROR_LOCATION));
               return;
            }
            endChunkedBody();
            return;
         }
         else
         {
            ResponseParser::appendToBody(&responseBuffer_, &response_);
            if (bodyCutShort())
            {
               handleError(systemError(
                  ECONNABORTED,
                  "Connection closed before the end of the body announced by its Content-Length",
                  ERROR_LOCATION));
               return;
            }
         }
         closeAndRespond();
         return;
      }
      if (ec)
      {
         handleError(Error(ec, ERROR_LOCATION));
         return;
      }

      if (chunked_)
      {
         processChunks();
      }
      else
      {
         ResponseParser::appendToBody(&responseBuffer_, &response_);
         readSomeContent();
      }
   }

   void processChunks()
   {
      if (deliverChunks())
         endChunkedBody();
      else
         readSomeContent();
   }

   // The chunked body has ended: at its last chunk, which completes the response, or at a byte
   // that breaks its framing. What follows such a byte cannot be told from the body, so the
   // response is not complete: a followed log would otherwise end as if it had been read whole.
   void endChunkedBody()
   {
      if (chunkParser_->state() == ChunkParser::Malformed)
      {
         handleError(systemError(EPROTO, "Malformed chunked body", ERROR_LOCATION));
         return;
      }
      closeAndRespond();
   }

   // Decodes the received bytes and hands on every completed chunk; true when the chunked stream
   // has ended.
   bool deliverChunks()
   {
      if (!chunkParser_)
         chunkParser_.reset(new ChunkParser());

      boost::asio::streambuf::const_buffers_type data = responseBuffer_.data();
      std::vector<std::string> chunks;
      bool ended = chunkParser_->parse(static_cast<const char*>(data.data()), data.size(), &chunks);
      responseBuffer_.consume(data.size());

      // a copy, so that a handler that disables the handlers does not destroy itself
      ChunkHandler handler = chunkHandler_;
      for (const std::string& chunk : chunks)
      {
         if (chunkHandler_)
            handler(response_, chunk);
         else
            ResponseParser::appendToBody(chunk.data(), chunk.size(), &response_);
      }
      return ended;
   }

   void closeAndRespond()
   {
      if (finished_)
         return;
      finished_ = true;
      cancelTimers();

      if (!keepConnectionAlive())
         close();

      if (responseHandler_ && !(chunked_ && chunkHandler_))
      {
         ResponseHandler handler = responseHandler_;
         handler(response_);
      }
      else if (chunkHandler_)
      {
         ChunkHandler handler = chunkHandler_;
         handler(response_, std::string());
      }
   }

   Response response_;
   boost::asio::io_context& ioContext_;
   Strand strand_;
   ConnectionRetryProfile connectionRetryProfile_;
   // when the first refusal of the connection came; none before it
   boost::optional<std::chrono::steady_clock::time_point> connectionRetryStart_;
   boost::asio::steady_timer connectionRetryTimer_;
   boost::posix_time::time_duration connectTimeout_;
   boost::posix_time::time_duration requestTimeout_;
   boost::asio::steady_timer connectTimer_;
   boost::asio::steady_timer requestTimer_;
   unsigned connectAttempt_;
   bool connecting_;
   ResponseHandler responseHandler_;
   ErrorHandler errorHandler_;
   Request request_;
   boost::asio::streambuf responseBuffer_;
   ReadGate readGate_;
   ResponseHandler headersHandler_;
   boost::shared_ptr<ChunkParser> chunkParser_;
   ChunkHandler chunkHandler_;
   bool chunked_;
   bool finished_;
   std::mutex mutex_;
   bool closed_;
};

} // namespace http
} // namespace core
} // namespace quarvel

#endif // CORE_HTTP_ASYNC_CLIENT_HPP
