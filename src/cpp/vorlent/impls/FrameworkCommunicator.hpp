/*
 * FrameworkCommunicator.hpp
 *
 * The plugin's end of the channel to the job-launching framework: reads framed requests from its
 * input, dispatches them to the registered handlers on a pool of threads sharing one event loop,
 * writes responses one whole frame at a time in queue order, sends a heartbeat after every
 * interval without output, and treats every failure of the channel as fatal.
 */

#ifndef VORLENT_IMPLS_FRAMEWORK_COMMUNICATOR_HPP
#define VORLENT_IMPLS_FRAMEWORK_COMMUNICATOR_HPP

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <vorlent/impls/IFrameworkCommunicator.hpp>
#include <vorlent/plugins/PluginHeartbeatTimer.hpp>
#include <vorlent/plugins/PluginMessageHandler.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

class FrameworkCommunicator : public boost::enable_shared_from_this<FrameworkCommunicator>,
                              public IFrameworkCommunicator,
                              boost::noncopyable
{
public:
   typedef boost::function<void(const core::Error&)> FatalErrorCallback;

   // Speaks on standard input and standard output (through duplicates of descriptors 0 and 1).
   // A heartbeat interval of 0 sends no heartbeats; a pool size of 0 is raised to 1, since
   // without a thread nothing would run the event loop.
   FrameworkCommunicator(unsigned int heartbeatIntervalSeconds,
                         unsigned int poolSize,
                         FatalErrorCallback onFatalError);

   // Speaks on duplicates of the given descriptors, with a heartbeat interval of any length
   // (zero or negative sends no heartbeats).
   FrameworkCommunicator(plugins::PluginHeartbeatTimer::Interval heartbeatInterval,
                         unsigned int poolSize,
                         FatalErrorCallback onFatalError,
                         int inputFd,
                         int outputFd);

   virtual ~FrameworkCommunicator();

   void registerRequestHandler(RequestHandler handler) override;
   void sendResponse(const plugins::PluginResponse& response) override;
   core::Error start() override;
   void stop() override;

   // Joins the pool threads. Once they have left the event loop, the handlers still pending on it
   // are abandoned: they are destroyed without being run, which releases what they hold.
   void waitForExit() override;

   bool waitForOutputRoom(const boost::function<void()>& resume) override;

   // The bytes of unsent responses beyond which output streams wait (4 MiB unless set); set
   // before start.
   static constexpr size_t kDefaultOutputBound = 4 * 1024 * 1024;
   void setOutputBound(size_t bytes);

protected:
   // Takes the communicator's mutex. Throws Boost.Thread's exceptions when the mutex cannot be
   // taken.
   virtual boost::unique_lock<boost::mutex> lockMutex();

private:
   class RequestHandlerCallbackVisitor;

   // The most frames that one write takes from the front of the queue.
   static constexpr size_t kMaxFramesPerWrite = 64;

   // The pieces of the queued frames that one write carries, front first.
   struct WriteBuffers
   {
      typedef boost::asio::const_buffer value_type;
      typedef const boost::asio::const_buffer* const_iterator;
      const_iterator begin() const { return buffers.data(); }
      const_iterator end() const { return buffers.data() + count; }

      std::array<boost::asio::const_buffer, kMaxFramesPerWrite> buffers;
      size_t count = 0;
   };

   void startThreads();
   void runServiceThread();
   void beginReadStdIn();
   void onStdin(const boost::system::error_code& ec, size_t size);
   void dispatchMessages(std::vector<std::string>* texts);
   void onMessages(const std::vector<std::string>& texts);
   void onMessage(const std::string& text);
   core::Error parseMessage(const std::string& text, boost::shared_ptr<plugins::PluginRequest>* request);
   void notifyRequestReceived(const boost::shared_ptr<plugins::PluginRequest>& request);
   bool writeNext(const boost::unique_lock<boost::mutex>& lock, WriteBuffers* buffers);
   void startWrite(const WriteBuffers& buffers);
   void onWrite(const boost::system::error_code& ec, size_t size);
   void recycleFrame(std::string* frame);
   void startHeartbeating();
   void onSendHeartbeatTimer();
   void reportError(const core::Error& error);

   plugins::PluginHeartbeatTimer::Interval heartbeatInterval_;
   unsigned int poolSize_;
   FatalErrorCallback onFatalError_;
   std::vector<boost::shared_ptr<boost::thread> > threads_;
   plugins::PluginMessageHandler messageHandler_;
   boost::asio::posix::stream_descriptor input_;
   boost::asio::posix::stream_descriptor output_;
   // One read takes whatever the framework has written, up to this size: a burst of requests
   // arrives in one read and is dispatched in a few handlers instead of one per request.
   static constexpr size_t kReadBufferBytes = 64 * 1024;
   std::array<char, kReadBufferBytes> readBuffer_;
   // Frames already framed, in the order in which they were queued; a frame stays there, unmoved,
   // until its last byte has been written, so that a write started outside the mutex can point into
   // it. The first frontWritten_ bytes of the front frame have left.
   std::deque<std::string> writeQueue_;
   size_t frontWritten_;
   bool writing_;
   // Emptied frames, whose room the next responses are formatted into.
   std::vector<std::string> spareFrames_;
   // The bytes of the frames in the write queue, and the readers waiting for them to drain.
   size_t queuedBytes_;
   size_t outputBound_;
   std::vector<boost::function<void()> > roomWaiters_;
   bool running_;
   // Set by stop, read without the mutex: texts not yet handled are then left alone, as handlers
   // still pending on the stopped loop are.
   std::atomic<bool> stopped_;
   boost::mutex mutex_;
   boost::shared_ptr<plugins::PluginHeartbeatTimer> heartbeatTimer_;
   std::map<int, RequestHandler> handlers_;
};

} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
