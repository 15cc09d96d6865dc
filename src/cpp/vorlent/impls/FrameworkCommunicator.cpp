/*
 * FrameworkCommunicator.cpp
 */

#include <vorlent/impls/FrameworkCommunicator.hpp>

#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <exception>

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/assert.hpp>
#include <boost/bind/bind.hpp>
#include <boost/thread/exceptions.hpp>

#include <core/AsioContinuation.hpp>
#include <core/Log.hpp>
#include <core/SafeConvert.hpp>
#include <core/json/Json.hpp>

#include <vorlent/impls/Util.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

using namespace boost::placeholders;

namespace {

const unsigned int kMaxMissedHeartbeats = 3;

// The fewest texts of one read that are worth a handler of their own: below that, waking another
// pool thread costs more than handling them on the thread that has them.
const size_t kMinTextsPerHandler = 8;

// How often a thread tries the communicator's mutex, pausing between tries, before it sleeps on it.
const unsigned int kLockAttemptsBeforeSleeping = 100;

// Tells the processor that this thread waits for another one: a short pause that spares the
// other hardware thread of the core and the memory bus.
inline void pauseProcessor()
{
#if defined(__x86_64__) || defined(__i386__)
   __builtin_ia32_pause();
#elif defined(__aarch64__)
   asm volatile("yield");
#endif
}

// Written frames are kept for reuse, up to this many, and only while their room is no larger than
// the bound; a thread's formatting buffer keeps its room up to the same bound.
const size_t kMaxSpareFrames = 32;
const size_t kMaxKeptFrameBytes = 1024 * 1024;

// Duplicates a descriptor for the communicator's own use; -1 when that fails (logged), in which
// case the first read or write on it fails and is reported as a fatal channel error.
int duplicateDescriptor(int fd)
{
   int copy = ::dup(fd);
   if (copy < 0)
   {
      core::log::logError(core::systemError(errno, "Could not duplicate descriptor " +
                                                      core::safe_convert::numberToString(fd, true),
                                            ERROR_LOCATION),
                          ERROR_LOCATION);
   }
   return copy;
}

void assignDescriptor(boost::asio::posix::stream_descriptor* descriptor, int fd)
{
   if (fd < 0)
      return;
   boost::system::error_code ec;
   descriptor->assign(fd, ec);
   if (ec)
   {
      ::close(fd);
      core::log::logError(core::Error(ec, ERROR_LOCATION), ERROR_LOCATION);
   }
}

core::Error threadError(const core::ErrorLocation& location)
{
   return core::Error(boost::system::error_code(1, boost::thread_error::thread_category()), location);
}

// Runs the function; an exception that it throws is logged and goes no further. False when one
// was thrown.
template <typename F>
bool runLoggingExceptions(const F& function)
{
   try
   {
      function();
      return true;
   }
   catch (const std::exception& e)
   {
      core::log::logErrorMessage(std::string("Unexpected exception: ") + e.what(), ERROR_LOCATION);
   }
   catch (...)
   {
      core::log::logErrorMessage("Unknown exception", ERROR_LOCATION);
   }
   return false;
}

unsigned int atLeastOneThread(unsigned int poolSize)
{
   if (poolSize == 0)
   {
      core::log::logWarningMessage("A thread pool size of 0 leaves no thread to run the event loop; using 1",
                                   ERROR_LOCATION);
      return 1;
   }
   return poolSize;
}

template <typename R>
const char* requestClassName();

template <> const char* requestClassName<plugins::ClusterInfoRequest>() { return "ClusterInfoRequest"; }
template <> const char* requestClassName<plugins::SubmitJobRequest>() { return "SubmitJobRequest"; }
template <> const char* requestClassName<plugins::JobStateRequest>() { return "JobStateRequest"; }
template <> const char* requestClassName<plugins::JobStatusRequest>() { return "JobStatusRequest"; }
template <> const char* requestClassName<plugins::JobControlRequest>() { return "JobControlRequest"; }
template <> const char* requestClassName<plugins::JobOutputRequest>() { return "JobOutputRequest"; }
template <> const char* requestClassName<plugins::JobResourceUtilizationRequest>()
{
   return "JobResourceUtilizationRequest";
}
template <> const char* requestClassName<plugins::JobNetworkRequest>() { return "JobNetworkRequestHandler"; }

} // anonymous namespace

