/*
 * KubernetesApi.hpp
 *
 * The client of the Kubernetes API server: REST exchanges on Jobs, Pods, Services and pod
 * metrics in the namespace "quarvel", the pod watch and followed pod logs, pod exec and attach
 * over websockets, and the composite deletion of a job.
 *
 * Every exchange uses a new HTTP (or HTTPS) client; a pending exchange keeps its client and copies
 * of its handlers alive but not this object, so the REST operations may complete after the caller
 * has dropped its references. Exactly one of an operation's two handlers runs, once, and never
 * inside the call itself; the Sync forms run the exchange on a private event loop on the calling
 * thread and return after the handler has run there.
 *
 *    boost::shared_ptr<KubernetesApi> api =
 *       boost::make_shared<KubernetesApi>(ioContext, "https://cluster:6443/", token);
 *    core::Error error = api->initialize();
 *    api->getJob(jobId, onJob, onError);
 */

#ifndef VORLENT_IMPLS_KUBERNETES_KUBERNETES_API_HPP
#define VORLENT_IMPLS_KUBERNETES_KUBERNETES_API_HPP

#include <cstdint>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <core/Error.hpp>
#include <core/json/Json.hpp>

namespace quarvel {
namespace core {
namespace http {
class IAsyncClient;
class Response;
}  // namespace http
}  // namespace core

namespace vorlent {
namespace impls {
namespace kubernetes {

class IWebsocketClient;
class LookPace;

class KubernetesApi : public boost::enable_shared_from_this<KubernetesApi>
{
public:
   typedef boost::function<void(const core::Error&)> ErrorHandler;
   typedef boost::function<void(const core::json::Object&)> GetResourceHandler;
   // The items are the handler's to keep: it may move them away instead of copying them.
   typedef boost::function<void(core::json::Array&)> GetCollectionHandler;
   // The items of a list and the list's resource version, from which a watch can follow it.
   typedef boost::function<void(core::json::Array&, const std::string&)> GetListHandler;
   // One item of a list read item by item; the item is the handler's to keep.
   typedef boost::function<void(core::json::Object&)> ListItemHandler;
   typedef boost::function<void(const core::json::Object&)> CreateResourceHandler;
   typedef boost::function<void()> DeleteHandler;
   // One event of the pod watch.
   typedef boost::function<void(const core::json::Object&)> OnWatchUpdateHandler;
   // One piece of log text; the empty text marks the end of the log.
   typedef boost::function<void(const std::string&)> OnLogOutputHandler;
   typedef boost::function<void()> ActionCompleteHandler;

   // Refers to the HTTP client of a stream without keeping it alive; destroying it closes the
   // client when that still exists.
   class StreamHandleImpl
   {
   public:
      explicit StreamHandleImpl(const boost::shared_ptr<core::http::IAsyncClient>& client);
      virtual ~StreamHandleImpl();

   private:
      boost::weak_ptr<core::http::IAsyncClient> client_;
   };

   // Dropping the last copy ends the stream.
   typedef boost::shared_ptr<StreamHandleImpl> StreamHandle;

   // The event loop is the one all asynchronous operations run on; it is not owned. The URL and
   // the token are kept unchanged; the token goes only into Authorization headers.
   KubernetesApi(boost::asio::io_context& ioContext,
                 const std::string& apiUrl,
                 const std::string& authToken);

   // Splits the API URL into protocol, host and port; system error 22 "Invalid Kubernetes URL"
   // when it has no http or https scheme, no host, user information or a bad port. An IPv6
   // address is written in brackets ("https://[fd00::1]:6443"). Every request goes below the
   // URL's path, with or without its trailing "/". Called once, before any request.
   core::Error initialize();

   // The event loop that every asynchronous operation runs on; timers of the callers run there too.
   boost::asio::io_context& ioContext() const { return ioContext_; }
   // The pace of the looks at logs' ends that the output streams of this client share.
   const boost::shared_ptr<LookPace>& lookPace() const { return lookPace_; }
   const std::string& apiUrl() const { return apiUrl_; }
   // The scheme as written in the API URL.
   const std::string& protocol() const { return protocol_; }
   // The host name or address; an IPv6 address without its brackets.
   const std::string& host() const { return host_; }
   // The port as written, else "80" for http and "443" for https.
   const std::string& port() const { return port_; }
   // True when the scheme is "https" in any letter case.
   bool isSecure() const;

   // The request target (path and query) of the relative path resolved against the API URL.
   std::string createApiUri(const std::string& relativePath) const;
   // The whole resolved URL.
   std::string createApiUrl(const std::string& relativePath) const;

   // A new HTTP or HTTPS client with the Content-Type, Authorization and Host headers set.
   // Throws when a TLS context cannot be prepared.
   boost::shared_ptr<core::http::IAsyncClient> createKubernetesClient(
      boost::asio::io_context& ioContext) const;
   boost::shared_ptr<core::http::IAsyncClient> createKubernetesClient() const;

