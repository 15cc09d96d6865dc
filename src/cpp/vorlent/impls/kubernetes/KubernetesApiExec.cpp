/*
 * KubernetesApiExec.cpp
 *
 * Pod exec and attach over websockets, writing a job's standard input, and the deletion of a job
 * with its Service and pods.
 */

#include <vorlent/impls/kubernetes/KubernetesApi.hpp>

#include <atomic>
#include <cctype>
#include <cstdint>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <core/Log.hpp>
#include <core/http/Header.hpp>
#include <core/http/Util.hpp>
#include <core/json/Json.hpp>
#include <core/json/JsonReaders.hpp>
#include <vorlent/impls/kubernetes/KubernetesObjectHelpers.hpp>
#include <vorlent/impls/kubernetes/WebsocketClient.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

using core::Error;
namespace json = core::json;

namespace {

// Where one exec or attach exchange stands; its handlers run one at a time.
enum class StdinState
{
   Waiting,  // no message from the server yet
   Written,  // the text went out
   Failed    // the caller has been told of a failure
};

// The channel of the Kubernetes stream protocols on which the server reports how the command
// ended.
constexpr char kErrorChannel = 3;

// What one exec exchange has learnt of its command; its handlers run one at a time.
struct ExecOutcome
{
   bool opened = false;
   bool messageSeen = false;
   // the server has said how the command ended
   bool statusSeen = false;
   bool reported = false;
   // why the command failed; empty while nothing says it did
   std::string failure;

   // The error channel holds a Status object (protocol versions 4 and 5: "Success", or
   // "Failure" with a message, e.g. a program missing in the image or a non-zero exit code) or,
   // in the older versions, the text of an error; those send nothing when the command succeeds.
   void readStatus(const std::string& text)
   {
      statusSeen = true;
      json::Value value;
      if (json::parse(text, &value) && value.isObject())
      {
         const json::Object& status = value.getObject();
         if (status["status"].isString() && status["status"].getString() == "Success")
            return;
         const json::Value& message = status["message"];
         failure = message.isString() && !message.getString().empty() ? message.getString() : text;
         return;
      }
      failure = text;
   }
};

// The subprotocols offered for exec and attach: version 4 ends every exec with a Status on the
// error channel, success included, so that the outcome is known even when the connection is cut
// before its closing handshake; the first version is the fallback of an older server.
const std::vector<std::string>& streamSubprotocols()
{
   static const std::vector<std::string> subprotocols = {"v4.channel.k8s.io", "channel.k8s.io"};
   return subprotocols;
}

const char* const kOutcomeProperty = "outcome";

}  // namespace

boost::shared_ptr<IWebsocketClient> KubernetesApi::createWsClient(const std::string& url) const
{
   std::vector<core::http::Header> headers;
   headers.push_back(core::http::Header("Authorization", "Bearer " + authToken_));
   boost::shared_ptr<IWebsocketClient> client;
   if (isSecure())
      client = boost::make_shared<WebsocketClient<true> >(ioContext_, url, headers, streamSubprotocols());
   else
      client = boost::make_shared<WebsocketClient<false> >(ioContext_, url, headers, streamSubprotocols());
   client->setTimeout(exchangeTimeout_);
   return client;
}

bool KubernetesApi::isUnknownOutcome(const Error& error)
{
   return error && error.getProperty(kOutcomeProperty) == "unknown";
}

std::string KubernetesApi::createWebsocketUrl(const std::string& relativePath) const
{
   // the websocket library takes only lower-case schemes
   std::string url = createApiUrl(relativePath);
   std::string::size_type schemeEnd = url.find("://");
   if (schemeEnd != std::string::npos)
   {
      for (std::string::size_type i = 0; i < schemeEnd; ++i)
         url[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(url[i])));
   }
   return url;
}

