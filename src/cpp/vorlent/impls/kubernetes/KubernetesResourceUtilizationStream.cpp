/*
 * KubernetesResourceUtilizationStream.cpp
 */

#include <vorlent/impls/kubernetes/KubernetesResourceUtilizationStream.hpp>

#include <boost/asio/error.hpp>
#include <boost/bind/bind.hpp>
#include <boost/regex.hpp>

#include <core/DateTime.hpp>
#include <core/Log.hpp>
#include <core/RegexUtils.hpp>
#include <core/SafeConvert.hpp>
#include <core/json/JsonReaders.hpp>
#include <core/json/JsonRpc.hpp>

#include <vorlent/impls/Util.hpp>
#include <vorlent/impls/kubernetes/KubernetesObjectHelpers.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

using namespace boost::placeholders;

namespace {

boost::posix_time::time_duration secondsDelay(int seconds)
{
   return boost::posix_time::seconds(seconds);
}

// Memory in bytes, from digits with an optional decimal or binary suffix.
bool readMemoryBytes(const std::string& text, double* bytes)
{
   // Group 1 holds the digits, group 2 an optional decimal or binary scale letter and group 3 an
   // optional "i"; for "512Mi" the groups are "512", "M" and "i". The regex is static, so it is
   // compiled only once.
   static const boost::regex s_memoryRegex("([\\d]+)([EPGTMK])?([i])?$");

   boost::smatch match;
   if (!core::regex_utils::match(text, match, s_memoryRegex))
      return false;

   // The digits are converted with a fallback of 0.0. Without a scale letter, the value stays in
   // bytes as written, so "1048576" gives 1048576 bytes.
   double value = core::safe_convert::stringTo<double>(match[1].str(), 0.0);
   // The multiplier is looked up from the letter joined to the optional "i", such as "Mi" or "M".
   // A bare "i" with no letter is left out of the multiplier.
   if (match[2].matched)
      value *= getKubernetesMultiplier(match[2].str() + match[3].str());
   *bytes = value;
   return true;
}

} // anonymous namespace

// The timer runs on the same I/O context as the base stream. All counters start at zero and all
// flags start false, so the first poll counts no gaps and no failures.
KubernetesResourceUtilizationStream::KubernetesResourceUtilizationStream(
   const std::string& jobId,
   uint64_t requestId,
   const boost::shared_ptr<KubernetesApi>& api,
   const DataCallback& onData)
   : ResourceUtilizationStream(requestId, api->ioContext(), onData),
     jobId_(jobId),
     api_(api),
     timer_(api->ioContext()),
     cleanedUp_(false),
     ended_(false),
     pollsWithoutPods_(0),
     maxPollsWithoutPods_(DefaultMaxPollsWithoutPods),
     failedPolls_(0),
     podsListed_(false),
     metricsAnswered_(false),
     pollDelay_(&secondsDelay)
{
}

KubernetesResourceUtilizationStream::~KubernetesResourceUtilizationStream()
{
   boost::system::error_code ec;
   // This uses the error_code overload, so cancelling can never throw from the destructor. A wait
   // that is still pending completes with operation_aborted, which onTimerCallback ignores.
   timer_.cancel(ec);
}

void KubernetesResourceUtilizationStream::setPollDelay(const PollDelayFunction& pollDelay)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   // An empty function would throw when startTimer calls it. It is therefore replaced by
   // secondsDelay, which uses the seconds unchanged.
   pollDelay_ = pollDelay ? pollDelay : PollDelayFunction(&secondsDelay);
}

void KubernetesResourceUtilizationStream::setMaxPollsWithoutPods(unsigned maxPolls)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   maxPollsWithoutPods_ = maxPolls;
}

core::Error KubernetesResourceUtilizationStream::init()
{
   // getMetrics calls shared_from_this, so a shared pointer must already own the stream. The
   // results arrive later through the API callbacks, after Success has been returned.
   getMetrics();
   return core::Success();
}

void KubernetesResourceUtilizationStream::cleanup()
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   // startTimer and endPolling check this flag under the same mutex. Once it is set, they arm no
   // timer and report no record.
   cleanedUp_ = true;
   boost::system::error_code ec;
   timer_.cancel(ec);
}

bool KubernetesResourceUtilizationStream::isStopped()
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   return cleanedUp_ || ended_;
}