   // GET of one resource: status 200 and an object body.
   void getResourceImpl(boost::asio::io_context& ioContext,
                        const std::string& uri,
                        const GetResourceHandler& onResource,
                        const ErrorHandler& onError) const;
   void getResource(const std::string& uri,
                    const GetResourceHandler& onResource,
                    const ErrorHandler& onError) const;
   void getResourceSync(const std::string& uri,
                        const GetResourceHandler& onResource,
                        const ErrorHandler& onError) const;

   // GET of a list: status 200 and an object body whose "items" array holds only objects.
   void getCollectionImpl(boost::asio::io_context& ioContext,
                          const std::string& uri,
                          const GetCollectionHandler& onCollection,
                          const ErrorHandler& onError) const;
   void getCollection(const std::string& uri,
                      const GetCollectionHandler& onCollection,
                      const ErrorHandler& onError) const;
   void getCollectionSync(const std::string& uri,
                          const GetCollectionHandler& onCollection,
                          const ErrorHandler& onError) const;
   // getCollection that hands each item to onItem as soon as it has been read, and then calls
   // onListed, so that a long list never stands in memory whole. Items are handed before the whole
   // answer has been checked: when the list fails after all, onError follows them instead of
   // onListed, with the error that getCollection gives, and what was made of them is to be dropped.
   void getCollectionItemsImpl(boost::asio::io_context& ioContext,
                               const std::string& uri,
                               const ListItemHandler& onItem,
                               const ActionCompleteHandler& onListed,
                               const ErrorHandler& onError) const;
   void getCollectionItemsSync(const std::string& uri,
                               const ListItemHandler& onItem,
                               const ActionCompleteHandler& onListed,
                               const ErrorHandler& onError) const;
   // getCollection that also hands on the list's metadata.resourceVersion ("" when it has none).
   void getListImpl(boost::asio::io_context& ioContext,
                    const std::string& uri,
                    const GetListHandler& onList,
                    const ErrorHandler& onError) const;

   // POST of an object as compact JSON: status 201 and an object body. Another status is system
   // error 71 with the property "StatusCode" (409: an object of that name exists).
   void createResourceImpl(boost::asio::io_context& ioContext,
                           const std::string& uri,
                           const core::json::Object& object,
                           const CreateResourceHandler& onCreated,
                           const ErrorHandler& onError) const;
   void createResource(const std::string& uri,
                       const core::json::Object& object,
                       const CreateResourceHandler& onCreated,
                       const ErrorHandler& onError) const;
   void createResourceSync(const std::string& uri,
                           const core::json::Object& object,
                           const CreateResourceHandler& onCreated,
                           const ErrorHandler& onError) const;

   // DELETE: status 200, or 404 for what is gone already.
   void deleteResourceImpl(boost::asio::io_context& ioContext,
                           const std::string& uri,
                           const DeleteHandler& onDeleted,
                           const ErrorHandler& onError) const;
   void deleteResource(const std::string& uri,
                       const DeleteHandler& onDeleted,
                       const ErrorHandler& onError) const;
   void deleteResourceSync(const std::string& uri,
                           const DeleteHandler& onDeleted,
                           const ErrorHandler& onError) const;

   // One-shot operations on the namespace "quarvel"; names are appended unchanged.
   void getJob(const std::string& jobName,
               const GetResourceHandler& onJob,
               const ErrorHandler& onError) const;
   void getJobs(const GetCollectionHandler& onJobs, const ErrorHandler& onError) const;
   void getJobsSync(const GetCollectionHandler& onJobs, const ErrorHandler& onError) const;
   // getJobsSync item by item, as getCollectionItemsSync.
   void getJobItemsSync(const ListItemHandler& onJob,
                        const ActionCompleteHandler& onListed,
                        const ErrorHandler& onError) const;
   void getJobPods(const std::string& jobId,
                   const GetCollectionHandler& onPods,
                   const ErrorHandler& onError) const;
   // The first Service labelled with the job id, or an empty object when there is none.
   void getJobServiceImpl(boost::asio::io_context& ioContext,
                          const std::string& jobId,
                          const GetResourceHandler& onService,
                          const ErrorHandler& onError) const;
   void getJobService(const std::string& jobId,
                      const GetResourceHandler& onService,
                      const ErrorHandler& onError) const;
   void getJobServiceSync(const std::string& jobId,
                          const GetResourceHandler& onService,
                          const ErrorHandler& onError) const;
   // Every pod of the namespace, with the list's resource version.
   void getPods(const GetListHandler& onPods, const ErrorHandler& onError) const;
   void getPodsSync(const GetListHandler& onPods, const ErrorHandler& onError) const;
   void getPodMetrics(const std::string& podName,
                      const GetResourceHandler& onMetrics,
                      const ErrorHandler& onError) const;
   void createJob(const core::json::Object& job,
                  const CreateResourceHandler& onCreated,
                  const ErrorHandler& onError) const;
   void createService(const core::json::Object& service,
                      const CreateResourceHandler& onCreated,
                      const ErrorHandler& onError) const;
   // A JSON merge patch of a Job (status 200 and the Job as its body).
   void patchJob(const std::string& jobName,
                 const core::json::Object& patch,
                 const GetResourceHandler& onPatched,
                 const ErrorHandler& onError) const;
   void deleteJob(const std::string& jobName,
                  const DeleteHandler& onDeleted,
                  const ErrorHandler& onError) const;
   void deletePod(const std::string& podName,
                  const DeleteHandler& onDeleted,
                  const ErrorHandler& onError) const;
   void deleteService(const std::string& serviceName,
                      const DeleteHandler& onDeleted,
                      const ErrorHandler& onError) const;

