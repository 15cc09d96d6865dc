/*
 * IFrameworkCommunicator.hpp
 *
 * The plugin's end of the channel to the job-launching framework, as the rest of the plugin sees
 * it: request handlers are registered before start, responses are sent from any thread, and the
 * communicator owns the event loop on which the whole plugin runs.
 */

#ifndef VORLENT_IMPLS_IFRAMEWORK_COMMUNICATOR_HPP
#define VORLENT_IMPLS_IFRAMEWORK_COMMUNICATOR_HPP

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/variant.hpp>

#include <core/Error.hpp>

#include <vorlent/plugins/PluginRequest.hpp>
#include <vorlent/plugins/PluginResponse.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

// The handler of one request type. The position of the alternative plus one is the request type
// that it serves: 1 cluster information to 8 job network.
typedef boost::variant<
   boost::function<void(boost::shared_ptr<plugins::ClusterInfoRequest>)>,
   boost::function<void(boost::shared_ptr<plugins::SubmitJobRequest>)>,
   boost::function<void(boost::shared_ptr<plugins::JobStateRequest>)>,
   boost::function<void(boost::shared_ptr<plugins::JobStatusRequest>)>,
   boost::function<void(boost::shared_ptr<plugins::JobControlRequest>)>,
   boost::function<void(boost::shared_ptr<plugins::JobOutputRequest>)>,
   boost::function<void(boost::shared_ptr<plugins::JobResourceUtilizationRequest>)>,
   boost::function<void(boost::shared_ptr<plugins::JobNetworkRequest>)> >
   RequestHandler;

class IFrameworkCommunicator
{
public:
   virtual ~IFrameworkCommunicator() {}

   // Adds the handler under the request type that its alternative serves; when that type already
   // has a handler, the first one stays. Only before start.
   virtual void registerRequestHandler(RequestHandler handler) = 0;

   // Frames the response and queues it for output, from any thread. Dropped while not running.
   virtual void sendResponse(const plugins::PluginResponse& response) = 0;

   // Starts the pool threads, the reading of input and the heartbeats.
   virtual core::Error start() = 0;

   // Stops the heartbeats and the event loop. Only the first call has an effect.
   virtual void stop() = 0;

   // Joins the pool threads; called from a thread outside the pool.
   virtual void waitForExit() = 0;

   // Asked by the sources of output streams before they read more. True while the responses
   // waiting for output stay within the communicator's bound. False once they have passed it:
   // `resume` is then posted to the event loop when they have drained to half the bound (and is
   // dropped, never run, when the communicator stops first). Responses themselves are never held
   // back or dropped for the bound; only the readers that ask wait. A communicator without a
   // bound always has room.
   virtual bool waitForOutputRoom(const boost::function<void()>& /*resume*/) { return true; }

   // The event loop on which every handler, timer and stream of the plugin runs.
   boost::asio::io_context& ioService() { return ioService_; }

protected:
   IFrameworkCommunicator() {}

   // Destroys, without running them, every handler still pending on the event loop; for use once
   // no thread runs the loop any more. Pending handlers often hold shared pointers to the objects
   // that own this loop, so they are released here rather than with the loop itself.
   void abandonPendingHandlers() { ioService_.abandonPendingHandlers(); }

private:
   class EventLoop : public boost::asio::io_context
   {
   public:
      void abandonPendingHandlers() { shutdown(); }
   };

   EventLoop ioService_;
};

} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
