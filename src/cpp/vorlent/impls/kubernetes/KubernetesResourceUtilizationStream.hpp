/*
 * KubernetesResourceUtilizationStream.hpp
 *
 * A job's CPU and memory figures from the Kubernetes metrics API: polls the metrics of the job's
 * first pod and reports the first container's CPU use in percent of one core ("cpuPercent") and
 * its memory use in mebibytes ("virtualMemory"), polling again after the metrics window.
 *
 * While the pod has no metrics yet (404) or no containers, the next poll comes 10 seconds later.
 * So does the next poll after a refusal that a busy or restarting cluster gives (a connection that
 * fails, 429, 500, 502, 503, 504; 401 and 403 of a request that was answered before, as a
 * restarted API server refuses until it has loaded its tokens and roles).
 * Polling ends with a final empty record:
 *  - after an error (the pod list, the pod name, a metrics answer other than 404 and the refusals
 *    above, a metrics object that lacks a member), and after MaxFailedPolls polls in a row that
 *    such refusals failed;
 *  - once the first pod's phase is "Succeeded" or "Failed": the job has ended;
 *  - once the job has had no pod for maxPollsWithoutPods polls in a row: it has been deleted.
 * cleanup() stops the polling at once: no timer is armed and no record reported afterwards.
 *
 * The stream must be owned by a shared pointer before init() is called.
 */

#ifndef VORLENT_IMPLS_KUBERNETES_KUBERNETES_RESOURCE_UTILIZATION_STREAM_HPP
#define VORLENT_IMPLS_KUBERNETES_KUBERNETES_RESOURCE_UTILIZATION_STREAM_HPP

#include <cstdint>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <core/Error.hpp>
#include <core/json/Json.hpp>

#include <vorlent/impls/ResourceUtilizationStream.hpp>
#include <vorlent/impls/kubernetes/KubernetesApi.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

class KubernetesResourceUtilizationStream
   : public ResourceUtilizationStream,
     public boost::enable_shared_from_this<KubernetesResourceUtilizationStream>
{
public:
   // Turns the seconds until the next poll into the timer's delay.
   typedef boost::function<boost::posix_time::time_duration(int seconds)> PollDelayFunction;

   // Seconds until the next poll when there is nothing to report yet.
   static const int NoDataPollSeconds = 10;

   // Polls in a row that find no pod of the job before the polling ends.
   static const unsigned DefaultMaxPollsWithoutPods = 6;

   // Polls in a row that refusals of a busy or restarting cluster fail before the polling ends:
   // two minutes without figures.
   static const unsigned MaxFailedPolls = 12;

   KubernetesResourceUtilizationStream(const std::string& jobId,
                                       uint64_t requestId,
                                       const boost::shared_ptr<KubernetesApi>& api,
                                       const DataCallback& onData);

   ~KubernetesResourceUtilizationStream() override;

   // Runs the first poll and returns Success at once.
   core::Error init() override;

   // Stops the polling at once.
   void cleanup() override;

   // Replaces the poll delay (seconds as they are by default) and the bound on polls without
   // pods; meant for tests. Call before init().
   void setPollDelay(const PollDelayFunction& pollDelay);
   void setMaxPollsWithoutPods(unsigned maxPolls);

   // The record of one poll: "cpuPercent" from the CPU quantity (any Kubernetes suffix; 0 for a
   // text that is not a quantity) and "virtualMemory" in mebibytes from the memory text, left
   // out, after logging "Could not parse Kubernetes memory usage: <text>", when that text is not
   // digits with an optional K, M, G, T, P or E and an optional i.
   static core::json::Object makeMetricsRecord(const std::string& cpu, const std::string& memory);

   static void onTimerCallback(const boost::weak_ptr<KubernetesResourceUtilizationStream>& weakThis,
                               const boost::system::error_code& ec);

private:
   // One poll.
   void getMetrics();

   void onPods(const core::json::Array& pods);
   void onMetrics(const core::json::Object& metrics);
   void onMetricsError(const core::Error& error);
   // A request of the poll failed; answeredBefore: a request of its kind was answered before.
   void onPollFailed(const core::Error& error, bool answeredBefore);
   // A request of the poll was answered: the refusals in a row are over.
   void noteAnswer(bool* answered);

   void emitResourceUtilization(const std::string& cpu, const std::string& memory);

   // Logs the error and ends the polling.
   void onError(const core::Error& error);

   // Reports the final empty record, once, unless the stream has been cleaned up.
   void endPolling();

   // Arms the poll timer for the next poll; nothing after cleanup or the end of the polling.
   void startTimer(int seconds);

   bool isStopped();

   const std::string jobId_;
   const boost::shared_ptr<KubernetesApi> api_;

   // Guards the members below: the timer is armed and cancelled from different threads.
   boost::mutex mutex_;
   boost::asio::steady_timer timer_;
   bool cleanedUp_;
   bool ended_;
   unsigned pollsWithoutPods_;
   unsigned maxPollsWithoutPods_;
   unsigned failedPolls_;
   bool podsListed_;
   bool metricsAnswered_;
   PollDelayFunction pollDelay_;
};

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