   // Follows the watch of every pod of the namespace: one call of onUpdate per event, each under
   // this object's mutex. The watch ends after its first error (104 when the stream ends, 71 for
   // a line that is not a JSON object or a reply that is not streamed, or the transport's error).
   // Without a resource version the cluster first reports every pod as added; with one, the
   // changes after that version. With a time-out (seconds, above 0) the server ends the watch
   // after it. The event of a pod carries what parseWatchEvent keeps of it.
   StreamHandle watchPods(const OnWatchUpdateHandler& onUpdate,
                          const ErrorHandler& onError,
                          const std::string& resourceVersion = std::string(),
                          int64_t timeoutSeconds = 0);

   // Whether the error of a pod watch tells that the server ended its stream (at the watch's
   // time-out, or early), not that the transport failed or a line was bad.
   static bool isWatchEnd(const core::Error& error);

   // Whether a status (an error's "StatusCode") is a refusal that a server or proxy under load or
   // restarting gives for a while: 429, 500, 502, 503, 504.
   static bool isTransientStatus(const std::string& status);

   // Whether a status refuses access: 401, 403. A restarted API server gives them for a while,
   // until it has loaded its tokens and roles, also where it granted the access before.
   static bool isAccessRefusal(const std::string& status);

   // Reads one line of the pod watch into *event; false when it is no JSON object. Of a pod's
   // event only what the job status watcher reads is built: the type, and of the pod its kind,
   // name and labels, and of its status the phase, the host, the conditions' transition times
   // and the containers' states. Any other event (a Status reporting an error, above all) is
   // read whole.
   static bool parseWatchEvent(const std::string& line, core::json::Value* event);

   // "<status message> - <body>" for an error, which goes to the system log: the body of a
   // refusal (a Status object) quoted up to core::log::kQuotedTextBytes; the body of a successful
   // answer, which may hold Jobs and pods with their environments, told by its size only (the
   // debug log has it whole).
   static std::string statusAndQuotedBody(const core::http::Response& response);

   // Asked before each read of a followed log; false holds the reading until the resume function
   // that it was given is called (the HTTP client's read gate).
   typedef boost::function<bool(const boost::function<void()>& resume)> ReadGate;

   // What a read of a pod's log asks for.
   struct LogRequest
   {
      LogRequest() : follow(true), timestamps(false) {}

      // The log as it grows, until the container ends; else the log as it is now.
      bool follow;
      // Every line begins with the time stamp of its first entry (RFC 3339 with nanoseconds)
      // and a space.
      bool timestamps;
      // Only the entries logged at or after this RFC 3339 time; empty for the whole log.
      std::string sinceTime;
      // Only this many of the log file's last entries (the kubelet reads them from the file's
      // end); negative for all of them.
      int tailLines = -1;
      // At most this many bytes of the answer, counted from its beginning (after tailLines and
      // sinceTime, stamps included): the kubelet cuts the entry that reaches the limit there and
      // ends the answer. Zero or negative for no limit.
      int limitBytes = -1;
   };

   // Called once when the server has accepted a log read (status 200), before any of its text.
   typedef boost::function<void()> OnLogAcceptedHandler;

   // Reads a pod's log: each piece of text as it arrives, then one empty text at the end. A
   // read gate, when given, paces the reading of the log's socket. A refusal (a status other
   // than 200, chunked or not) is system error 71 with the property "StatusCode", and
   // "RetryAfter" when the server sent that header.
   StreamHandle watchPodLogs(const std::string& podName,
                             const OnLogOutputHandler& onOutput,
                             const ErrorHandler& onError,
                             const ReadGate& readGate = ReadGate(),
                             const LogRequest& request = LogRequest(),
                             const OnLogAcceptedHandler& onAccepted = OnLogAcceptedHandler());