void KubernetesApi::writeToStdinChannel(const std::string& url,
                                        const std::string& text,
                                        const std::string& failureMessage,
                                        const ActionCompleteHandler& onComplete,
                                        const ErrorHandler& onError)
{
   boost::shared_ptr<IWebsocketClient> client = createWsClient(url);
   boost::shared_ptr<StdinState> state = boost::make_shared<StdinState>(StdinState::Waiting);

   // channel 0 is standard input in the Kubernetes stream protocol
   std::string message(1, '\0');
   message += text;
   message += '\n';

   // A failure after the text went out (the server dropping the connection instead of closing
   // it) changes nothing: the caller has been told, and only once.
   WebsocketErrorHandler onExchangeError = [state, failureMessage, onError](const Error& error) {
      if (*state != StdinState::Waiting)
         return;
      *state = StdinState::Failed;
      core::log::logErrorMessage(failureMessage, ERROR_LOCATION);
      onError(error);
   };

   // The client holds this handler, so the handler must not hold the client: an exchange still
   // under way when the event loop stops would keep both (and whatever the caller's handlers
   // hold) for ever. The connection keeps the client while it runs this handler.
   boost::weak_ptr<IWebsocketClient> weakClient = client;
   WebsocketMessageHandler onMessage = [state, message, weakClient, onComplete,
                                        onError](const std::string&) {
      boost::shared_ptr<IWebsocketClient> client = weakClient.lock();
      if (!client || *state != StdinState::Waiting)
         return;
      Error error = client->write(message);
      if (error)
      {
         *state = StdinState::Failed;
         onError(error);
         client->close();
         return;
      }
      *state = StdinState::Written;
      client->close();
      onComplete();
   };

   // A server that closes before its first message leaves the text unwritten: that is a failure.
   WebsocketCloseHandler onClose = [state, onExchangeError]() {
      if (*state != StdinState::Waiting)
         return;
      onExchangeError(core::systemError(
         104, "Websocket connection closed before the server sent any message", ERROR_LOCATION));
   };

   client->execute([]() {}, onMessage, onClose, onExchangeError);
}

void KubernetesApi::execPod(const std::string& podName,
                            const std::string& command,
                            const ActionCompleteHandler& onComplete,
                            const ErrorHandler& onError)
{
   // The POSIX shell is in every image that has a shell at all (bash is not). The command line
   // is its -c argument, so the command's outcome is known when the exchange ends.
   std::string url = createWebsocketUrl("api/v1/namespaces/quarvel/pods/" + podName +
                                        "/exec?command=%2Fbin%2Fsh&command=-c&command=" +
                                        core::http::util::urlEncode(command) +
                                        "&stdout=true&stderr=true");
   runCommand(url, "Could not exec command for pod: " + podName, onComplete, onError);
}

void KubernetesApi::runCommand(const std::string& url,
                               const std::string& failureMessage,
                               const ActionCompleteHandler& onComplete,
                               const ErrorHandler& onError)
{
   boost::shared_ptr<IWebsocketClient> client = createWsClient(url);
   boost::shared_ptr<ExecOutcome> outcome = boost::make_shared<ExecOutcome>();

   // Reports the outcome that the server gave: a failure when it said the command failed.
   auto reportStatus = [outcome, onComplete, onError]() {
      outcome->reported = true;
      if (outcome->failure.empty())
         onComplete();
      else
         onError(core::systemError(71, core::log::quoted("The command failed: ", outcome->failure), ERROR_LOCATION));
   };

   // The Status on the error channel is the outcome: a connection cut, or a server that goes
   // silent, after it changes nothing. Without one, a failure once the connection was open
   // leaves unknown whether the command ran.
   WebsocketErrorHandler onExchangeError = [outcome, failureMessage, onError,
                                            reportStatus](const Error& error) {
      if (outcome->reported)
         return;
      if (outcome->statusSeen)
      {
         reportStatus();
         return;
      }
      outcome->reported = true;
      core::log::logErrorMessage(failureMessage, ERROR_LOCATION);
      Error reported = error;
      if (outcome->opened || error.code().value() == 110)
         reported.addProperty(kOutcomeProperty, "unknown");
      onError(reported);
   };

   // The command's output is not looked at; the error channel carries its outcome.
   WebsocketMessageHandler onMessage = [outcome](const std::string& payload) {
      outcome->messageSeen = true;
      if (payload.size() > 1 && payload[0] == kErrorChannel)
         outcome->readStatus(payload.substr(1));
   };

   // The server closes the exchange when the command has ended, after its status.
   WebsocketCloseHandler onClose = [outcome, onExchangeError, reportStatus]() {
      if (outcome->reported)
         return;
      if (!outcome->messageSeen)
      {
         onExchangeError(core::systemError(
            104, "Websocket connection closed before the server sent any message", ERROR_LOCATION));
         return;
      }
      reportStatus();
   };

   client->execute([outcome]() { outcome->opened = true; }, onMessage, onClose, onExchangeError);
}

