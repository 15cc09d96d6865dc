/*
 * KubernetesOutputStream.cpp
 */

#include <vorlent/impls/kubernetes/KubernetesOutputStream.hpp>

#include <algorithm>
#include <utility>

#include <boost/bind/bind.hpp>

#include <core/Log.hpp>
#include <core/StringUtils.hpp>

#include <vorlent/impls/kubernetes/KubernetesObjectHelpers.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

using namespace boost::placeholders;

namespace {

// A log request answered without a streamed body (the pod is gone, its container has not
// started): asking again would get the same answer.
bool isRefusedLog(const core::Error& error)
{
   return error.code().value() == 71 &&
          error.getProperty("description").rfind("watchPodLogs: received non-streaming response", 0) == 0;
}

// The pod's container has ended, so its log can hold nothing more.
bool containerEnded(const core::json::Object& pod)
{
   if (hasPodEnded(pod))
      return true;
   const core::json::Value& status = pod["status"];
   if (!status.isObject())
      return false;
   const core::json::Value& containers = status.getObject()["containerStatuses"];
   if (!containers.isArray() || containers.getArray().empty() || !containers.getArray()[0].isObject())
      return false;
   const core::json::Value& state = containers.getArray()[0].getObject()["state"];
   return state.isObject() && state.getObject().contains("terminated");
}

// An exchange that stayed open this long counts as progress even without output (a proxy's
// idle time-out ends a quiet log now and then).
const std::chrono::seconds kLongExchange(30);

} // anonymous namespace

std::chrono::milliseconds KubernetesOutputStream::defaultResumeDelay(unsigned attempt)
{
   if (attempt == 0)
      return std::chrono::milliseconds(0);
   return std::chrono::milliseconds(500) * (1u << std::min(attempt - 1, 6u));
}

KubernetesOutputStream::KubernetesOutputStream(const std::string& jobId,
                                               const boost::shared_ptr<KubernetesApi>& api,
                                               const OutputCallback& onOutput,
                                               const ErrorCallback& onError,
                                               const KubernetesApi::ReadGate& readGate)
   : OutputStream(onOutput, onError),
     jobId_(jobId),
     api_(api),
     readGate_(readGate),
     resumeTimer_(api->ioContext()),
     resumeDelay_(&KubernetesOutputStream::defaultResumeDelay),
     cleanedUp_(false)
{
}

KubernetesOutputStream::~KubernetesOutputStream() = default;

void KubernetesOutputStream::setResumeDelay(const ResumeDelayFunction& resumeDelay)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   resumeDelay_ = resumeDelay ? resumeDelay : ResumeDelayFunction(&defaultResumeDelay);
}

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
      boost::system::error_code ec;
      resumeTimer_.cancel(ec);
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

   podName_ = podName;
   openLog();
}

void KubernetesOutputStream::openLog()
{
   // The chunk handler refers to the stream without owning it; the error handler owns it, and
   // both belong to the same exchange, so the stream lives as long as chunks can arrive.
   boost::weak_ptr<KubernetesOutputStream> weakThis = shared_from_this();
   boost::shared_ptr<KubernetesOutputStream> self = shared_from_this();

   toSkip_ = delivered_;
   openedAt_ = std::chrono::steady_clock::now();

   KubernetesApi::StreamHandle previous;
   {
      // Held while the watch starts, so that a cleanup() running meanwhile either comes first
      // (and no watch starts) or finds the handle to release.
      boost::lock_guard<boost::mutex> lock(mutex_);
      if (cleanedUp_)
         return;
      KubernetesApi::StreamHandle handle =
         api_->watchPodLogs(podName_,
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
      onLogEnded();
      return;
   }

   // A resumed log starts again from the beginning: what was reported already is skipped.
   const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(toSkip_, text.size()));
   toSkip_ -= skip;
   if (skip == text.size())
      return;
   delivered_ += text.size() - skip;
   resumesWithoutOutput_ = 0;
   reportText(skip == 0 ? text : text.substr(skip));
}

