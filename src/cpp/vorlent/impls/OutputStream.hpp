#ifndef VORLENT_IMPLS_OUTPUT_STREAM_HPP
#define VORLENT_IMPLS_OUTPUT_STREAM_HPP

// The base of one request's stream of a job's console output. A back end derives from it, follows
// the job's output in init(), reports it with reportOutput(), ends with completeStream() and
// reports a failure of its source through onError_().

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>

#include <core/Error.hpp>
#include <core/json/Json.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

enum class ProcessOutputType
{
   Stdout = 0,
   Stderr = 1,
   Mixed = 2
};

class OutputStream
{
public:
   // Called with each record and whether it is the final one; it may take the record's members.
   typedef boost::function<void(core::json::Object&, bool)> OutputCallback;
   typedef boost::function<void()> ErrorCallback;

   virtual ~OutputStream() = default;

   OutputStream(const OutputStream&) = delete;
   OutputStream& operator=(const OutputStream&) = delete;

   // Starts following the job's output. Called with the job's lock held (and, at a change of the
   // job to "Running", the base's output-stream table lock too): it must take neither.
   virtual core::Error init() = 0;

   // Called once when the job reaches a terminal status, with the job's lock held. A stream that
   // was started ends its output with completeStream() as usual; for a stream that never started
   // the base sends the final record itself.
   virtual void endStream() = 0;

   // Stops producing output and releases the source; called at most once, when the request goes
   // away (cancellation or an error of the source), with the base's table lock held.
   virtual void cleanup() = 0;

   // One record, not complete. Ignored after completeStream().
   void reportOutput(ProcessOutputType type, const std::string& output);
   // The same, taking the text instead of copying it.
   void reportOutput(ProcessOutputType type, std::string&& output);

   // The final record, holding only "seqId". Only the first call sends it.
   void completeStream();

   // An output stream serves one request: always true; the first call runs cleanup().
   bool removeRequestId(uint64_t requestId);

   // Fetches the next sequence number and advances the counter.
   uint64_t getNextSeqId();

protected:
   OutputStream(const OutputCallback& onOutput, const ErrorCallback& onError);

   OutputCallback onOutput_;
   ErrorCallback onError_;

private:
   std::atomic<uint64_t> seqId_;
   std::atomic<bool> completed_;
   boost::mutex mutex_;
   bool cleanedUp_;
};

// The written name of an output type; the empty text for a value outside 0 to 2.
std::string processOutputTypeName(ProcessOutputType type);

} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
