/*
 * KubernetesApiStreams.cpp
 *
 * The pod watch and followed pod logs of the Kubernetes client: requests kept open whose chunked
 * replies are handed on as they arrive.
 */

#include <vorlent/impls/kubernetes/KubernetesApi.hpp>

#include <algorithm>
#include <atomic>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include <core/Log.hpp>
#include <core/http/AsyncClient.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <vorlent/impls/Util.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

using core::Error;
using core::http::IAsyncClient;
using core::http::Response;
namespace json = core::json;

namespace {

// The error's description when the server ends a pod watch's stream.
const char* const kWatchEnd = "watchPods: connection closed";

// The state one pod watch keeps between its chunks.
struct WatchState
{
   WatchState() : ended(false) {}

   // The bytes of an unfinished line; guarded by the client's mutex.
   std::string buffer;

   // Set once the watch has reported its failure: what the HTTP client still hands over after
   // the watch was closed (the rest of the same read, the end mark) is dropped, so that the
   // caller hears of one failure once.
   std::atomic<bool> ended;
};

// What is read of a pod's event: what the job status watcher reads (its age among the pods of its
// Job included: creation and deletion times). The rest of a pod (its spec, the managed fields,
// the images and ids of its containers) is most of its text and is not built.
const json::Selection& podEventSelection()
{
   static const json::Selection selection = [] {
      json::Selection s;
      s.members = {
         {"type", {}},
         {"object",
          {{"kind", {}},
           {"metadata", {{"name", {}}, {"labels", {}}, {"creationTimestamp", {}}, {"deletionTimestamp", {}}}},
           {"status",
            {{"phase", {}},
             {"hostIP", {}},
             {"conditions", {{"lastTransitionTime", {}}}},
             {"containerStatuses", {{"state", {}}}}}}}},
      };
      return s;
   }();
   return selection;
}

bool isPodEvent(const json::Object& event)
{
   const json::Value& object = event["object"];
   return object.isObject() && object.getObject()["kind"] == json::Value("Pod");
}

// A log read that the server refused: its status, its body (which came whole or in chunks) quoted
// as KubernetesApi::statusAndQuotedBody quotes it, and, when sent, the delay it asks for.
Error logRefusal(const Response& response, const std::string& body)
{
   const std::string status = core::log::quoted("", response.statusMessage());
   const bool success = response.statusCode() >= 200 && response.statusCode() < 300;
   Error error = core::systemError(
      71,
      "watchPodLogs: received non-streaming response: " +
         (success ? status + " - a body of " + std::to_string(body.size()) + " bytes"
                  : core::log::quoted(status + " - ", body)),
      ERROR_LOCATION);
   error.addProperty("StatusCode", response.statusCode());
   const std::string retryAfter = response.headerValue("Retry-After");
   if (!retryAfter.empty())
      error.addProperty("RetryAfter", retryAfter);
   return error;
}

const std::size_t kMaxRefusalBody = 4096;

}  // namespace

bool KubernetesApi::parseWatchEvent(const std::string& line, json::Value* event)
{
   if (!json::parse(line, podEventSelection(), event) || !event->isObject())
      return false;
   if (isPodEvent(event->getObject()))
      return true;
   return json::parse(line, event) && event->isObject();
}

bool KubernetesApi::isWatchEnd(const core::Error& error)
{
   return error.code() == boost::system::error_code(104, boost::system::system_category()) &&
          error.getProperty("description") == kWatchEnd;
}

bool KubernetesApi::isTransientStatus(const std::string& status)
{
   return status == "429" || status == "500" || status == "502" || status == "503" || status == "504";
}

bool KubernetesApi::isAccessRefusal(const std::string& status)
{
   return status == "401" || status == "403";
}