void KubernetesResourceUtilizationStream::getMetrics()
{
   if (isStopped())
      return;

   // Both callbacks capture the shared pointer, which keeps the stream alive until the API
   // answers, even if its owner has let go of it.
   boost::shared_ptr<KubernetesResourceUtilizationStream> self = shared_from_this();
   api_->getJobPods(
      jobId_,
      [self](const core::json::Array& pods) { self->onPods(pods); },
      [self](const core::Error& error) {
         bool listedBefore;
         {
            boost::lock_guard<boost::mutex> lock(self->mutex_);
            // This records whether a pod list was ever received. onPollFailed uses it to decide
            // whether a 401 or 403 counts as a passing refusal.
            listedBefore = self->podsListed_;
         }
         self->onPollFailed(error, listedBefore);
      });
}

void KubernetesResourceUtilizationStream::onPods(const core::json::Array& pods)
{
   if (isStopped())
      return;

   if (pods.empty())
   {
      // Nothing more is asked of this poll: it was answered.
      noteAnswer(&podsListed_);
      bool gone;
      {
         boost::lock_guard<boost::mutex> lock(mutex_);
         // The count covers empty lists in a row only. With the default of 6, the sixth empty list
         // ends the polling. With a bound of 0, the first empty list ends it, because 1 >= 0.
         gone = ++pollsWithoutPods_ >= maxPollsWithoutPods_;
      }
      if (gone)
      {
         util::debugLog([this] {
            return "Ending resource stream of job " + jobId_ + ": the job has no pods";
         });
         endPolling();
      }
      else
      {
         startTimer(NoDataPollSeconds);
      }
      return;
   }

   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      // A list with pods resets the gap count, so that only consecutive empty polls count as a
      // deleted job.
      pollsWithoutPods_ = 0;
      podsListed_ = true;
   }

   // The pod that runs the job now: a replacement's figures once the Job controller has replaced
   // the first one.
   const core::json::Object* current = currentPodOf(pods);
   if (!current)
   {
      // This case is reached when currentPodOf finds no pod object in a non-empty list.
      onError(core::json::jsonRpcError(core::json::errors::ParamTypeMismatch, ERROR_LOCATION));
      return;
   }
   const core::json::Object& pod = *current;

   std::string podName;
   core::Error error = getPodNameFromPodObject(pod, &podName);
   if (error)
   {
      onError(error);
      return;
   }

   // A pod that has ended has no metrics any more, and the job has no other: polling on would
   // never find any.
   if (hasPodEnded(pod))
   {
      util::debugLog([this, podName] {
         return "Ending resource stream of job " + jobId_ + ": pod " + podName + " has ended";
      });
      endPolling();
      return;
   }

   boost::shared_ptr<KubernetesResourceUtilizationStream> self = shared_from_this();
   // The metrics are asked for by pod name. Their answer goes to onMetrics, and every failure goes
   // to onMetricsError.
   api_->getPodMetrics(
      podName,
      [self](const core::json::Object& metrics) { self->onMetrics(metrics); },
      [self](const core::Error& error) { self->onMetricsError(error); });
}

void KubernetesResourceUtilizationStream::onMetricsError(const core::Error& error)
{
   // The metrics API answers 404 until it has measured the pod.
   if (error.getProperty("StatusCode") == "404")
   {
      // A 404 counts as an answer. It resets failedPolls_ and marks metricsAnswered_, so a later
      // 401 or 403 from the metrics API is treated as passing.
      noteAnswer(&metricsAnswered_);
      startTimer(NoDataPollSeconds);
      return;
   }
   bool answeredBefore;
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      answeredBefore = metricsAnswered_;
   }
   onPollFailed(error, answeredBefore);
}

void KubernetesResourceUtilizationStream::onPollFailed(const core::Error& error, bool answeredBefore)
{
   if (isStopped())
      return;

   // Without a status the request got no answer (a connection that failed, a body cut off).
   const std::string status = error.getProperty("StatusCode");
   // An empty status or a transient status always counts as passing. A 401 or 403 counts only if a
   // request of the same kind was answered before. Any other status leaves giveUp true and ends
   // the polling at once, without counting.
   const bool passing = status.empty() || KubernetesApi::isTransientStatus(status) ||
                        (KubernetesApi::isAccessRefusal(status) && answeredBefore);
   bool giveUp = true;
   if (passing)
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      // With MaxFailedPolls at 12 and polls 10 s apart, the twelfth passing failure in a row ends
      // the stream. Any answer resets the count through noteAnswer.
      giveUp = ++failedPolls_ >= MaxFailedPolls;
   }
   if (giveUp)
   {
      if (passing)
         LOG_ERROR_MESSAGE("Could not poll the resources of job " + jobId_ + " " + std::to_string(MaxFailedPolls) +
                           " times in a row: ending the resource stream");
      onError(error);
      return;
   }
   LOG_WARNING_MESSAGE("Polling the resources of job " + jobId_ + " again later: " + error.summary() + " " +
                       error.getProperty("description"));
   startTimer(NoDataPollSeconds);
}

