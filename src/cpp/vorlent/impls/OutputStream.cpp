/*
 * Builds the JSON records of one request's output stream and hands them to onOutput_, numbering
 * them from seqId_, which starts at 1. completed_ stops all output once the final record is sent.
 * cleanedUp_, set under mutex_, makes cleanup() run only once.
 */
#include <vorlent/impls/OutputStream.hpp>

#include <utility>

#include <boost/thread/locks.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {

namespace json = core::json;

std::string processOutputTypeName(ProcessOutputType type)
{
   switch (type)
   {
      case ProcessOutputType::Stdout:
         return "stdout";
      case ProcessOutputType::Stderr:
         return "stderr";
      case ProcessOutputType::Mixed:
         return "mixed";
   }
   // Reached only for a value outside the enum, and the record then has no "outputType".
   return std::string();
}

OutputStream::OutputStream(const OutputCallback& onOutput, const ErrorCallback& onError)
   : onOutput_(onOutput), onError_(onError), seqId_(1), completed_(false), cleanedUp_(false)
{
}

void OutputStream::reportOutput(ProcessOutputType type, const std::string& output)
{
   // Checking here spares the copy. The overload that moves checks again.
   if (completed_.load())
      return;
   reportOutput(type, std::string(output));
}

void OutputStream::reportOutput(ProcessOutputType type, std::string&& output)
{
   if (completed_.load())
      return;

   json::Object record;
   std::string typeName = processOutputTypeName(type);
   if (!typeName.empty())
      record["outputType"] = json::Value(std::move(typeName));
   record["output"] = json::Value(std::move(output));
   // For example, two output records take 1 and 2, and the final record takes 3.
   record["seqId"] = json::Value(getNextSeqId());
   onOutput_(record, false);
}

void OutputStream::completeStream()
{
   // The framework gets exactly one final record, however many parties try to end the stream.
   if (completed_.exchange(true))
      return;

   json::Object record;
   record["seqId"] = json::Value(getNextSeqId());
   onOutput_(record, true);
}

// The id is ignored because a stream serves only one request.
bool OutputStream::removeRequestId(uint64_t)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   if (!cleanedUp_)
   {
      cleanup();
      cleanedUp_ = true;
   }
   return true;
}

uint64_t OutputStream::getNextSeqId()
{
   return seqId_.fetch_add(1);
}

} // namespace impls
} // namespace vorlent
} // namespace quarvel