KubernetesApi::StreamHandle KubernetesApi::watchPods(const OnWatchUpdateHandler& onUpdate,
                                                     const ErrorHandler& onError,
                                                     const std::string& resourceVersion,
                                                     int64_t timeoutSeconds)
{
   std::string path = "api/v1/namespaces/quarvel/pods?watch=true";
   if (!resourceVersion.empty())
      path += "&resourceVersion=" + resourceVersion;
   if (timeoutSeconds > 0)
      path += "&timeoutSeconds=" + std::to_string(timeoutSeconds);
   boost::shared_ptr<IAsyncClient> client = newClient(ioContext_, "GET", createApiUri(path), onError);
   if (!client)
      return boost::make_shared<StreamHandleImpl>(client);

   boost::shared_ptr<WatchState> state = boost::make_shared<WatchState>();
   boost::shared_ptr<boost::mutex> mutex = mutex_;
   boost::weak_ptr<IAsyncClient> weakClient = client;

   client->execute(
      [onError, state](const Response& response) {
         if (state->ended.exchange(true))
            return;
         // A whole answer in place of a stream may be a list of pods: its body goes to the debug
         // log only.
         util::debugLog([&]() { return "Received watchPods response: " + response.body(); });
         onError(core::systemError(
            71,
            "watchPods: received non-streaming response: " + statusAndQuotedBody(response),
            ERROR_LOCATION));
      },
      [onError, state](const Error& error) {
         if (state->ended.exchange(true))
            return;
         onError(error);
      },
      [onUpdate, onError, state, mutex, weakClient](const Response&, const std::string& chunk) {
         util::debugLog([&]() { return "Received watchPods chunk: " + chunk; });
         if (state->ended)
            return;

         if (chunk.empty())
         {
            // the stream has ended; an unfinished line is dropped
            if (!state->ended.exchange(true))
               onError(core::systemError(104, kWatchEnd, ERROR_LOCATION));
            return;
         }

         boost::lock_guard<boost::mutex> lock(*mutex);
         state->buffer.append(chunk);
         std::string::size_type lineFeed;
         while ((lineFeed = state->buffer.find('\n')) != std::string::npos)
         {
            std::string line = state->buffer.substr(0, lineFeed);
            state->buffer.erase(0, lineFeed + 1);
            util::debugLog([&]() { return "Received watchPods object: " + line; });

            json::Value event;
            if (parseWatchEvent(line, &event))
            {
               onUpdate(event.getObject());
               continue;
            }

            state->ended = true;
            boost::shared_ptr<IAsyncClient> client = weakClient.lock();
            if (client)
               client->close();
            // the line may be a pod's whole object: the debug log has it, the error its size
            onError(core::systemError(71,
                                      "watchpods: received non-json object chunk of " +
                                         std::to_string(line.size()) + " bytes",
                                      ERROR_LOCATION));
            return;
         }
      });

   return boost::make_shared<StreamHandleImpl>(client);
}

KubernetesApi::StreamHandle KubernetesApi::watchPodLogs(const std::string& podName,
                                                        const OnLogOutputHandler& onOutput,
                                                        const ErrorHandler& onError,
                                                        const ReadGate& readGate,
                                                        const LogRequest& request,
                                                        const OnLogAcceptedHandler& onAccepted)
{
   std::string path = "api/v1/namespaces/quarvel/pods/" + podName + "/log";
   path += request.follow ? "?follow=true" : "?follow=false";
   if (request.timestamps)
      path += "&timestamps=true";
   if (!request.sinceTime.empty())
      path += "&sinceTime=" + request.sinceTime;
   if (request.tailLines >= 0)
      path += "&tailLines=" + std::to_string(request.tailLines);
   if (request.limitBytes > 0)
      path += "&limitBytes=" + std::to_string(request.limitBytes);
   const std::string uri = createApiUri(path);
   boost::shared_ptr<IAsyncClient> client = newClient(ioContext_, "GET", uri, onError);
   if (!client)
      return boost::make_shared<StreamHandleImpl>(client);
   if (readGate)
      client->setReadGate(readGate);
   if (onAccepted)
   {
      client->setHeadersHandler([onAccepted](const Response& response) {
         if (response.statusCode() == 200)
            onAccepted();
      });
   }

   // The body of a refusal that came in chunks, kept up to a bound for its error.
   boost::shared_ptr<std::string> refusal = boost::make_shared<std::string>();
   client->execute(
      [onOutput, onError](const Response& response) {
         if (response.statusCode() != 200)
         {
            onError(logRefusal(response, response.body()));
            return;
         }
         // the whole log at once; an empty log is only its end
         if (!response.body().empty())
            onOutput(response.body());
         onOutput(std::string());
      },
      onError,
      [onOutput, onError, refusal](const Response& response, const std::string& chunk) {
         util::debugLog([&]() { return "Received watchPodLogs chunk: " + chunk; });
         // A refusal sent in chunks (by a proxy, say) is no text of the log.
         if (response.statusCode() != 200)
         {
            if (chunk.empty())
            {
               onError(logRefusal(response, *refusal));
               return;
            }
            const std::size_t room = kMaxRefusalBody - std::min(kMaxRefusalBody, refusal->size());
            refusal->append(chunk, 0, std::min(chunk.size(), room));
            return;
         }
         onOutput(chunk);
      });

   return boost::make_shared<StreamHandleImpl>(client);
}

}  // namespace kubernetes
}  // namespace impls
}  // namespace vorlent
}  // namespace quarvel
