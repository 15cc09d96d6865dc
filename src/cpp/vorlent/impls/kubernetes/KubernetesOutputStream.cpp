/*
 * KubernetesOutputStream.cpp
 */

#include <vorlent/impls/kubernetes/KubernetesOutputStream.hpp>

#include <boost/bind/bind.hpp>

#include <core/Log.hpp>
#include <core/StringUtils.hpp>

#include <vorlent/impls/kubernetes/KubernetesObjectHelpers.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

using namespace boost::placeholders;

KubernetesOutputStream::KubernetesOutputStream(const std::string& jobId,
                                               const boost::shared_ptr<KubernetesApi>& api,
                                               const OutputCallback& onOutput,
                                               const ErrorCallback& onError,
                                               const KubernetesApi::ReadGate& readGate)
   : OutputStream(onOutput, onError), jobId_(jobId), api_(api), readGate_(readGate), cleanedUp_(false)
{
}

KubernetesOutputStream::~KubernetesOutputStream() = default;

core::Error KubernetesOutputStream::init()
{
   boost::shared_ptr<KubernetesOutputStream> self = shared_from_this();
   api_->getJobPods(
      jobId_,
      [self](const core::json::Array& pods) { self->onPods(pods); },
      [self](const core::Error& error) { self->onStreamError(error); });
   return core::Success();
}

void KubernetesOutputStream::endStream()
{
}

void KubernetesOutputStream::cleanup()
{
   KubernetesApi::StreamHandle handle;
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      cleanedUp_ = true;
      handle.swap(logWatchHandle_);
   }
   // Releasing the handle closes the log's HTTP exchange; done outside the mutex.
   handle.reset();
}

void KubernetesOutputStream::onPods(const core::json::Array& pods)
{
   if (cleanedUp_)
      return;

   if (pods.empty())
   {
      LOG_ERROR_MESSAGE("Cannot get job output for job " + jobId_ + ": job has no pods");
      reportError();
      return;
   }

   std::string podName;
   core::Error error;
   if (pods.front().isObject())
      error = getPodNameFromPodObject(pods.front().getObject(), &podName);
   else
      error = core::systemError(71, "The first pod of job " + jobId_ + " is not an object", ERROR_LOCATION);
   if (error)
   {
      LOG_ERROR(error);
      reportError();
      return;
   }

   // The chunk handler refers to the stream without owning it; the error handler owns it, and
   // both belong to the same exchange, so the stream lives as long as chunks can arrive.
   boost::weak_ptr<KubernetesOutputStream> weakThis = shared_from_this();
   boost::shared_ptr<KubernetesOutputStream> self = shared_from_this();

   KubernetesApi::StreamHandle previous;
   {
      // Held while the watch starts, so that a cleanup() running meanwhile either comes first
      // (and no watch starts) or finds the handle to release.
      boost::lock_guard<boost::mutex> lock(mutex_);
      if (cleanedUp_)
         return;
      KubernetesApi::StreamHandle handle =
         api_->watchPodLogs(podName,
                            boost::bind(&KubernetesOutputStream::onLogOutputCallback, weakThis, _1),
                            [self](const core::Error& error) { self->onStreamError(error); },
                            readGate_);
      previous.swap(logWatchHandle_);
      logWatchHandle_ = handle;
   }
   previous.reset();
}

void KubernetesOutputStream::onLogOutput(const std::string& text)
{
   if (cleanedUp_)
      return;

   if (text.empty())
   {
      // A log that ends inside a character ends with the bytes that could not be completed.
      if (!utf8Carry_.empty())
      {
         std::string rest;
         core::string_utils::appendValidUtf8(utf8Carry_, &rest);
         utf8Carry_.clear();
         reportOutput(ProcessOutputType::Mixed, rest);
      }
      completeStream();
      return;
   }

   // The server cuts its pieces at any byte, also inside a character: the beginning of a
   // character that the piece cuts off waits for the next piece, so that every record is
   // well-formed UTF-8 and no byte is lost or repeated. Bytes that can begin no character are
   // replaced.
   std::string whole = utf8Carry_ + text;
   const std::size_t tail = core::string_utils::utf8IncompleteTailLength(whole);
   utf8Carry_.assign(whole, whole.size() - tail, tail);
   whole.resize(whole.size() - tail);

   std::string output;
   core::string_utils::appendValidUtf8(whole, &output);
   if (!output.empty())
      reportOutput(ProcessOutputType::Mixed, output);
}

void KubernetesOutputStream::onStreamError(const core::Error& error)
{
   LOG_ERROR(error);
   reportError();
}

void KubernetesOutputStream::reportError()
{
   // After cleanup the request is gone: there is nobody to tell.
   if (cleanedUp_)
      return;
   if (onError_)
      onError_();
}

void KubernetesOutputStream::onLogOutputCallback(const boost::weak_ptr<KubernetesOutputStream>& weakThis,
                                                 const std::string& text)
{
   if (boost::shared_ptr<KubernetesOutputStream> self = weakThis.lock())
      self->onLogOutput(text);
}

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