// Calls the registered handler with the request converted to the handler's own request class.
class FrameworkCommunicator::RequestHandlerCallbackVisitor : public boost::static_visitor<void>
{
public:
   explicit RequestHandlerCallbackVisitor(const boost::shared_ptr<plugins::PluginRequest>& request) :
      request_(request)
   {
   }

   template <typename R>
   void operator()(const boost::function<void(boost::shared_ptr<R>)>& handler) const
   {
      if (!handler)
      {
         logEmptyRequestHandler(requestClassName<R>());
         return;
      }
      // The table's key guarantees that the request is of the handler's class.
      handler(boost::static_pointer_cast<R>(request_));
   }

private:
   void logEmptyRequestHandler(const std::string& className) const
   {
      util::debugLog([className]() {
         return "Received request of type " + className + " with empty registered handler";
      });
   }

   boost::shared_ptr<plugins::PluginRequest> request_;
};

FrameworkCommunicator::FrameworkCommunicator(unsigned int heartbeatIntervalSeconds,
                                             unsigned int poolSize,
                                             FatalErrorCallback onFatalError) :
   FrameworkCommunicator(std::chrono::duration_cast<plugins::PluginHeartbeatTimer::Interval>(
                            std::chrono::seconds(static_cast<int64_t>(heartbeatIntervalSeconds))),
                         poolSize,
                         onFatalError,
                         STDIN_FILENO,
                         STDOUT_FILENO)
{
}

FrameworkCommunicator::FrameworkCommunicator(plugins::PluginHeartbeatTimer::Interval heartbeatInterval,
                                             unsigned int poolSize,
                                             FatalErrorCallback onFatalError,
                                             int inputFd,
                                             int outputFd) :
   heartbeatInterval_(heartbeatInterval),
   poolSize_(atLeastOneThread(poolSize)),
   onFatalError_(onFatalError),
   input_(ioService()),
   output_(ioService()),
   frontWritten_(0),
   writing_(false),
   queuedBytes_(0),
   outputBound_(kDefaultOutputBound),
   running_(false),
   stopped_(false)
{
   assignDescriptor(&input_, duplicateDescriptor(inputFd));
   assignDescriptor(&output_, duplicateDescriptor(outputFd));
}

FrameworkCommunicator::~FrameworkCommunicator()
{
}

boost::unique_lock<boost::mutex> FrameworkCommunicator::lockMutex()
{
   // The mutex is only ever held for a few lines of bookkeeping. A thread that finds it taken
   // tries again a little while before it goes to sleep: sleeping and being woken would cost both
   // threads a system call and a switch, many times the wait itself.
   for (unsigned int attempt = 0; attempt < kLockAttemptsBeforeSleeping; ++attempt)
   {
      if (mutex_.try_lock())
         return boost::unique_lock<boost::mutex>(mutex_, boost::adopt_lock);
      pauseProcessor();
   }
   return boost::unique_lock<boost::mutex>(mutex_);
}

void FrameworkCommunicator::registerRequestHandler(RequestHandler handler)
{
   BOOST_ASSERT(!running_);

   // The first handler registered for a type stays.
   handlers_.insert(std::make_pair(handler.which() + 1, handler));
}

core::Error FrameworkCommunicator::start()
{
   boost::unique_lock<boost::mutex> lock;
   try
   {
      lock = lockMutex();
   }
   catch (const boost::thread_exception&)
   {
      core::Error error = threadError(ERROR_LOCATION);
      core::log::logError(error, ERROR_LOCATION);
      return error;
   }

   if (running_ || !threads_.empty())
      return core::Success();

   running_ = true;
   startThreads();
   if (threads_.empty())
   {
      // Nothing would ever run the event loop.
      running_ = false;
      return threadError(ERROR_LOCATION);
   }

   beginReadStdIn();
   startHeartbeating();
   return core::Success();
}

void FrameworkCommunicator::startThreads()
{
   for (unsigned int i = 0; i < poolSize_; ++i)
   {
      try
      {
         threads_.push_back(boost::shared_ptr<boost::thread>(
            new boost::thread(boost::bind(&FrameworkCommunicator::runServiceThread, shared_from_this()))));
      }
      catch (const boost::thread_resource_error& e)
      {
         core::log::logError(core::Error(boost::thread_error::ec_from_exception(e), ERROR_LOCATION),
                             ERROR_LOCATION);
      }
   }
}

