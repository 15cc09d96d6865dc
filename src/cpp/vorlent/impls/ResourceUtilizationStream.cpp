/*
 * Shares one source of resource figures among several requests. requests_ holds each request's
 * next StreamSequence. reportMetrics snapshots those sequences under mutex_, advances each, and
 * posts the delivery to the io_context, so that onData runs on the event loop rather than on the
 * reporting thread. After a report with complete set, addRequestId refuses new requests. When the
 * last request leaves, cleanup() runs once.
 */
#include <vorlent/impls/ResourceUtilizationStream.hpp>

#include <boost/asio/post.hpp>
#include <boost/thread/locks.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

ResourceUtilizationStream::ResourceUtilizationStream(uint64_t requestId,
                                                     boost::asio::io_context& ioContext,
                                                     const DataCallback& onData)
   : ioService_(ioContext), onData_(onData), firstRequestId_(requestId), cleanedUp_(false), completed_(false)
{
   // completed_ is still false here, so the creating request is always attached.
   addRequestId(requestId);
}

bool ResourceUtilizationStream::addRequestId(uint64_t requestId)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   if (completed_)
      return false;
   plugins::StreamSequence sequence;
   sequence.requestId = requestId;
   sequence.seqId = 1;
   // emplace leaves an existing entry alone, so an id added again keeps its number but still
   // returns true.
   requests_.emplace(requestId, sequence);
   return true;
}

bool ResourceUtilizationStream::removeRequestId(uint64_t requestId)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   // Erasing an unknown id changes nothing, and the call gives false while other requests remain.
   requests_.erase(requestId);
   if (!requests_.empty())
      return false;
   if (!cleanedUp_)
   {
      cleanup();
      cleanedUp_ = true;
   }
   return true;
}

void ResourceUtilizationStream::reportMetrics(const core::json::Object& metrics, bool complete)
{
   std::vector<plugins::StreamSequence> sequences;
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      if (complete)
         completed_ = true;
      sequences.reserve(requests_.size());
      for (auto& entry : requests_)
      {
         sequences.push_back(entry.second);
         // The snapshot holds the number before the increment: a request at 1 receives 1 now and 2
         // at the next report.
         ++entry.second.seqId;
      }
   }

   // The posted task captures copies and no this, so it does not depend on this object when it
   // runs.
   DataCallback onData = onData_;
   boost::asio::post(ioService_, [onData, sequences, metrics, complete]() {
      // Copied because the callback takes a non-const reference.
      core::json::Object figures = metrics;
      onData(sequences, figures, complete);
   });
}

std::vector<plugins::StreamSequence> ResourceUtilizationStream::sequencesVector() const
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   std::vector<plugins::StreamSequence> sequences;
   sequences.reserve(requests_.size());
   for (const auto& entry : requests_)
      sequences.push_back(entry.second);
   return sequences;
}

} // namespace impls
} // namespace vorlent
} // namespace quarvel
