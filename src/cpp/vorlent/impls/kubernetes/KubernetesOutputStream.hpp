/*
 * KubernetesOutputStream.hpp
 *
 * A job's console output from the cluster: follows the log of the job's first pod and reports
 * each piece of it, as the HTTP client delivers it, as output of the kind "mixed" (the pod log
 * merges standard output and standard error), each record well-formed UTF-8; the end of the log
 * completes the stream.
 *
 * The stream must be owned by a shared pointer before init() is called. cleanup() stops it at
 * once: a log watch that has not started yet is never started, a running one is closed, and no
 * output or error is reported afterwards.
 */

#ifndef VORLENT_IMPLS_KUBERNETES_KUBERNETES_OUTPUT_STREAM_HPP
#define VORLENT_IMPLS_KUBERNETES_KUBERNETES_OUTPUT_STREAM_HPP

#include <atomic>
#include <string>

#include <boost/enable_shared_from_this.hpp>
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
   // A read gate, when given, paces the reading of the log (see KubernetesApi::watchPodLogs).
   KubernetesOutputStream(const std::string& jobId,
                          const boost::shared_ptr<KubernetesApi>& api,
                          const OutputCallback& onOutput,
                          const ErrorCallback& onError,
                          const KubernetesApi::ReadGate& readGate = KubernetesApi::ReadGate());

   ~KubernetesOutputStream() override;

   // Asks for the job's pods and returns Success at once; the log is followed from the answer.
   core::Error init() override;

   // Nothing: the output ends with the pod's log.
   void endStream() override;

   // Stops the stream at once (see above).
   void cleanup() override;

private:
   void onPods(const core::json::Array& pods);
   void onLogOutput(const std::string& text);
   void onStreamError(const core::Error& error);

   // Calls the error callback unless the stream has been cleaned up.
   void reportError();

   static void onLogOutputCallback(const boost::weak_ptr<KubernetesOutputStream>& weakThis,
                                   const std::string& text);

   const std::string jobId_;
   const boost::shared_ptr<KubernetesApi> api_;
   const KubernetesApi::ReadGate readGate_;

   // Guards the handle against cleanup() running while the pod list is being handled.
   boost::mutex mutex_;
   KubernetesApi::StreamHandle logWatchHandle_;
   std::atomic<bool> cleanedUp_;

   // The beginning of a character that the last piece of the log cut off (at most three bytes);
   // touched only by the log's handlers, which run one at a time.
   std::string utf8Carry_;
};

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