void FrameworkCommunicator::runServiceThread()
{
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work(
      ioService().get_executor());

   // A handler's exception must not end the thread: log it and go on running the loop.
   while (!runLoggingExceptions([this] { ioService().run(); }))
   {
   }
}

void FrameworkCommunicator::beginReadStdIn()
{
   input_.async_read_some(boost::asio::buffer(readBuffer_),
                          boost::bind(&FrameworkCommunicator::onStdin, shared_from_this(), _1, _2));
}

void FrameworkCommunicator::onStdin(const boost::system::error_code& ec, size_t size)
{
   if (ec == boost::asio::error::operation_aborted)
      return;

   if (ec)
   {
      reportError(core::systemError(ec.value(), "Could not read from stdin", ERROR_LOCATION));
      return;
   }

   std::vector<std::string> messages;
   core::Error error;
   try
   {
      boost::unique_lock<boost::mutex> lock = lockMutex();
      error = messageHandler_.handleBytes(readBuffer_.data(), size, &messages);
   }
   catch (const boost::thread_exception&)
   {
      // The bytes of this read cannot be framed, and skipping them would put every later frame
      // out of step: the channel cannot go on.
      error = threadError(ERROR_LOCATION);
      core::log::logError(error, ERROR_LOCATION);
   }

   if (error)
   {
      reportError(error);
      return;
   }

   dispatchMessages(&messages);
   beginReadStdIn();
}

void FrameworkCommunicator::dispatchMessages(std::vector<std::string>* texts)
{
   // The texts are cut into runs, in stream order, one handler each, as many as there are pool
   // threads to handle them at the same time, but none shorter than a few texts unless the read
   // brought fewer. The last run continues on this thread once this read's handler has returned.
   const size_t count = texts->size();
   if (count == 0)
      return;
   const size_t runs =
      std::min<size_t>(poolSize_, (count + kMinTextsPerHandler - 1) / kMinTextsPerHandler);
   boost::shared_ptr<FrameworkCommunicator> self = shared_from_this();
   size_t begin = 0;
   for (size_t run = 0; run < runs; ++run)
   {
      const size_t end = begin + (count - begin) / (runs - run);
      std::vector<std::string> part(std::make_move_iterator(texts->begin() + begin),
                                    std::make_move_iterator(texts->begin() + end));
      auto handler = [self, part = std::move(part)]() { self->onMessages(part); };
      if (run + 1 < runs)
         boost::asio::post(ioService(), std::move(handler));
      else
         boost::asio::defer(ioService(), std::move(handler));
      begin = end;
   }
}

void FrameworkCommunicator::onMessages(const std::vector<std::string>& texts)
{
   for (const std::string& text : texts)
   {
      // A text left once the communicator has stopped is dropped, as a handler still pending on
      // the stopped loop would be; one text's exception does not cost the others theirs.
      if (stopped_.load(std::memory_order_relaxed))
         return;
      runLoggingExceptions([this, &text] { onMessage(text); });
   }
}

void FrameworkCommunicator::onMessage(const std::string& text)
{
   boost::shared_ptr<plugins::PluginRequest> request;
   core::Error error = parseMessage(text, &request);
   if (error)
   {
      reportError(error);
      return;
   }
   notifyRequestReceived(request);
}

core::Error FrameworkCommunicator::parseMessage(const std::string& text,
                                                boost::shared_ptr<plugins::PluginRequest>* request)
{
   core::json::Value value;
   if (!core::json::parse(text, &value) || value.type() != core::json::ObjectType)
   {
      return core::systemError(71, core::log::quoted("Received malformed framework message: ", text),
                               ERROR_LOCATION);
   }

   boost::shared_ptr<plugins::PluginRequest> parsed = plugins::PluginRequest::fromJson(value.getObject());
   if (!parsed)
   {
      return core::systemError(71, core::log::quoted("Could not deserialize framework message: ", text),
                               ERROR_LOCATION);
   }

   if (!parsed->isValid())
   {
      return core::systemError(71, core::log::quoted("Received invalid framework message: ", text),
                               ERROR_LOCATION);
   }

   *request = parsed;
   return core::Success();
}