   // A websocket client for the URL carrying the Authorization header; TLS for https. It offers
   // the stream subprotocols of version 4 and 1 and is bounded by the exchange timeout.
   boost::shared_ptr<IWebsocketClient> createWsClient(const std::string& url) const;

   // The bound of every exec and attach exchange (20 s unless set): one that has not ended by then
   // is cut off and fails. Tests shorten it.
   void setExchangeTimeout(const boost::posix_time::time_duration& timeout) { exchangeTimeout_ = timeout; }

   // Whether a failed exec leaves unknown whether its command ran: the connection was open (or
   // the bound passed) and then failed before the server said how the command ended.
   static bool isUnknownOutcome(const core::Error& error);

   // Runs the command line in the pod through the POSIX shell (/bin/sh -c) and waits for its
   // outcome: the completion handler when the server reports success, the error handler when
   // the command could not run or failed (its Status on the error channel), or the exchange did.
   // A Status once received is the outcome, whatever becomes of the connection after it.
   void execPod(const std::string& podName,
                const std::string& command,
                const ActionCompleteHandler& onComplete,
                const ErrorHandler& onError);

   // Writes the text and a line feed into the pod's standard input.
   void writeStdinToPod(const std::string& podName,
                        const std::string& text,
                        const ActionCompleteHandler& onComplete,
                        const ErrorHandler& onError);

   // Writes the text into the job's first pod in phase "Running"; when there is none, nothing is
   // written and neither handler runs.
   void writeStdinToJob(const std::string& jobId,
                        const std::string& text,
                        const ActionCompleteHandler& onComplete,
                        const ErrorHandler& onError);

   // Deletes the Job, then its Service, then its pods; the first failure stops the chain.
   void fullyDeleteJob(const std::string& jobId,
                       const DeleteHandler& onDeleted,
                       const ErrorHandler& onError);

   // Deletes the job's Service when it has one.
   void deleteJobService(const std::string& jobId,
                         const DeleteHandler& onDeleted,
                         const ErrorHandler& onError);

   // Deletes every pod of the job; success once all deletions have succeeded, the error handler
   // at most once per call.
   void deleteJobPods(const std::string& jobId,
                      const DeleteHandler& onDeleted,
                      const ErrorHandler& onError);

   // Ends the blocking call now running (the start-up load) and every later one at once: each
   // reports system error 125 "Stopped before the Kubernetes API answered" to its error handler
   // (possibly after its own handler, when the answer came in the same moment). Any thread may
   // call it; a stop asked for during start-up uses it.
   void interruptSyncCalls();

private:
   // Runs the exchange that `start` begins on a private event loop on the calling thread until
   // it has no work left, or until interruptSyncCalls.
   template <typename Start>
   void syncCall(const Start& start, const ErrorHandler& onError) const;

   // A new client whose request has the method and target, or an empty pointer after the
   // failure has been posted to the error handler.
   boost::shared_ptr<core::http::IAsyncClient> newClient(boost::asio::io_context& ioContext,
                                                         const std::string& method,
                                                         const std::string& uri,
                                                         const ErrorHandler& onError) const;

   // createApiUrl with the scheme in lower case, as the websocket library accepts it.
   std::string createWebsocketUrl(const std::string& relativePath) const;

   // Runs the exec exchange of the URL without standard input and reports its outcome.
   void runCommand(const std::string& url,
                   const std::string& failureMessage,
                   const ActionCompleteHandler& onComplete,
                   const ErrorHandler& onError);

   // Writes byte 0, the text and a line feed as one message after the server's first message.
   void writeToStdinChannel(const std::string& url,
                            const std::string& text,
                            const std::string& failureMessage,
                            const ActionCompleteHandler& onComplete,
                            const ErrorHandler& onError);

   boost::asio::io_context& ioContext_;
   const boost::shared_ptr<LookPace> lookPace_;
   const std::string apiUrl_;
   const std::string authToken_;
   std::string protocol_;
   std::string host_;
   std::string port_;
   // The API URL without query and fragment, its path ending in "/": the base of every request.
   std::string baseUrl_;
   // The value of the Host header: the host (an IPv6 address in brackets), ":" and the port.
   std::string hostHeader_;
   // The private loop of the blocking call now running, and whether they are interrupted.
   mutable std::mutex syncMutex_;
   mutable boost::asio::io_context* runningSync_ = nullptr;
   bool syncInterrupted_ = false;
   boost::posix_time::time_duration exchangeTimeout_ = boost::posix_time::seconds(20);
   // Held while the pod watch is split into events and each event is handled; shared with the
   // pending watches.
   boost::shared_ptr<boost::mutex> mutex_;
};

}  // namespace kubernetes
}  // namespace impls
}  // namespace vorlent
}  // namespace quarvel

#endif  // VORLENT_IMPLS_KUBERNETES_KUBERNETES_API_HPP
