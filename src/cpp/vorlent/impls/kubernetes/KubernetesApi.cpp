/*
 * KubernetesApi.cpp
 *
 * Set-up, URL handling, client construction and the REST exchanges of the Kubernetes client.
 */

#include <vorlent/impls/kubernetes/KubernetesApi.hpp>

#include <exception>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>
#include <boost/function.hpp>
#include <boost/make_shared.hpp>

#include <core/Log.hpp>
#include <core/http/AsyncClient.hpp>
#include <core/http/Request.hpp>
#include <core/http/Response.hpp>
#include <core/http/TcpIpAsyncClient.hpp>
#include <core/http/TcpIpAsyncClientSsl.hpp>
#include <core/http/URL.hpp>
#include <core/json/JsonReaders.hpp>
#include <vorlent/impls/Util.hpp>
#include <vorlent/impls/kubernetes/LookPace.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

using core::Error;
using core::http::IAsyncClient;
using core::http::Response;
namespace json = core::json;

namespace {

// Relative paths with no leading "/", so createApiUri resolves them below the base URL's path. The
// first three take "/<name>" after them. The metrics path already ends in "/" and takes the pod
// name directly.
const char* const kJobsPath = "apis/batch/v1/namespaces/quarvel/jobs";
const char* const kPodsPath = "api/v1/namespaces/quarvel/pods";
const char* const kServicesPath = "api/v1/namespaces/quarvel/services";
const char* const kMetricsPath = "apis/metrics.k8s.io/v1beta1/namespaces/quarvel/pods/";

// "<status message> - <body>", for the debug log only: a body may hold whole Jobs and pods,
// their environments among them.
std::string statusAndBody(const Response& response)
{
   // Unlike statusAndQuotedBody, the body goes in whole and unquoted, which is why only the debug
   // entries use it.
   return response.statusMessage() + " - " + response.body();
}


// Writes "<label> <uri>: <status message> - <body>" as a debug entry, built only when debug
// logging is on.
void debugResponse(const char* label, const std::string& uri, const Response& response)
{
   util::debugLog([&]() { return std::string(label) + uri + ": " + statusAndBody(response); });
}

// The body as a JSON object; false for a syntax error or a value of another kind.
bool parseObject(const std::string& body, json::Object* pObject)
{
   // When the parse fails or the value is not an object, *pObject is left untouched. On success
   // the object is moved out of the value, not copied.
   json::Value value;
   if (!json::parse(body, &value) || !value.isObject())
      return false;
   *pObject = std::move(value.getObject());
   return true;
}

// What one kind of exchange with an object body writes into its debug entry and its errors.
struct ObjectExchange
{
   // The status that is a success.
   int expectedStatus;
   // Stands before the URI in the debug entry of the response.
   const char* debugLabel;
   // Stands before the URI in the error for another status.
   const char* statusError;
   // Whether that error carries the status as its property "StatusCode".
   bool withStatusCode;
   // Names the exchange in "Invalid body returned from <operation> at <uri>: <body>".
   const char* operation;
};

// Creation expects 201 and the other three expect 200; all four add "StatusCode" to their status
// error. They are namespace-scope constants, so a pointer to one stays valid in any pending
// callback.
const ObjectExchange kGetResource = {200, "Received get resource response from ",
                                     "Error retrieving resource at ", true, "get resource"};
const ObjectExchange kGetCollection = {200, "Received get collection response from ",
                                       "Error retrieving collection at ", true, "get collection"};
const ObjectExchange kPatchResource = {200, "Received patch resource response from ",
                                       "Invalid status returned from patch resource at ", true,
                                       "patch resource"};
const ObjectExchange kCreateResource = {201, "Received post resource response from ",
                                        "Invalid status returned from create resource at ", true,
                                        "create resource"};

// Builds system error 71 from the exchange's operation and the quoted URI. getListImpl and
// getCollectionItemsImpl also build it with kGetResource when a list item is not an object.
Error invalidBody(const ObjectExchange& exchange, const std::string& uri, const Response& response)
{
   // The body may hold Jobs and pods with their environments: the error tells its size only.
   return core::systemError(71,
                            std::string("Invalid body returned from ") + exchange.operation +
                               " at " + core::log::quoted("", uri) + ": a body of " +
                               std::to_string(response.body().size()) + " bytes",
                            ERROR_LOCATION);
}

// Sends the client's request to its target `uri`; the response is written into a debug entry
// "<label><uri>: <status message> - <body>" and then handed on.
void sendRequest(const boost::shared_ptr<IAsyncClient>& client,
                 const std::string& uri,
                 const char* debugLabel,
                 const boost::function<void(const Response&)>& onResponse,
                 const KubernetesApi::ErrorHandler& onError)
{
   // The response lambda copies the label pointer, the URI and the handler, so it does not depend
   // on the caller's arguments. Errors of the transport go to onError directly, with no debug
   // entry.
   client->execute(
      [debugLabel, uri, onResponse](const Response& response) {
         debugResponse(debugLabel, uri, response);
         onResponse(response);
      },
      onError,
      core::http::ChunkHandler());
}

// sendRequest for a reply that must have the exchange's status and a JSON object as its body;
// the object goes on with the response it came in.
void sendForObject(
   const boost::shared_ptr<IAsyncClient>& client,
   const std::string& uri,
   const ObjectExchange& exchange,
   const boost::function<void(json::Object&, const Response&)>& onObject,
   const KubernetesApi::ErrorHandler& onError)
{
   // The lambda keeps a pointer rather than a copy of the exchange. Every caller passes one of the
   // namespace-scope constants, which outlive any pending exchange.
   const ObjectExchange* kind = &exchange;
   sendRequest(
      client, uri, kind->debugLabel,
      [kind, uri, onObject, onError](const Response& response) {
         // Only the one expected status passes, so a 200 for a create or a 201 for a get fails
         // too. The status is checked before the body is parsed, so the body of a refusal is never
         // read as a result.
         if (response.statusCode() != kind->expectedStatus)
         {
            Error error = core::systemError(
               71, kind->statusError + core::log::quoted("", uri) + ": " + KubernetesApi::statusAndQuotedBody(response), ERROR_LOCATION);
            if (kind->withStatusCode)
               error.addProperty("StatusCode", response.statusCode());
            onError(error);
            return;
         }
         // The object is handed on mutable so that getListImpl can move its items out instead of
         // copying them.
         json::Object object;
         if (!parseObject(response.body(), &object))
         {
            onError(invalidBody(*kind, uri, response));
            return;
         }
         onObject(object, response);
      },
      onError);
}

}  // namespace