void FrameworkCommunicator::notifyRequestReceived(const boost::shared_ptr<plugins::PluginRequest>& request)
{
   const int type = request->messageType();
   if (type == plugins::PluginRequest::Heartbeat)
      return;

   std::map<int, RequestHandler>::const_iterator it = handlers_.find(type);
   if (it != handlers_.end())
   {
      boost::apply_visitor(RequestHandlerCallbackVisitor(request), it->second);
      return;
   }

   util::debugLog([type]() {
      return "Received request for type " + core::safe_convert::numberToString(type, true) +
             " with no registered handler";
   });
   sendResponse(plugins::ErrorResponse(request->requestId(),
                                       0,
                                       plugins::ErrorResponse::RequestNotSupported,
                                       "Request not supported"));
}

void FrameworkCommunicator::sendResponse(const plugins::PluginResponse& response)
{
   // The text is written straight into its frame, behind the four header bytes. The frame is a
   // buffer of the calling thread: it joins the queue as it is, and the thread takes a written
   // frame in its place, so that frames are not copied and their room is reused.
   static thread_local std::string frame;
   const bool framed = plugins::PluginMessageHandler::formatMessage(response.toJson(), &frame);
   util::debugLog([]() { return std::string("Queueing response: ").append(frame, 4, std::string::npos); });

   // The frame header holds a 32-bit length; a longer text would corrupt the stream.
   if (!framed)
   {
      core::log::logErrorMessage("Dropping response of " +
                                    core::safe_convert::numberToString(frame.size() - 4, true) +
                                    " bytes, too long for a frame",
                                 ERROR_LOCATION);
      recycleFrame(&frame);
      return;
   }

   WriteBuffers buffers;
   try
   {
      boost::unique_lock<boost::mutex> lock = lockMutex();
      if (!running_)
      {
         frame.clear();
         return;
      }

      queuedBytes_ += frame.size();
      writeQueue_.emplace_back();
      writeQueue_.back().swap(frame);
      if (!spareFrames_.empty())
      {
         frame.swap(spareFrames_.back());
         spareFrames_.pop_back();
      }
      if (!writeNext(lock, &buffers))
         return;
   }
   catch (const boost::thread_exception&)
   {
      frame.clear();
      core::log::logError(threadError(ERROR_LOCATION), ERROR_LOCATION);
      return;
   }
   // The write may write at once: the other threads queue their frames meanwhile.
   startWrite(buffers);
}

void FrameworkCommunicator::recycleFrame(std::string* frame)
{
   frame->clear();
   if (frame->capacity() > kMaxKeptFrameBytes)
      std::string().swap(*frame);
}

bool FrameworkCommunicator::writeNext(const boost::unique_lock<boost::mutex>& lock, WriteBuffers* buffers)
{
   BOOST_ASSERT(lock.owns_lock());

   if (!running_ || writing_ || writeQueue_.empty())
      return false;

   // One write carries what is left of the front frame and the frames queued behind it, up to a
   // bound, in queue order. They stay in the queue, unmoved, until they have been written; while
   // writing_ is set no other write starts and no frame of the write leaves the queue, so the
   // write itself is started after the mutex is released.
   buffers->count = 0;
   for (std::deque<std::string>::const_iterator it = writeQueue_.begin();
        it != writeQueue_.end() && buffers->count < kMaxFramesPerWrite;
        ++it)
   {
      const size_t skipped = buffers->count == 0 ? frontWritten_ : 0;
      buffers->buffers[buffers->count++] = boost::asio::buffer(it->data() + skipped, it->size() - skipped);
   }
   writing_ = true;
   return true;
}

void FrameworkCommunicator::startWrite(const WriteBuffers& buffers)
{
   // A write that the pipe takes at once completes on this thread, after its current handler:
   // the few lines of bookkeeping are not worth waking another pool thread.
   boost::shared_ptr<FrameworkCommunicator> self = shared_from_this();
   output_.async_write_some(
      buffers,
      core::asioContinuation([self](const boost::system::error_code& ec, size_t size) { self->onWrite(ec, size); }));
}