void KubernetesOutputStream::reportText(const std::string& text)
{
   // The server cuts its pieces at any byte, also inside a character: the beginning of a
   // character that the piece cuts off waits for the next piece, so that every record is
   // well-formed UTF-8 and no byte is lost or repeated. Bytes that can begin no character are
   // replaced.
   std::string whole;
   whole.reserve(utf8Carry_.size() + text.size());
   whole.append(utf8Carry_).append(text);
   const std::size_t tail = core::string_utils::utf8IncompleteTailLength(whole);
   utf8Carry_.assign(whole, whole.size() - tail, tail);
   whole.resize(whole.size() - tail);

   // Well-formed text, which is nearly all output, goes on as it is.
   core::string_utils::makeValidUtf8(&whole);
   if (!whole.empty())
      reportOutput(ProcessOutputType::Mixed, std::move(whole));
}

void KubernetesOutputStream::finish()
{
   // A log that ends inside a character ends with the bytes that could not be completed.
   if (!utf8Carry_.empty())
   {
      std::string rest;
      core::string_utils::appendValidUtf8(utf8Carry_, &rest);
      utf8Carry_.clear();
      reportOutput(ProcessOutputType::Mixed, std::move(rest));
   }
   completeStream();
}

void KubernetesOutputStream::onLogEnded()
{
   // The server ends a followed log when the container ends, but also when a proxy or the
   // kubelet lets go of it: the pod says which.
   boost::shared_ptr<KubernetesOutputStream> self = shared_from_this();
   api_->getJobPods(
      jobId_,
      [self](const core::json::Array& pods) { self->onPodsAtLogEnd(pods); },
      [self](const core::Error& error) {
         self->resume("the log ended and the job's pods could not be read: " + error.summary());
      });
}

void KubernetesOutputStream::onPodsAtLogEnd(const core::json::Array& pods)
{
   if (cleanedUp_)
      return;
   for (const core::json::Value& pod : pods)
   {
      std::string name;
      if (!pod.isObject() || getPodNameFromPodObject(pod.getObject(), &name) || name != podName_)
         continue;
      if (containerEnded(pod.getObject()))
         finish();
      else
         resume("the log ended while the container runs");
      return;
   }
   // The pod is gone, and its log with it: there is nothing more to read.
   finish();
}

void KubernetesOutputStream::onStreamError(const core::Error& error)
{
   if (cleanedUp_)
      return;
   // Before the log has started, or when the server refuses it, there is nothing to resume.
   if (podName_.empty() || isRefusedLog(error))
   {
      LOG_ERROR(error);
      reportError();
      return;
   }
   resume("the log was cut: " + error.summary() + " " + error.getProperty("description"));
}

void KubernetesOutputStream::resume(const std::string& why)
{
   if (cleanedUp_)
      return;

   if (std::chrono::steady_clock::now() - openedAt_ >= kLongExchange)
      resumesWithoutOutput_ = 0;
   if (resumesWithoutOutput_ >= MaxResumes)
   {
      LOG_ERROR_MESSAGE("Could not resume the output of job " + jobId_ + " after " +
                        std::to_string(MaxResumes) + " attempts: " + why);
      reportError();
      return;
   }

   LOG_WARNING_MESSAGE("Resuming the output of job " + jobId_ + " after " +
                       std::to_string(delivered_) + " bytes: " + why);
   boost::weak_ptr<KubernetesOutputStream> weakThis = shared_from_this();
   boost::lock_guard<boost::mutex> lock(mutex_);
   if (cleanedUp_)
      return;
   resumeTimer_.expires_after(resumeDelay_(resumesWithoutOutput_++));
   resumeTimer_.async_wait([weakThis](const boost::system::error_code& ec) {
      if (boost::shared_ptr<KubernetesOutputStream> self = weakThis.lock())
         self->onResumeTimer(ec);
   });
}

void KubernetesOutputStream::onResumeTimer(const boost::system::error_code& ec)
{
   if (ec == boost::asio::error::operation_aborted || cleanedUp_)
      return;
   openLog();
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
