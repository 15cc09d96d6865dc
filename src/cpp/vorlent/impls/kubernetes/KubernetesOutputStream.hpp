/*
 * KubernetesOutputStream.hpp
 *
 * A job's console output from the cluster: follows the log of the job's first pod and reports
 * each piece of it, as the HTTP client delivers it, as output of the kind "mixed" (the pod log
 * merges standard output and standard error), each record well-formed UTF-8. The stream is
 * complete only when the log has ended and the pod's container has ended too.
 *
 * A log that breaks off (the connection or TLS session cut mid-body, a chunked body without its
 * last chunk, a clean end while the container still runs: an idle time-out of a proxy, a kubelet
 * restart) is resumed by counting bytes: the log is asked for again from its start, and the bytes
 * already reported are skipped, so that no line is lost or repeated. The log API has no offset,
 * and its timestamps have a resolution that cannot tell lines of the same instant apart. A resumed
 * log that brings nothing new is tried again after growing delays; after MaxResumes such attempts
 * in a row the stream ends with an error.
 *
 * The stream must be owned by a shared pointer before init() is called. cleanup() stops it at
 * once: a log watch that has not started yet is never started, a running one is closed, a
 * pending resume is cancelled, and no output or error is reported afterwards.
 */

#ifndef VORLENT_IMPLS_KUBERNETES_KUBERNETES_OUTPUT_STREAM_HPP
#define VORLENT_IMPLS_KUBERNETES_KUBERNETES_OUTPUT_STREAM_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <core/Error.hpp>
#include <core/json/Json.hpp>

#include <vorlent/impls/OutputStream.hpp>
#include <vorlent/impls/kubernetes/KubernetesApi.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

class KubernetesOutputStream : public OutputStream,
                               public boost::enable_shared_from_this<KubernetesOutputStream>
{
public:
   // The delay before a resume, given the number of resumes in a row that brought nothing new.
   typedef boost::function<std::chrono::milliseconds(unsigned attempt)> ResumeDelayFunction;

   // Resumes in a row without new output before the stream ends with an error.
   static constexpr unsigned MaxResumes = 6;

   // The default delays: at once, then 0.5 s doubling.
   static std::chrono::milliseconds defaultResumeDelay(unsigned attempt);

   // A read gate, when given, paces the reading of the log (see KubernetesApi::watchPodLogs).
   KubernetesOutputStream(const std::string& jobId,
                          const boost::shared_ptr<KubernetesApi>& api,
                          const OutputCallback& onOutput,
                          const ErrorCallback& onError,
                          const KubernetesApi::ReadGate& readGate = KubernetesApi::ReadGate());

   ~KubernetesOutputStream() override;

   // For tests: replaces the resume delays (an empty function restores the default).
   void setResumeDelay(const ResumeDelayFunction& resumeDelay);

   // Asks for the job's pods and returns Success at once; the log is followed from the answer.
   core::Error init() override;

   // Nothing: the output ends with the pod's log.
   void endStream() override;

   // Stops the stream at once (see above).
   void cleanup() override;

private:
   void onPods(const core::json::Array& pods);
   void openLog();
   void onLogOutput(const std::string& text);
   void onStreamError(const core::Error& error);

   // The log has ended cleanly: complete when the container has ended, else resume.
   void onLogEnded();
   void onPodsAtLogEnd(const core::json::Array& pods);
   void resume(const std::string& why);
   void onResumeTimer(const boost::system::error_code& ec);

   // Reports the text, keeping the beginning of a character that the text cuts off.
   void reportText(const std::string& text);
   void finish();

   // Calls the error callback unless the stream has been cleaned up.
   void reportError();

   static void onLogOutputCallback(const boost::weak_ptr<KubernetesOutputStream>& weakThis,
                                   const std::string& text);

   const std::string jobId_;
   const boost::shared_ptr<KubernetesApi> api_;
   const KubernetesApi::ReadGate readGate_;

   // Guards the handle and the timer against cleanup() running meanwhile.
   boost::mutex mutex_;
   KubernetesApi::StreamHandle logWatchHandle_;
   boost::asio::steady_timer resumeTimer_;
   ResumeDelayFunction resumeDelay_;
   std::atomic<bool> cleanedUp_;

   // The rest is touched only by one step at a time of the chain pod list, log, pod list, timer,
   // log, ... each started by the one before.
   std::string podName_;
   // bytes of the log received and reported so far, and those a resumed log has still to skip
   std::uint64_t delivered_ = 0;
   std::uint64_t toSkip_ = 0;
   unsigned resumesWithoutOutput_ = 0;
   std::chrono::steady_clock::time_point openedAt_;

   // The beginning of a character that the last piece of the log cut off (at most three bytes).
   std::string utf8Carry_;
};

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