// Only a weak reference is kept, so the handle never extends the client's life; the pending
// exchange owns the client.
KubernetesApi::StreamHandleImpl::StreamHandleImpl(const boost::shared_ptr<IAsyncClient>& client)
   : client_(client)
{
}

KubernetesApi::StreamHandleImpl::~StreamHandleImpl()
{
   // lock() yields null once the client has been destroyed, and then there is nothing to close.
   boost::shared_ptr<IAsyncClient> client = client_.lock();
   if (client)
      client->close();
}

// The protocol, host, port, base URL and Host header stay empty until initialize. The watch mutex
// is shared so that pending watches can keep it alive on their own.
KubernetesApi::KubernetesApi(boost::asio::io_context& ioContext,
                             const std::string& apiUrl,
                             const std::string& authToken)
   : ioContext_(ioContext),
     lookPace_(boost::make_shared<LookPace>(ioContext)),
     apiUrl_(apiUrl),
     authToken_(authToken),
     mutex_(boost::make_shared<boost::mutex>())
{
}

Error KubernetesApi::initialize()
{
   // hostname() still carries any port here, which splitHostAndPort separates. A missing scheme or
   // host, or a failed split, returns error 22 and leaves every derived field unset.
   core::http::URL url(apiUrl_);
   std::string host, port;
   if (url.protocol().empty() || url.hostname().empty() ||
       !core::http::URL::splitHostAndPort(url.hostname(), &host, &port))
      return core::systemError(22, "Invalid Kubernetes URL", ERROR_LOCATION);

   protocol_ = url.protocol();
   host_ = host;
   port_ = !port.empty() ? port : boost::algorithm::iequals(protocol_, "http") ? "80" : "443";
   // A colon left in the host marks an IPv6 address, which gets its brackets back: host "fd00::1"
   // with port "6443" gives "[fd00::1]:6443".
   hostHeader_ = (host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" + port_;

   // A path in the URL (an API server behind a proxy) is the prefix of every request, whether or
   // not it ends in "/": requests are resolved against it as a directory.
   std::string path = url.path().substr(0, url.path().find_first_of("?#"));
   if (path.empty() || path[path.size() - 1] != '/')
      path += "/";
   baseUrl_ = url.protocol() + "://" + url.hostname() + path;
   return core::Success();
}

bool KubernetesApi::isSecure() const
{
   return boost::algorithm::iequals(protocol_, "https");
}

std::string KubernetesApi::createApiUri(const std::string& relativePath) const
{
   core::http::URL url(core::http::URL::complete(baseUrl_.empty() ? apiUrl_ : baseUrl_, relativePath));
   if (url.protocol().empty() || url.hostname().empty())
      return relativePath;
   return url.path();
}

std::string KubernetesApi::createApiUrl(const std::string& relativePath) const
{
   // Same resolution and fallback as createApiUri, but the scheme and host stay in the result.
   core::http::URL url(core::http::URL::complete(baseUrl_.empty() ? apiUrl_ : baseUrl_, relativePath));
   if (url.protocol().empty() || url.hostname().empty())
      return relativePath;
   return url.absoluteURL();
}

boost::shared_ptr<IAsyncClient> KubernetesApi::createKubernetesClient(
   boost::asio::io_context& ioContext) const
{
   boost::shared_ptr<IAsyncClient> client;
   // The choice rests on the protocol stored by initialize. Before initialize, host_ and port_ are
   // empty, so clients need initialize to have succeeded.
   if (isSecure())
      client = boost::make_shared<core::http::TcpIpAsyncClientSsl>(ioContext, host_, port_, true);
   else
      client = boost::make_shared<core::http::TcpIpAsyncClient>(ioContext, host_, port_);

   core::http::Request& request = client->request();
   // Every request of the client carries these three headers; patchJob later replaces Content-Type
   // on its own client.
   request.setHeader("Content-Type", "application/json");
   request.setHeader("Authorization", "Bearer " + authToken_);
   request.setHeader("Host", hostHeader_);
   return client;
}

boost::shared_ptr<IAsyncClient> KubernetesApi::createKubernetesClient() const
{
   return createKubernetesClient(ioContext_);
}

boost::shared_ptr<IAsyncClient> KubernetesApi::newClient(boost::asio::io_context& ioContext,
                                                         const std::string& method,
                                                         const std::string& uri,
                                                         const ErrorHandler& onError) const
{
   Error error;
   // createKubernetesClient can throw while the client is built or its TLS is prepared. Any
   // std::exception becomes system error 131 carrying its text.
   try
   {
      boost::shared_ptr<IAsyncClient> client = createKubernetesClient(ioContext);
      client->request().setMethod(method);
      client->request().setUri(uri);
      return client;
   }
   catch (const std::exception& e)
   {
      error = core::systemError(131, std::string("Unexpected exception: ") + e.what(),
                                ERROR_LOCATION);
   }
   // the handler never runs inside the call itself
   boost::asio::post(ioContext, [onError, error]() { onError(error); });
   // Each caller tests for the empty pointer and returns at once, so the posted error is the
   // operation's only outcome. On syncCall's private loop, that post is the work that keeps run()
   // going until the error is reported.
   return boost::shared_ptr<IAsyncClient>();
}

void KubernetesApi::interruptSyncCalls()
{
   // The mutex keeps syncCall from unregistering and destroying the loop between the test and
   // stop(). Nothing here clears the flag again, so every later Sync call fails at once with 125.
   std::lock_guard<std::mutex> lock(syncMutex_);
   syncInterrupted_ = true;
   if (runningSync_ != nullptr)
      runningSync_->stop();
}

template <typename Start>
void KubernetesApi::syncCall(const Start& start, const ErrorHandler& onError) const
{
   // Built up front because it is reported on two paths: before any loop runs, and after a stopped
   // run.
   const Error interrupted =
      core::systemError(125, "Stopped before the Kubernetes API answered", ERROR_LOCATION);
   boost::asio::io_context privateContext;
   {
      std::lock_guard<std::mutex> lock(syncMutex_);
      // An interruption already asked for reports at once, before any client is made or request
      // sent.
      if (syncInterrupted_)
      {
         onError(interrupted);
         return;
      }
      // From here on, interruptSyncCalls can stop this loop.
      runningSync_ = &privateContext;
   }
   // Declared after privateContext, so it is destroyed first: the pointer is cleared before the
   // loop it points to goes away, also when start or run throws.
   struct Unregister
   {
      std::mutex& mutex;
      boost::asio::io_context*& running;
      ~Unregister()
      {
         std::lock_guard<std::mutex> lock(mutex);
         running = nullptr;
      }
   } unregister{syncMutex_, runningSync_};

   // start begins the exchange on the private loop, and its handlers later run inside run() on
   // this thread. start stands outside the try, so an exception from it reaches the caller; the
   // registration is still cleared on the way out.
   start(privateContext);
   try
   {
      // Returns once the loop has no work left, after the exchange has reported or posted its
      // error, or as soon as interruptSyncCalls stops it.
      privateContext.run();
   }
   catch (const boost::system::system_error& e)
   {
      // A handler may already have run before the exception, so onError can follow it within the
      // same call.
      onError(Error(e.code(), ERROR_LOCATION));
   }
   catch (const std::exception& e)
   {
      onError(core::systemError(131, std::string("Unexpected exception: ") + e.what(),
                                ERROR_LOCATION));
   }

   bool stopped;
   {
      std::lock_guard<std::mutex> lock(syncMutex_);
      // Read again after the run, so a stop asked for during the exchange reports 125 even when
      // the answer's handler already ran in this run.
      stopped = syncInterrupted_;
   }
   if (stopped)
      onError(interrupted);
}

// ---- get one resource ----

void KubernetesApi::getResourceImpl(boost::asio::io_context& ioContext,
                                    const std::string& uri,
                                    const GetResourceHandler& onResource,
                                    const ErrorHandler& onError) const
{
   // An empty client means the failure is already posted to onError.
   boost::shared_ptr<IAsyncClient> client = newClient(ioContext, "GET", uri, onError);
   if (!client)
      return;
   // Only the object reaches the caller; the response it came in is dropped.
   sendForObject(
      client, uri, kGetResource,
      [onResource](const json::Object& object, const Response&) { onResource(object); }, onError);
}

void KubernetesApi::getResource(const std::string& uri,
                                const GetResourceHandler& onResource,
                                const ErrorHandler& onError) const
{
   // The asynchronous form runs on the shared loop given to the constructor, so its handlers run
   // there.
   getResourceImpl(ioContext_, uri, onResource, onError);
}

void KubernetesApi::getResourceSync(const std::string& uri,
                                    const GetResourceHandler& onResource,
                                    const ErrorHandler& onError) const
{
   // The lambda captures by reference, since syncCall runs the loop to its end before returning.
   // The request's own lambdas keep copies of what they need.
   syncCall(
      [&](boost::asio::io_context& ioContext) {
         getResourceImpl(ioContext, uri, onResource, onError);
      },
      onError);
}

// ---- get a collection ----

void KubernetesApi::getCollectionImpl(boost::asio::io_context& ioContext,
                                      const std::string& uri,
                                      const GetCollectionHandler& onCollection,
                                      const ErrorHandler& onError) const
{
   // The list's resource version is dropped; only the items go on.
   getListImpl(
      ioContext, uri,
      [onCollection](json::Array& items, const std::string&) { onCollection(items); }, onError);
}

void KubernetesApi::getListImpl(boost::asio::io_context& ioContext,
                                const std::string& uri,
                                const GetListHandler& onList,
                                const ErrorHandler& onError) const
{
   boost::shared_ptr<IAsyncClient> client = newClient(ioContext, "GET", uri, onError);
   if (!client)
      return;
   sendForObject(
      client, uri, kGetCollection,
      [uri, onList, onError](json::Object& object, const Response& response) {
         // the list can be large: the items are moved out, not copied
         json::Object::iterator found = object.find("items");
         // A missing or non-array "items" field is reported with the error that readObject returns
         // for it. The throwaway array exists only to obtain that error.
         if (found == object.end() || !found->second.isArray())
         {
            json::Array unused;
            onError(json::readObject(object, "items", &unused));
            return;
         }
         json::Array items = std::move(found->second.getArray());
         // Every item must be an object. The first that is not fails the whole list with the "get
         // resource" invalid-body error, and onList never runs.
         for (const json::Value& item : items)
         {
            if (!item.isObject())
            {
               onError(invalidBody(kGetResource, uri, response));
               return;
            }
         }
         // Stays "" when metadata or its resourceVersion is missing or of another kind; a list
         // without metadata gives onList(items, "").
         std::string resourceVersion;
         const json::Value& metadata = object["metadata"];
         if (metadata.isObject())
         {
            const json::Value& version = metadata.getObject()["resourceVersion"];
            if (version.isString())
               resourceVersion = version.getString();
         }
         // The moved-out items are an lvalue, so the handler may move them on again.
         onList(items, resourceVersion);
      },
      onError);
}

std::string KubernetesApi::statusAndQuotedBody(const Response& response)
{
   const std::string status = core::log::quoted("", response.statusMessage());
   // A 2xx answer is told by its size only, as in "\"OK\" - a body of 1234 bytes". Any other
   // status quotes the body with the quoted status and " - " as its prefix.
   if (response.statusCode() >= 200 && response.statusCode() < 300)
      return status + " - a body of " + std::to_string(response.body().size()) + " bytes";
   return core::log::quoted(status + " - ", response.body());
}

void KubernetesApi::getCollectionItemsImpl(boost::asio::io_context& ioContext,
                                           const std::string& uri,
                                           const ListItemHandler& onItem,
                                           const ActionCompleteHandler& onListed,
                                           const ErrorHandler& onError) const
{
   // An empty client means the failure is already posted to onError.
   boost::shared_ptr<IAsyncClient> client = newClient(ioContext, "GET", uri, onError);
   if (!client)
      return;
   // This is the same check as sendForObject's, with "StatusCode" always added. The body cannot go
   // through sendForObject because it is never parsed whole.
   const ObjectExchange* kind = &kGetCollection;
   sendRequest(
      client, uri, kind->debugLabel,
      [kind, uri, onItem, onListed, onError](const Response& response) {
         if (response.statusCode() != kind->expectedStatus)
         {
            Error error = core::systemError(
               71, kind->statusError + core::log::quoted("", uri) + ": " + KubernetesApi::statusAndQuotedBody(response), ERROR_LOCATION);
            error.addProperty("StatusCode", response.statusCode());
            onError(error);
            return;
         }

         // Each item is let go as soon as the handler has had it; the faults are told in the
         // order of the whole list's checks: the body first, then its items.
         bool itemsAreObjects = true;
         json::Value list;
         // parseElements hands each element of "items" to the lambda during the parse. The lambda
         // always returns true, so a bad item does not end it. After the first non-object item no
         // later item reaches onItem: items [obj, 5, obj] hand on only the first object and end in
         // the invalid-body error.
         const bool parsed = json::parseElements(
            response.body(), "items",
            [&itemsAreObjects, &onItem](json::Value& item) {
               if (!item.isObject())
                  itemsAreObjects = false;
               else if (itemsAreObjects)
                  onItem(item.getObject());
               return true;
            },
            &list);
         // The order of checks is that of getListImpl: the body, then its "items" field, then the
         // items themselves.
         if (!parsed || !list.isObject())
         {
            onError(invalidBody(*kind, uri, response));
            return;
         }
         const json::Object& object = list.getObject();
         json::Object::const_iterator found = object.find("items");
         if (found == object.end() || !found->second.isArray())
         {
            json::Array unused;
            onError(json::readObject(object, "items", &unused));
            return;
         }
         // A non-object item fails the list only after the body and its "items" array have passed,
         // naming "get resource" as getListImpl does.
         if (!itemsAreObjects)
         {
            onError(invalidBody(kGetResource, uri, response));
            return;
         }
         // Reached only when every item was an object and reached onItem.
         onListed();
      },
      onError);
}

void KubernetesApi::getCollectionItemsSync(const std::string& uri,
                                           const ListItemHandler& onItem,
                                           const ActionCompleteHandler& onListed,
                                           const ErrorHandler& onError) const
{
   syncCall(
      [&](boost::asio::io_context& ioContext) {
         getCollectionItemsImpl(ioContext, uri, onItem, onListed, onError);
      },
      onError);
}

void KubernetesApi::getCollection(const std::string& uri,
                                  const GetCollectionHandler& onCollection,
                                  const ErrorHandler& onError) const
{
   // Runs on the shared loop given to the constructor.
   getCollectionImpl(ioContext_, uri, onCollection, onError);
}

void KubernetesApi::getCollectionSync(const std::string& uri,
                                      const GetCollectionHandler& onCollection,
                                      const ErrorHandler& onError) const
{
   syncCall(
      [&](boost::asio::io_context& ioContext) {
         getCollectionImpl(ioContext, uri, onCollection, onError);
      },
      onError);
}

// ---- create ----

void KubernetesApi::createResourceImpl(boost::asio::io_context& ioContext,
                                       const std::string& uri,
                                       const json::Object& object,
                                       const CreateResourceHandler& onCreated,
                                       const ErrorHandler& onError) const
{
   // An empty client means the failure is already posted to onError.
   boost::shared_ptr<IAsyncClient> client = newClient(ioContext, "POST", uri, onError);
   if (!client)
      return;
   // The object goes out as written by json::write, under the application/json type set when the
   // client was made.
   client->request().setBody(json::write(object));
   sendForObject(
      client, uri, kCreateResource,
      [onCreated](const json::Object& created, const Response&) { onCreated(created); }, onError);
}

void KubernetesApi::createResource(const std::string& uri,
                                   const json::Object& object,
                                   const CreateResourceHandler& onCreated,
                                   const ErrorHandler& onError) const
{
   createResourceImpl(ioContext_, uri, object, onCreated, onError);
}

void KubernetesApi::createResourceSync(const std::string& uri,
                                       const json::Object& object,
                                       const CreateResourceHandler& onCreated,
                                       const ErrorHandler& onError) const
{
   syncCall(
      [&](boost::asio::io_context& ioContext) {
         createResourceImpl(ioContext, uri, object, onCreated, onError);
      },
      onError);
}

// ---- delete ----

void KubernetesApi::deleteResourceImpl(boost::asio::io_context& ioContext,
                                       const std::string& uri,
                                       const DeleteHandler& onDeleted,
                                       const ErrorHandler& onError) const
{
   boost::shared_ptr<IAsyncClient> client = newClient(ioContext, "DELETE", uri, onError);
   if (!client)
      return;
   // Unlike the object exchanges, a delete reads no body, and its status error carries no
   // "StatusCode" property.
   sendRequest(
      client, uri, "Received delete resource response from ",
      [uri, onDeleted, onError](const Response& response) {
         // what is gone already counts as deleted
         if (response.statusCode() == 200 || response.statusCode() == 404)
         {
            onDeleted();
            return;
         }
         onError(core::systemError(71,
                                   "Invalid status retruned for delete resource from " +
                                      core::log::quoted("", uri) + ": " + KubernetesApi::statusAndQuotedBody(response),
                                   ERROR_LOCATION));
      },
      onError);
}

void KubernetesApi::deleteResource(const std::string& uri,
                                   const DeleteHandler& onDeleted,
                                   const ErrorHandler& onError) const
{
   deleteResourceImpl(ioContext_, uri, onDeleted, onError);
}

void KubernetesApi::deleteResourceSync(const std::string& uri,
                                       const DeleteHandler& onDeleted,
                                       const ErrorHandler& onError) const
{
   syncCall(
      [&](boost::asio::io_context& ioContext) {
         deleteResourceImpl(ioContext, uri, onDeleted, onError);
      },
      onError);
}

// ---- one-shot operations ----

void KubernetesApi::getJob(const std::string& jobName,
                           const GetResourceHandler& onJob,
                           const ErrorHandler& onError) const
{
   // The name is appended unescaped: job "j1" gives "apis/batch/v1/namespaces/quarvel/jobs/j1"
   // before resolution against the base.
   getResource(createApiUri(std::string(kJobsPath) + "/" + jobName), onJob, onError);
}

void KubernetesApi::getJobs(const GetCollectionHandler& onJobs, const ErrorHandler& onError) const
{
   getCollection(createApiUri(kJobsPath), onJobs, onError);
}

void KubernetesApi::getJobsSync(const GetCollectionHandler& onJobs,
                                const ErrorHandler& onError) const
{
   getCollectionSync(createApiUri(kJobsPath), onJobs, onError);
}

void KubernetesApi::getJobItemsSync(const ListItemHandler& onJob,
                                    const ActionCompleteHandler& onListed,
                                    const ErrorHandler& onError) const
{
   getCollectionItemsSync(createApiUri(kJobsPath), onJob, onListed, onError);
}

void KubernetesApi::getJobPods(const std::string& jobId,
                               const GetCollectionHandler& onPods,
                               const ErrorHandler& onError) const
{
   // Selects the pods labelled job-name=<jobId>; the id goes into the query unescaped.
   getCollection(createApiUri(std::string(kPodsPath) + "?labelSelector=job-name=" + jobId),
                 onPods, onError);
}

void KubernetesApi::getJobServiceImpl(boost::asio::io_context& ioContext,
                                      const std::string& jobId,
                                      const GetResourceHandler& onService,
                                      const ErrorHandler& onError) const
{
   // Services are found by the same job-name label as the pods.
   getCollectionImpl(
      ioContext,
      createApiUri(std::string(kServicesPath) + "?labelSelector=job-name=" + jobId),
      [onService](const json::Array& services) {
         // No match gives an empty object, not an error, and of several matches only the first
         // goes on. getListImpl has already checked that every item is an object.
         if (services.empty())
            onService(json::Object());
         else
            onService(services.front().getObject());
      },
      onError);
}

void KubernetesApi::getJobService(const std::string& jobId,
                                  const GetResourceHandler& onService,
                                  const ErrorHandler& onError) const
{
   getJobServiceImpl(ioContext_, jobId, onService, onError);
}

void KubernetesApi::getJobServiceSync(const std::string& jobId,
                                      const GetResourceHandler& onService,
                                      const ErrorHandler& onError) const
{
   syncCall(
      [&](boost::asio::io_context& ioContext) {
         getJobServiceImpl(ioContext, jobId, onService, onError);
      },
      onError);
}

void KubernetesApi::getPods(const GetListHandler& onPods, const ErrorHandler& onError) const
{
   // Goes through getListImpl rather than getCollection so that the resource version reaches the
   // handler.
   getListImpl(ioContext_, createApiUri(kPodsPath), onPods, onError);
}

void KubernetesApi::getPodsSync(const GetListHandler& onPods, const ErrorHandler& onError) const
{
   syncCall(
      [&](boost::asio::io_context& ioContext) {
         getListImpl(ioContext, createApiUri(kPodsPath), onPods, onError);
      },
      onError);
}

void KubernetesApi::getPodMetrics(const std::string& podName,
                                  const GetResourceHandler& onMetrics,
                                  const ErrorHandler& onError) const
{
   // kMetricsPath already ends in "/", so the pod name follows directly.
   getResource(createApiUri(kMetricsPath + podName), onMetrics, onError);
}

void KubernetesApi::createJob(const json::Object& job,
                              const CreateResourceHandler& onCreated,
                              const ErrorHandler& onError) const
{
   // A POST to the collection path: the Job's name comes from the object itself.
   createResource(createApiUri(kJobsPath), job, onCreated, onError);
}

void KubernetesApi::createService(const json::Object& service,
                                  const CreateResourceHandler& onCreated,
                                  const ErrorHandler& onError) const
{
   // A POST to the collection path: the Service's name comes from the object itself.
   createResource(createApiUri(kServicesPath), service, onCreated, onError);
}

void KubernetesApi::patchJob(const std::string& jobName,
                             const json::Object& patch,
                             const GetResourceHandler& onPatched,
                             const ErrorHandler& onError) const
{
   const std::string uri = createApiUri(std::string(kJobsPath) + "/" + jobName);
   // Unlike the other operations, a patch has no Impl or Sync form and always runs on the shared
   // loop.
   boost::shared_ptr<IAsyncClient> client = newClient(ioContext_, "PATCH", uri, onError);
   if (!client)
      return;
   // Replaces the application/json type that createKubernetesClient set, so the server reads the
   // body as a JSON merge patch.
   client->request().setHeader("Content-Type", "application/merge-patch+json");
   client->request().setBody(json::write(patch));
   sendForObject(
      client, uri, kPatchResource,
      [onPatched](const json::Object& patched, const Response&) { onPatched(patched); }, onError);
}

void KubernetesApi::deleteJob(const std::string& jobName,
                              const DeleteHandler& onDeleted,
                              const ErrorHandler& onError) const
{
   // Removes the Job resource alone, by the same path that getJob reads.
   deleteResource(createApiUri(std::string(kJobsPath) + "/" + jobName), onDeleted, onError);
}

void KubernetesApi::deletePod(const std::string& podName,
                              const DeleteHandler& onDeleted,
                              const ErrorHandler& onError) const
{
   // gracePeriodSeconds=0 asks for removal without a grace period. A pod already gone answers 404,
   // which still counts as deleted.
   deleteResource(createApiUri(std::string(kPodsPath) + "/" + podName + "?gracePeriodSeconds=0"),
                  onDeleted, onError);
}

void KubernetesApi::deleteService(const std::string& serviceName,
                                  const DeleteHandler& onDeleted,
                                  const ErrorHandler& onError) const
{
   // Same grace period as deletePod; a missing Service (404) also counts as deleted.
   deleteResource(
      createApiUri(std::string(kServicesPath) + "/" + serviceName + "?gracePeriodSeconds=0"),
      onDeleted, onError);
}

}  // namespace kubernetes
}  // namespace impls
}  // namespace vorlent
}  // namespace quarvel