void KubernetesApi::writeStdinToPod(const std::string& podName,
                                    const std::string& text,
                                    const ActionCompleteHandler& onComplete,
                                    const ErrorHandler& onError)
{
   std::string url =
      createWebsocketUrl("api/v1/namespaces/quarvel/pods/" + podName + "/attach?stdin=true");
   writeToStdinChannel(url, text, "Could not write stdin for pod: " + podName, onComplete,
                       onError);
}

void KubernetesApi::writeStdinToJob(const std::string& jobId,
                                    const std::string& text,
                                    const ActionCompleteHandler& onComplete,
                                    const ErrorHandler& onError)
{
   boost::shared_ptr<KubernetesApi> self = shared_from_this();
   getJobPods(
      jobId,
      [self, text, onComplete, onError](const json::Array& pods) {
         for (const json::Value& pod : pods)
         {
            json::Object metadata, status;
            std::string name, phase;
            Error error = json::readObject(pod.getObject(), "metadata", &metadata, "status",
                                           &status);
            if (!error)
               error = json::readObject(metadata, "name", &name);
            if (!error)
               error = json::readObject(status, "phase", &phase);
            if (error)
            {
               onError(error);
               return;
            }
         }
         // The pod that runs the job now: the newest running one that is not being deleted (a pod
         // that the Job controller is replacing would take the text with it).
         const json::Object* current = currentPodOf(pods);
         std::string name;
         if (current && !isMarkedForDeletion(*current) && isRunningPod(*current) &&
             !getPodNameFromPodObject(*current, &name))
         {
            self->writeStdinToPod(name, text, onComplete, onError);
            return;
         }
         // no running pod: nothing to write to, nothing to report
      },
      onError);
}

void KubernetesApi::fullyDeleteJob(const std::string& jobId,
                                   const DeleteHandler& onDeleted,
                                   const ErrorHandler& onError)
{
   boost::shared_ptr<KubernetesApi> self = shared_from_this();
   deleteJob(
      jobId,
      [self, jobId, onDeleted, onError]() {
         self->deleteJobService(
            jobId, [self, jobId, onDeleted, onError]() {
               self->deleteJobPods(jobId, onDeleted, onError);
            },
            onError);
      },
      onError);
}

void KubernetesApi::deleteJobService(const std::string& jobId,
                                     const DeleteHandler& onDeleted,
                                     const ErrorHandler& onError)
{
   boost::shared_ptr<KubernetesApi> self = shared_from_this();
   getJobService(
      jobId,
      [self, onDeleted, onError](const json::Object& service) {
         if (service.empty())
         {
            onDeleted();
            return;
         }
         json::Object metadata;
         std::string name;
         Error error = json::readObject(service, "metadata", &metadata);
         if (!error)
            error = json::readObject(metadata, "name", &name);
         if (error)
         {
            onError(error);
            return;
         }
         self->deleteService(name, onDeleted, onError);
      },
      onError);
}

void KubernetesApi::deleteJobPods(const std::string& jobId,
                                  const DeleteHandler& onDeleted,
                                  const ErrorHandler& onError)
{
   // However many pods fail, the caller hears of one failure for the one call.
   boost::shared_ptr<std::atomic<bool> > failed = boost::make_shared<std::atomic<bool> >(false);
   ErrorHandler onFirstError = [failed, onError](const Error& error) {
      if (!failed->exchange(true))
         onError(error);
   };

   boost::shared_ptr<KubernetesApi> self = shared_from_this();
   getJobPods(
      jobId,
      [self, onDeleted, onFirstError](const json::Array& pods) {
         if (pods.empty())
         {
            onDeleted();
            return;
         }
         boost::shared_ptr<std::atomic<std::uint32_t> > deleted =
            boost::make_shared<std::atomic<std::uint32_t> >(0);
         const std::uint32_t count = static_cast<std::uint32_t>(pods.size());
         for (const json::Value& pod : pods)
         {
            json::Object metadata;
            std::string name;
            Error error = json::readObject(pod.getObject(), "metadata", &metadata);
            if (!error)
               error = json::readObject(metadata, "name", &name);
            if (error)
            {
               // the deletions already started go on; the success handler never runs
               onFirstError(error);
               return;
            }
            self->deletePod(
               name,
               [deleted, count, onDeleted]() {
                  if (++*deleted == count)
                     onDeleted();
               },
               onFirstError);
         }
      },
      onFirstError);
}

}  // namespace kubernetes
}  // namespace impls
}  // namespace vorlent
}  // namespace quarvel