void FrameworkCommunicator::onWrite(const boost::system::error_code& ec, size_t size)
{
   core::Error error;
   WriteBuffers buffers;
   bool writeMore = false;
   std::vector<boost::function<void()> > waiters;
   try
   {
      boost::unique_lock<boost::mutex> lock = lockMutex();
      if (ec == boost::asio::error::operation_aborted || !running_)
         return;

      if (!ec)
      {
         writing_ = false;
         queuedBytes_ -= size;
         // The frames that have left whole go back to the spares; a frame cut by the end of the
         // write leaves its rest with the next one.
         size_t left = size;
         while (left > 0 && !writeQueue_.empty())
         {
            std::string& front = writeQueue_.front();
            const size_t rest = front.size() - frontWritten_;
            if (left < rest)
            {
               frontWritten_ += left;
               break;
            }
            left -= rest;
            frontWritten_ = 0;
            recycleFrame(&front);
            if (spareFrames_.size() < kMaxSpareFrames && front.capacity() > 0)
               spareFrames_.push_back(std::move(front));
            writeQueue_.pop_front();
         }
         if (heartbeatTimer_)
            heartbeatTimer_->sentHeartbeat();
         writeMore = writeNext(lock, &buffers);

         // Readers that waited for room go on once the queue is down to half the bound, so that
         // they do not stop and start again for every frame.
         if (!roomWaiters_.empty() && queuedBytes_ <= outputBound_ / 2)
            waiters.swap(roomWaiters_);
      }
      else
      {
         error = core::systemError(ec.value(), "Could not write to stdout", ERROR_LOCATION);
      }
   }
   catch (const boost::thread_exception&)
   {
      // The write queue cannot advance any more.
      error = threadError(ERROR_LOCATION);
      core::log::logError(error, ERROR_LOCATION);
   }

   if (error)
   {
      reportError(error);
      return;
   }
   if (writeMore)
      startWrite(buffers);
   for (const boost::function<void()>& resume : waiters)
      boost::asio::post(ioService(), resume);
}

void FrameworkCommunicator::startHeartbeating()
{
   heartbeatTimer_.reset(new plugins::PluginHeartbeatTimer(
      ioService(),
      heartbeatInterval_,
      boost::bind(&FrameworkCommunicator::onSendHeartbeatTimer, shared_from_this()),
      kMaxMissedHeartbeats,
      boost::function<void()>()));
   heartbeatTimer_->start();
}

void FrameworkCommunicator::onSendHeartbeatTimer()
{
   sendResponse(plugins::HeartbeatResponse());
}

void FrameworkCommunicator::stop()
{
   // Released after the mutex: a waiter may hold the last reference to a stream or a client.
   std::vector<boost::function<void()> > waiters;
   try
   {
      boost::unique_lock<boost::mutex> lock = lockMutex();
      if (!running_)
         return;

      if (heartbeatTimer_)
      {
         heartbeatTimer_->stop();
         // The timer's send callback holds the communicator; letting go of the timer here
         // releases that reference once the callbacks already posted are gone.
         heartbeatTimer_.reset();
      }
      ioService().stop();
      running_ = false;
      core::log::logInfoMessage("Stopping FrameworkCommunicator");
      stopped_.store(true, std::memory_order_relaxed);
      // Waiting readers are never resumed; what they hold goes with them.
      waiters.swap(roomWaiters_);
   }
   catch (const boost::thread_exception&)
   {
      core::log::logError(threadError(ERROR_LOCATION), ERROR_LOCATION);
   }
}

bool FrameworkCommunicator::waitForOutputRoom(const boost::function<void()>& resume)
{
   try
   {
      boost::unique_lock<boost::mutex> lock = lockMutex();
      // Once stopped nothing drains any more; what is read then is dropped anyway.
      if (!running_ || queuedBytes_ <= outputBound_)
         return true;
      roomWaiters_.push_back(resume);
      return false;
   }
   catch (const boost::thread_exception&)
   {
      core::log::logError(threadError(ERROR_LOCATION), ERROR_LOCATION);
      return true;
   }
}

void FrameworkCommunicator::setOutputBound(size_t bytes)
{
   outputBound_ = bytes;
}

void FrameworkCommunicator::reportError(const core::Error& error)
{
   stop();
   if (onFatalError_)
      onFatalError_(error);
}

void FrameworkCommunicator::waitForExit()
{
   if (threads_.empty())
      return;

   for (std::vector<boost::shared_ptr<boost::thread> >::const_iterator it = threads_.begin();
        it != threads_.end();
        ++it)
   {
      try
      {
         (*it)->join();
      }
      catch (const boost::thread_exception&)
      {
         core::log::logError(threadError(ERROR_LOCATION), ERROR_LOCATION);
         return;
      }
   }

   // No thread runs the loop any more: what is still pending on it will never run.
   abandonPendingHandlers();
}

} // namespace impls
} // namespace vorlent
} // namespace quarvel