void KubernetesResourceUtilizationStream::noteAnswer(bool* answered)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   *answered = true;
   // Because any answer resets this counter, refusals from pod listing and refusals from metrics
   // share one count of failures in a row.
   failedPolls_ = 0;
}

void KubernetesResourceUtilizationStream::onMetrics(const core::json::Object& metrics)
{
   if (isStopped())
      return;
   // The answer is noted before its body is checked, so a malformed body still ends the run of
   // refusals before onError ends the polling.
   noteAnswer(&metricsAnswered_);

   std::string window;
   core::json::Array containers;
   // Both "window" and "containers" are required. A missing member is treated as an error and ends
   // the stream.
   core::Error error = core::json::readObject(metrics, "window", &window, "containers", &containers);
   if (error)
   {
      onError(error);
      return;
   }

   if (containers.empty())
   {
      startTimer(NoDataPollSeconds);
      return;
   }

   // Only the first container's usage is read. The other containers of the pod are not reported.
   if (!containers.front().isObject())
   {
      onError(core::json::jsonRpcError(core::json::errors::ParamTypeMismatch, ERROR_LOCATION));
      return;
   }

   core::json::Object usage;
   std::string cpu, memory;
   error = core::json::readObject(containers.front().getObject(), "usage", &usage);
   if (!error)
      error = core::json::readObject(usage, "cpu", &cpu, "memory", &memory);
   if (error)
   {
      onError(error);
      return;
   }

   emitResourceUtilization(cpu, memory);
   // The next poll comes after the metrics window, which getKubernetesWindow turns into the
   // seconds that startTimer takes.
   startTimer(getKubernetesWindow(window));
}

core::json::Object KubernetesResourceUtilizationStream::makeMetricsRecord(const std::string& cpu,
                                                                          const std::string& memory)
{
   core::json::Object record;
   record["cpuPercent"] = kubernetesCpuToPercent(cpu);

   double bytes = 0;
   if (readMemoryBytes(memory, &bytes))
      record["virtualMemory"] = bytes / 1024.0 / 1024.0;
   else
      LOG_ERROR_MESSAGE("Could not parse Kubernetes memory usage: " + memory);

   return record;
}

void KubernetesResourceUtilizationStream::emitResourceUtilization(const std::string& cpu,
                                                                  const std::string& memory)
{
   if (isStopped())
      return;
   // false marks this as an ordinary record. Only endPolling reports the final, empty record with
   // true.
   reportMetrics(makeMetricsRecord(cpu, memory), false);
}

void KubernetesResourceUtilizationStream::onError(const core::Error& error)
{
   LOG_ERROR(error);
   endPolling();
}

void KubernetesResourceUtilizationStream::endPolling()
{
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      // This check makes the final record go out at most once, and never after cleanup.
      if (cleanedUp_ || ended_)
         return;
      ended_ = true;
      boost::system::error_code ec;
      timer_.cancel(ec);
   }
   // Outside the mutex: the base's own mutex is taken before this one when it cleans up.
   reportMetrics(core::json::Object(), true);
}

void KubernetesResourceUtilizationStream::startTimer(int seconds)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   if (cleanedUp_ || ended_)
      return;

   // pollDelay_ is read under the mutex that setPollDelay also holds.
   timer_.expires_after(core::date_time::toSteadyDuration(pollDelay_(seconds)));
   // The timer holds only a weak pointer, so a pending wait does not keep the stream alive. The
   // destructor cancels the wait instead.
   boost::weak_ptr<KubernetesResourceUtilizationStream> weakThis = shared_from_this();
   // Setting the expiry cancels any wait still pending, so only one wait is ever live. The older
   // wait completes with operation_aborted.
   timer_.async_wait(boost::bind(&KubernetesResourceUtilizationStream::onTimerCallback,
                                 weakThis,
                                 _1));
}

void KubernetesResourceUtilizationStream::onTimerCallback(
   const boost::weak_ptr<KubernetesResourceUtilizationStream>& weakThis,
   const boost::system::error_code& ec)
{
   // Aborted waits come from cleanup, endPolling, the destructor or re-arming the timer, and none
   // of them is a reason to poll.
   if (ec == boost::asio::error::operation_aborted)
      return;
   // If the stream has already been destroyed, the lock yields null and no poll follows.
   if (boost::shared_ptr<KubernetesResourceUtilizationStream> self = weakThis.lock())
      self->getMetrics();
}

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
