#ifndef VORLENT_IMPLS_RESOURCE_UTILIZATION_STREAM_HPP
#define VORLENT_IMPLS_RESOURCE_UTILIZATION_STREAM_HPP

// The base of a job's stream of resource figures, shared by every request for that job. The base
// keeps each request's sequence number and delivers every report on the event loop; a back end
// derives from it, produces figures from init() and reports them with reportMetrics().

#include <cstdint>
#include <map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>

#include <core/Error.hpp>
#include <core/json/Json.hpp>
#include <vorlent/plugins/PluginResponse.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

class ResourceUtilizationStream
{
public:
   typedef boost::function<void(const std::vector<plugins::StreamSequence>&, core::json::Object&, bool)>
      DataCallback;

   virtual ~ResourceUtilizationStream() = default;

   ResourceUtilizationStream(const ResourceUtilizationStream&) = delete;
   ResourceUtilizationStream& operator=(const ResourceUtilizationStream&) = delete;

   // Starts producing figures; called once, right after creation, with the base's resource-stream
   // table lock held.
   virtual core::Error init() = 0;

   // Stops producing figures; called at most once, when the last request has left, with the
   // stream's own mutex and the base's table lock held.
   virtual void cleanup() = 0;

   // Attaches a request with sequence number 1; an attached id keeps its number. False, attaching
   // nothing, once the final report has been made: that report cannot reach a new request.
   bool addRequestId(uint64_t requestId);

   // Detaches a request; true when none remains (cleanup() then runs the first time).
   bool removeRequestId(uint64_t requestId);

   // One delivery to every attached request, posted to the event loop; complete ends the stream.
   void reportMetrics(const core::json::Object& metrics, bool complete);

   // The attached requests in ascending id order.
   std::vector<plugins::StreamSequence> sequencesVector() const;

   // The request that created the stream; the base uses it to tell this stream from a later one
   // for the same job.
   uint64_t firstRequestId() const { return firstRequestId_; }

protected:
   ResourceUtilizationStream(uint64_t requestId, boost::asio::io_context& ioContext, const DataCallback& onData);

   boost::asio::io_context& ioService_;
   DataCallback onData_;

private:
   const uint64_t firstRequestId_;
   std::map<uint64_t, plugins::StreamSequence> requests_;
   mutable boost::mutex mutex_;
   bool cleanedUp_;
   bool completed_;
};

} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
