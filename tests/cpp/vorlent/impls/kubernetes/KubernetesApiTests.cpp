/*
 * KubernetesApiTests.cpp
 *
 * The REST side of the Kubernetes client against scripted servers: URL handling, the exact
 * request bytes, the status and body rules of every exchange, the blocking forms and the
 * deletion of a job with its Service and pods.
 */

#include <map>
#include <set>
#include <thread>

#include <boost/algorithm/string/replace.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <core/http/TcpIpAsyncClient.hpp>
#include <core/http/TcpIpAsyncClientSsl.hpp>
#include <core/json/JsonRpc.hpp>
#include <vorlent/impls/Util.hpp>
#include <vorlent/impls/kubernetes/KubernetesApi.hpp>

#include "vorlent/impls/kubernetes/KubernetesTestServers.hpp"

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

using core::Error;
using tests::ScriptedHttpServer;
using tests::httpReply;
using tests::runToCompletion;
namespace json = core::json;

const char* const kToken = "s3cr3t-t0ken-value";

// What the handlers of one operation saw.
struct Outcome
{
   int successes = 0;
   int errors = 0;
   Error error;
   json::Object object;
   json::Array items;
   std::thread::id thread;

   KubernetesApi::GetResourceHandler onObject()
   {
      return [this](const json::Object& o) {
         ++successes;
         object = o;
         thread = std::this_thread::get_id();
      };
   }
   KubernetesApi::GetCollectionHandler onItems()
   {
      return [this](const json::Array& a) {
         ++successes;
         items = a;
         thread = std::this_thread::get_id();
      };
   }
   KubernetesApi::DeleteHandler onDone()
   {
      return [this]() {
         ++successes;
         thread = std::this_thread::get_id();
      };
   }
   KubernetesApi::ErrorHandler onError()
   {
      return [this](const Error& e) {
         ++errors;
         error = e;
         thread = std::this_thread::get_id();
      };
   }
};

// The first line of a request.
std::string requestLine(const std::string& request)
{
   return request.substr(0, request.find("\r\n"));
}

// A port on 127.0.0.1 on which nothing listens.
unsigned short closedPort()
{
   boost::asio::io_context ioContext;
   boost::asio::ip::tcp::acceptor acceptor(
      ioContext, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
   return acceptor.local_endpoint().port();
}

class KubernetesApiTest : public ::testing::Test
{
protected:
   boost::shared_ptr<KubernetesApi> makeApi(const std::string& url)
   {
      boost::shared_ptr<KubernetesApi> api = boost::make_shared<KubernetesApi>(ioContext, url, kToken);
      Error error = api->initialize();
      EXPECT_FALSE(error) << error.summary();
      return api;
   }

   boost::shared_ptr<KubernetesApi> makeApi(const ScriptedHttpServer& server,
                                            const std::string& path = "/")
   {
      return makeApi("http://127.0.0.1:" + std::to_string(server.port()) + path);
   }

   boost::asio::io_context ioContext;
};

// ---- URL handling ----

struct UrlCase
{
   std::string url;
   bool valid;
   std::string protocol, host, port;
   bool secure;
   std::string jobsTarget;
};

TEST_F(KubernetesApiTest, SplitsTheApiUrlAndResolvesPaths)
{
   const std::string jobs = "/apis/batch/v1/namespaces/quarvel/jobs";
   const UrlCase cases[] = {
      {"http://kube.example", true, "http", "kube.example", "80", false, jobs},
      {"https://kube.example", true, "https", "kube.example", "443", true, jobs},
      {"http://kube.example:8080", true, "http", "kube.example", "8080", false, jobs},
      {"https://kube.example:6443/", true, "https", "kube.example", "6443", true, jobs},
      {"HTTPS://Kube.Example", true, "HTTPS", "Kube.Example", "443", true, jobs},
      {"HTTP://kube.example", true, "HTTP", "kube.example", "80", false, jobs},
      {"https://kube.example/prefix/", true, "https", "kube.example", "443", true,
       "/prefix" + jobs},
      // A path is the prefix of every request, with or without its trailing "/".
      {"https://kube.example:6443/prefix", true, "https", "kube.example", "6443", true,
       "/prefix" + jobs},
      {"https://rancher.example/k8s/clusters/c-abc12", true, "https", "rancher.example", "443", true,
       "/k8s/clusters/c-abc12" + jobs},
      {"https://rancher.example/k8s/clusters/c-abc12?x=1", true, "https", "rancher.example", "443",
       true, "/k8s/clusters/c-abc12" + jobs},
      // IPv6 literals are split at their closing bracket.
      {"https://[::1]:6443", true, "https", "::1", "6443", true, jobs},
      {"https://[fd00::1]", true, "https", "fd00::1", "443", true, jobs},
      {"http://[fd00::1]/k8s", true, "http", "fd00::1", "80", false, "/k8s" + jobs},
      {"https://[::1", false, "", "", "", false, ""},
      {"https://user:secret@kube.example", false, "", "", "", false, ""},
      {"https://kube.example:", false, "", "", "", false, ""},
      {"https://kube.example:70000", false, "", "", "", false, ""},
      {"kube.example:6443", false, "", "", "", false, ""},
      {"", false, "", "", "", false, ""},
      {"ftp://kube.example", false, "", "", "", false, ""},
   };
   for (const UrlCase& c : cases)
   {
      SCOPED_TRACE(c.url);
      KubernetesApi api(ioContext, c.url, kToken);
      Error error = api.initialize();
      if (!c.valid)
      {
         ASSERT_TRUE(error);
         EXPECT_EQ(22, error.code().value());
         EXPECT_EQ("Invalid Kubernetes URL", error.getProperty("description"));
         EXPECT_TRUE(api.protocol().empty() && api.host().empty() && api.port().empty());
         continue;
      }
      ASSERT_FALSE(error);
      EXPECT_EQ(c.protocol, api.protocol());
      EXPECT_EQ(c.host, api.host());
      EXPECT_EQ(c.port, api.port());
      EXPECT_EQ(c.secure, api.isSecure());
      EXPECT_EQ(c.jobsTarget, api.createApiUri("apis/batch/v1/namespaces/quarvel/jobs"));

      boost::shared_ptr<core::http::IAsyncClient> client = api.createKubernetesClient();
      if (c.secure)
         EXPECT_TRUE(dynamic_cast<core::http::TcpIpAsyncClientSsl*>(client.get()));
      else
         EXPECT_TRUE(dynamic_cast<core::http::TcpIpAsyncClient*>(client.get()));
      const core::http::Headers& headers = client->request().headers();
      ASSERT_EQ(3u, headers.size());
      EXPECT_EQ("Host", headers[2].name);
      const bool v6 = c.host.find(':') != std::string::npos;
      EXPECT_EQ((v6 ? "[" + c.host + "]" : c.host) + ":" + c.port, headers[2].value);
   }
}

TEST_F(KubernetesApiTest, ResolvedUrlsKeepTheQueryAndThePrefix)
{
   KubernetesApi api(ioContext, "https://kube.example:6443/k8s/", kToken);
   ASSERT_FALSE(api.initialize());
   EXPECT_EQ("https://kube.example:6443/k8s/api/v1/namespaces/quarvel/pods/p/exec?command=%2Fbin%2Fbash",
             api.createApiUrl("api/v1/namespaces/quarvel/pods/p/exec?command=%2Fbin%2Fbash"));
   EXPECT_EQ("/k8s/api/v1/namespaces/quarvel/pods?labelSelector=job-name=j",
             api.createApiUri("api/v1/namespaces/quarvel/pods?labelSelector=job-name=j"));
}

// ---- request bytes ----

TEST_F(KubernetesApiTest, SendsTheExactRequestBytes)
{
   ScriptedHttpServer server([](const std::string& request) {
      if (request.compare(0, 4, "POST") == 0)
         return ScriptedHttpServer::Reply(httpReply(201, "Created", "{}"));
      return ScriptedHttpServer::Reply(httpReply(200, "OK", "{}"));
   });
   const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
   const std::string standing = "Content-Type: application/json\r\nAuthorization: Bearer " +
                                std::string(kToken) + "\r\n" + host;

   boost::shared_ptr<KubernetesApi> api = makeApi(server, "/k8s/");
   Outcome get, post, del;
   api->getJob("job-1", get.onObject(), get.onError());
   ASSERT_TRUE(runToCompletion(ioContext));
   json::Object job;
   job["spec"] = json::Object();
   job["metadata"] = json::Object{{"name", json::Value("job-1")}};
   api->createJob(job, post.onObject(), post.onError());
   ASSERT_TRUE(runToCompletion(ioContext));
   api->deletePod("pod-1", del.onDone(), del.onError());
   ASSERT_TRUE(runToCompletion(ioContext));

   const std::string body = "{\"metadata\":{\"name\":\"job-1\"},\"spec\":{}}";
   std::vector<std::string> requests = server.requests();
   ASSERT_EQ(3u, requests.size());
   EXPECT_EQ("GET /k8s/apis/batch/v1/namespaces/quarvel/jobs/job-1 HTTP/1.1\r\n" + standing +
                "Connection: close\r\n\r\n",
             requests[0]);
   EXPECT_EQ("POST /k8s/apis/batch/v1/namespaces/quarvel/jobs HTTP/1.1\r\n" + standing +
                "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                body,
             requests[1]);
   EXPECT_EQ("DELETE /k8s/api/v1/namespaces/quarvel/pods/pod-1?gracePeriodSeconds=0 HTTP/1.1\r\n" +
                standing + "Connection: close\r\n\r\n",
             requests[2]);
   EXPECT_EQ(3, get.successes + post.successes + del.successes);
}

struct TargetCase
{
   const char* name;
   std::function<void(KubernetesApi&, Outcome&)> call;
   std::string requestLine;
};

TEST_F(KubernetesApiTest, EveryOperationUsesItsMethodAndTarget)
{
   ScriptedHttpServer server([](const std::string& request) {
      if (request.compare(0, 4, "POST") == 0)
         return ScriptedHttpServer::Reply(httpReply(201, "Created", "{}"));
      return ScriptedHttpServer::Reply(httpReply(200, "OK", "{\"items\":[]}"));
   });
   boost::shared_ptr<KubernetesApi> api = makeApi(server);
   const std::string v1 = "/api/v1/namespaces/quarvel/";
   const std::string batch = "/apis/batch/v1/namespaces/quarvel/jobs";
   const TargetCase cases[] = {
      {"getJob", [](KubernetesApi& a, Outcome& o) { a.getJob("j1", o.onObject(), o.onError()); },
       "GET " + batch + "/j1"},
      {"getJobs", [](KubernetesApi& a, Outcome& o) { a.getJobs(o.onItems(), o.onError()); },
       "GET " + batch},
      {"getJobsSync",
       [](KubernetesApi& a, Outcome& o) { a.getJobsSync(o.onItems(), o.onError()); },
       "GET " + batch},
      {"getJobPods",
       [](KubernetesApi& a, Outcome& o) { a.getJobPods("j1", o.onItems(), o.onError()); },
       "GET " + v1 + "pods?labelSelector=job-name=j1"},
      {"getJobService",
       [](KubernetesApi& a, Outcome& o) { a.getJobService("j1", o.onObject(), o.onError()); },
       "GET " + v1 + "services?labelSelector=job-name=j1"},
      {"getJobServiceSync",
       [](KubernetesApi& a, Outcome& o) { a.getJobServiceSync("j1", o.onObject(), o.onError()); },
       "GET " + v1 + "services?labelSelector=job-name=j1"},
      {"getPodMetrics",
       [](KubernetesApi& a, Outcome& o) { a.getPodMetrics("p1", o.onObject(), o.onError()); },
       "GET /apis/metrics.k8s.io/v1beta1/namespaces/quarvel/pods/p1"},
      {"createJob",
       [](KubernetesApi& a, Outcome& o) { a.createJob(json::Object(), o.onObject(), o.onError()); },
       "POST " + batch},
      {"createService",
       [](KubernetesApi& a, Outcome& o) {
          a.createService(json::Object(), o.onObject(), o.onError());
       },
       "POST " + v1 + "services"},
      {"deleteJob", [](KubernetesApi& a, Outcome& o) { a.deleteJob("j1", o.onDone(), o.onError()); },
       "DELETE " + batch + "/j1"},
      {"deletePod", [](KubernetesApi& a, Outcome& o) { a.deletePod("p1", o.onDone(), o.onError()); },
       "DELETE " + v1 + "pods/p1?gracePeriodSeconds=0"},
      {"deleteService",
       [](KubernetesApi& a, Outcome& o) { a.deleteService("s1", o.onDone(), o.onError()); },
       "DELETE " + v1 + "services/s1?gracePeriodSeconds=0"},
   };
   for (const TargetCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      std::size_t before = server.requests().size();
      Outcome outcome;
      c.call(*api, outcome);
      ASSERT_TRUE(runToCompletion(ioContext));
      EXPECT_EQ(1, outcome.successes);
      EXPECT_EQ(0, outcome.errors) << outcome.error.getProperty("description");
      std::vector<std::string> requests = server.requests();
      ASSERT_EQ(before + 1, requests.size());
      EXPECT_EQ(c.requestLine + " HTTP/1.1", requestLine(requests.back()));
   }
}

// ---- status and body rules ----

enum class Exchange
{
   Resource,
   Collection,
   Create,
   Delete,
   Service
};

struct StatusCase
{
   Exchange exchange;
   int status;
   std::string reason;
   std::string body;
   bool succeeds;
   // with "{uri}" for the request target; empty: not checked
   std::string description;
   std::string statusCodeProperty;
};

TEST_F(KubernetesApiTest, StatusesAndBodiesGiveTheirResults)
{
   const StatusCase cases[] = {
      {Exchange::Resource, 200, "OK", "{\"a\":1}", true, "", ""},
      {Exchange::Resource, 200, "OK", "[1,2]", false,
       "Invalid body returned from get resource at {uri}: a body of 5 bytes", ""},
      {Exchange::Resource, 200, "OK", "", false,
       "Invalid body returned from get resource at {uri}: a body of 0 bytes", ""},
      {Exchange::Resource, 200, "OK", "{\"a\":{\"b\":", false,
       "Invalid body returned from get resource at {uri}: a body of 10 bytes", ""},
      {Exchange::Resource, 404, "Not Found", "{\"kind\":\"Status\"}", false,
       "Error retrieving resource at {uri}: Not Found - {\"kind\":\"Status\"}", "404"},
      {Exchange::Resource, 500, "Internal Server Error", "oops", false,
       "Error retrieving resource at {uri}: Internal Server Error - oops", "500"},
      // A refusal is quoted up to 1 KiB, with its length.
      {Exchange::Resource, 500, "Internal Server Error", std::string(1024, 'a') + "b", false,
       "Error retrieving resource at {uri}: Internal Server Error - " + std::string(1024, 'a') +
          " ... (1025 bytes)",
       "500"},
      {Exchange::Collection, 200, "OK", "{\"items\":[]}", true, "", ""},
      {Exchange::Collection, 200, "OK", "{\"items\":[{\"a\":1},{\"b\":2}]}", true, "", ""},
      {Exchange::Collection, 200, "OK", "{\"items\":[{\"a\":1},3]}", false,
       "Invalid body returned from get resource at {uri}: a body of 21 bytes", ""},
      {Exchange::Collection, 200, "OK", "[]", false,
       "Invalid body returned from get collection at {uri}: a body of 2 bytes", ""},
      // A list that cannot be read may hold Jobs with their environments: only its size is told.
      {Exchange::Collection, 200, "OK", "{\"items\":[{\"env\":[{\"value\":\"s3cret\"}]}", false,
       "Invalid body returned from get collection at {uri}: a body of 38 bytes", ""},
      // The status of a refused listing is kept, so that a refused token can be named as such.
      {Exchange::Collection, 404, "Not Found", "gone", false,
       "Error retrieving collection at {uri}: Not Found - gone", "404"},
      {Exchange::Collection, 401, "Unauthorized", "{}", false,
       "Error retrieving collection at {uri}: Unauthorized - {}", "401"},
      {Exchange::Create, 201, "Created", "{\"kind\":\"Job\"}", true, "", ""},
      {Exchange::Create, 200, "OK", "{}", false,
       "Invalid status returned from create resource at {uri}: OK - a body of 2 bytes", "200"},
      {Exchange::Create, 409, "Conflict", "exists", false,
       "Invalid status returned from create resource at {uri}: Conflict - exists", "409"},
      {Exchange::Create, 201, "Created", "not json", false,
       "Invalid body returned from create resource at {uri}: a body of 8 bytes", ""},
      {Exchange::Delete, 200, "OK", "{}", true, "", ""},
      {Exchange::Delete, 404, "Not Found", "{}", true, "", ""},
      {Exchange::Delete, 409, "Conflict", "busy", false,
       "Invalid status retruned for delete resource from {uri}: Conflict - busy", ""},
      {Exchange::Service, 200, "OK", "{\"items\":[]}", true, "", ""},
      {Exchange::Service, 200, "OK",
       "{\"items\":[{\"metadata\":{\"name\":\"s1\"}},{\"metadata\":{\"name\":\"s2\"}}]}", true, "",
       ""},
   };

   const std::string uri = "/some/target";
   for (const StatusCase& c : cases)
   {
      SCOPED_TRACE(std::to_string(static_cast<int>(c.exchange)) + " " + std::to_string(c.status) +
                   " " + c.body);
      ScriptedHttpServer server([&c](const std::string&) {
         return ScriptedHttpServer::Reply(httpReply(c.status, c.reason, c.body));
      });
      boost::shared_ptr<KubernetesApi> api = makeApi(server);
      Outcome outcome;
      std::string target = uri;
      switch (c.exchange)
      {
         case Exchange::Resource:
            api->getResource(uri, outcome.onObject(), outcome.onError());
            break;
         case Exchange::Collection:
            api->getCollection(uri, outcome.onItems(), outcome.onError());
            break;
         case Exchange::Create:
            api->createResource(uri, json::Object(), outcome.onObject(), outcome.onError());
            break;
         case Exchange::Delete:
            api->deleteResource(uri, outcome.onDone(), outcome.onError());
            break;
         case Exchange::Service:
            target = "/api/v1/namespaces/quarvel/services?labelSelector=job-name=j1";
            api->getJobService("j1", outcome.onObject(), outcome.onError());
            break;
      }
      // no handler runs inside the call itself
      EXPECT_EQ(0, outcome.successes + outcome.errors);
      ASSERT_TRUE(runToCompletion(ioContext));
      EXPECT_EQ(c.succeeds ? 1 : 0, outcome.successes);
      EXPECT_EQ(c.succeeds ? 0 : 1, outcome.errors);
      if (c.succeeds)
         continue;
      EXPECT_EQ(71, outcome.error.code().value());
      EXPECT_EQ(boost::system::system_category(), outcome.error.code().category());
      std::string description = c.description;
      boost::algorithm::replace_all(description, "{uri}", target);
      EXPECT_EQ(description, outcome.error.getProperty("description"));
      EXPECT_EQ(c.statusCodeProperty, outcome.error.getProperty("StatusCode"));
   }
}

TEST_F(KubernetesApiTest, SuccessHandlersGetTheParsedReply)
{
   ScriptedHttpServer server([](const std::string& request) {
      if (request.find("services") != std::string::npos)
         return ScriptedHttpServer::Reply(httpReply(
            200, "OK", "{\"items\":[{\"metadata\":{\"name\":\"s1\"}},{\"metadata\":{\"name\":\"s2\"}}]}"));
      if (request.find("pods") != std::string::npos)
         return ScriptedHttpServer::Reply(httpReply(200, "OK", "{\"items\":[{\"a\":1},{\"b\":2}]}"));
      return ScriptedHttpServer::Reply(httpReply(201, "Created", "{\"kind\":\"Job\",\"n\":7}"));
   });
   boost::shared_ptr<KubernetesApi> api = makeApi(server);
   Outcome service, pods, created, empty;
   api->getJobService("j1", service.onObject(), service.onError());
   api->getJobPods("j1", pods.onItems(), pods.onError());
   api->createJob(json::Object(), created.onObject(), created.onError());
   ASSERT_TRUE(runToCompletion(ioContext));

   ASSERT_EQ(1, service.successes);
   EXPECT_EQ("s1", service.object["metadata"].getObject()["name"].getString());
   ASSERT_EQ(2u, pods.items.size());
   EXPECT_EQ(2, pods.items[1].getObject()["b"].getInt());
   EXPECT_EQ(7, created.object["n"].getInt());
}

TEST_F(KubernetesApiTest, ListingItemByItemEndsAsTheWholeListingDoes)
{
   // Items are handed before the answer is known to be good; the end is the whole listing's.
   const std::pair<int, std::string> answers[] = {
      {200, "{\"items\":[]}"},
      {200, "{\"metadata\":{\"resourceVersion\":\"5\"},\"items\":[{\"a\":1},{\"b\":[2]}]}"},
      {200, "{\"items\":[{\"a\":1},3]}"},
      {200, "{\"items\":[{\"a\":1},3,{\"c\":"},
      {200, "{\"items\":[{\"a\":1},{\"b\":"},
      {200, "[]"},
      {200, "{\"kind\":\"List\"}"},
      {200, "{\"items\":{}}"},
      {401, "{}"},
   };
   for (const auto& answer : answers)
   {
      SCOPED_TRACE(answer.second);
      ScriptedHttpServer server([&answer](const std::string&) {
         return ScriptedHttpServer::Reply(httpReply(answer.first, answer.first == 200 ? "OK" : "Unauthorized",
                                                    answer.second));
      });
      boost::shared_ptr<KubernetesApi> api = makeApi(server);
      Outcome whole, byItem;
      api->getCollectionSync("/list", whole.onItems(), whole.onError());
      api->getCollectionItemsSync(
         "/list", [&byItem](json::Object& item) { byItem.items.push_back(std::move(item)); },
         [&byItem]() { ++byItem.successes; }, byItem.onError());

      EXPECT_EQ(whole.successes, byItem.successes);
      ASSERT_EQ(whole.errors, byItem.errors);
      if (whole.successes)
      {
         EXPECT_EQ(json::Value(whole.items), json::Value(byItem.items));
         continue;
      }
      EXPECT_EQ(whole.error.code(), byItem.error.code());
      EXPECT_EQ(whole.error.getProperty("description"), byItem.error.getProperty("description"));
      EXPECT_EQ(whole.error.getProperty("StatusCode"), byItem.error.getProperty("StatusCode"));
   }
}

TEST_F(KubernetesApiTest, CollectionWithoutItemsArrayGivesTheReadersError)
{
   for (const std::string body : {"{\"kind\":\"List\"}", "{\"items\":{}}"})
   {
      SCOPED_TRACE(body);
      ScriptedHttpServer server(
         [&](const std::string&) { return ScriptedHttpServer::Reply(httpReply(200, "OK", body)); });
      boost::shared_ptr<KubernetesApi> api = makeApi(server);
      Outcome outcome;
      api->getJobs(outcome.onItems(), outcome.onError());
      ASSERT_TRUE(runToCompletion(ioContext));
      ASSERT_EQ(1, outcome.errors);
      EXPECT_EQ(9, outcome.error.code().value());
      EXPECT_EQ(std::string("jsonrpc"), outcome.error.code().category().name());
   }
}

TEST_F(KubernetesApiTest, TransportErrorsPassUnchanged)
{
   boost::shared_ptr<KubernetesApi> api =
      makeApi("http://127.0.0.1:" + std::to_string(closedPort()) + "/");
   Outcome outcome;
   api->getJob("j1", outcome.onObject(), outcome.onError());
   ASSERT_TRUE(runToCompletion(ioContext));
   ASSERT_EQ(1, outcome.errors);
   EXPECT_EQ(0, outcome.successes);
   EXPECT_EQ(111, outcome.error.code().value());
}

// ---- blocking forms ----

TEST_F(KubernetesApiTest, BlockingFormsRunTheirHandlerOnTheCallingThread)
{
   ScriptedHttpServer server([](const std::string&) {
      return ScriptedHttpServer::Reply(
         httpReply(200, "OK", "{\"items\":[{\"metadata\":{\"name\":\"j1\"}}]}"));
   });
   boost::shared_ptr<KubernetesApi> api = makeApi(server);

   Outcome jobs, service;
   api->getJobsSync(jobs.onItems(), jobs.onError());
   EXPECT_EQ(1, jobs.successes);
   EXPECT_EQ(1u, jobs.items.size());
   EXPECT_EQ(std::this_thread::get_id(), jobs.thread);

   api->getJobServiceSync("j1", service.onObject(), service.onError());
   EXPECT_EQ(1, service.successes);
   EXPECT_EQ("j1", service.object["metadata"].getObject()["name"].getString());

   // the shared event loop was never needed
   EXPECT_EQ(0u, ioContext.poll());

   boost::shared_ptr<KubernetesApi> refused =
      makeApi("http://127.0.0.1:" + std::to_string(closedPort()) + "/");
   Outcome failed;
   refused->getJobsSync(failed.onItems(), failed.onError());
   EXPECT_EQ(1, failed.errors);
   EXPECT_EQ(111, failed.error.code().value());
}

// ---- the token stays out of the logs ----

TEST_F(KubernetesApiTest, TheTokenNeverReachesTheLog)
{
   tests::LogCollector& log = tests::LogCollector::get();
   log.clear();
   util::enableDebugLogging(true);
   ScriptedHttpServer server([](const std::string&) {
      return ScriptedHttpServer::Reply(httpReply(401, "Unauthorized", "{\"kind\":\"Status\"}"));
   });
   boost::shared_ptr<KubernetesApi> api = makeApi(server);
   Outcome outcome;
   api->getJob("j1", outcome.onObject(), outcome.onError());
   ASSERT_TRUE(runToCompletion(ioContext));
   util::enableDebugLogging(false);
   ASSERT_EQ(1, outcome.errors);
   EXPECT_NE(std::string::npos, log.text().find("Received get resource response from"));
   EXPECT_EQ(std::string::npos, log.text().find(kToken));
}

// ---- deleting a job ----

// Answers REST requests by "METHOD target" and records their order.
class RoutedServer
{
public:
   typedef std::map<std::string, std::pair<int, std::string> > Routes;

   explicit RoutedServer(Routes routes)
      : routes_(std::move(routes)), server_([this](const std::string& request) {
           std::string line = requestLine(request);
           std::string key = line.substr(0, line.rfind(' '));
           auto it = routes_.find(key);
           if (it == routes_.end())
              return ScriptedHttpServer::Reply(httpReply(500, "Internal Server Error", key));
           return ScriptedHttpServer::Reply(
              httpReply(it->second.first, it->second.first == 200 ? "OK" : "Failed",
                        it->second.second));
        })
   {
   }

   const ScriptedHttpServer& server() const { return server_; }

   std::vector<std::string> order() const
   {
      std::vector<std::string> result;
      for (const std::string& request : server_.requests())
      {
         std::string line = requestLine(request);
         result.push_back(line.substr(0, line.rfind(' ')));
      }
      return result;
   }

private:
   Routes routes_;
   ScriptedHttpServer server_;
};

const std::string kJobPath = "/apis/batch/v1/namespaces/quarvel/jobs/j1";
const std::string kServiceList = "/api/v1/namespaces/quarvel/services?labelSelector=job-name=j1";
const std::string kPodList = "/api/v1/namespaces/quarvel/pods?labelSelector=job-name=j1";

std::string podItems(const std::vector<std::string>& names)
{
   std::string items;
   for (const std::string& name : names)
      items += (items.empty() ? "" : ",") + std::string("{\"metadata\":{\"name\":\"") + name +
               "\"},\"status\":{\"phase\":\"Running\"}}";
   return "{\"items\":[" + items + "]}";
}

TEST_F(KubernetesApiTest, FullDeletionRemovesJobThenServiceThenPods)
{
   RoutedServer routed({
      {"DELETE " + kJobPath, {200, "{}"}},
      {"GET " + kServiceList, {200, "{\"items\":[{\"metadata\":{\"name\":\"svc-1\"}}]}"}},
      {"DELETE /api/v1/namespaces/quarvel/services/svc-1?gracePeriodSeconds=0", {200, "{}"}},
      {"GET " + kPodList, {200, podItems({"p1", "p2"})}},
      {"DELETE /api/v1/namespaces/quarvel/pods/p1?gracePeriodSeconds=0", {200, "{}"}},
      {"DELETE /api/v1/namespaces/quarvel/pods/p2?gracePeriodSeconds=0", {200, "{}"}},
   });
   boost::shared_ptr<KubernetesApi> api = makeApi(routed.server());
   Outcome outcome;
   api->fullyDeleteJob("j1", outcome.onDone(), outcome.onError());
   ASSERT_TRUE(runToCompletion(ioContext));
   EXPECT_EQ(1, outcome.successes);
   EXPECT_EQ(0, outcome.errors) << outcome.error.getProperty("description");

   std::vector<std::string> order = routed.order();
   ASSERT_EQ(6u, order.size());
   EXPECT_EQ("DELETE " + kJobPath, order[0]);
   EXPECT_EQ("GET " + kServiceList, order[1]);
   EXPECT_EQ("DELETE /api/v1/namespaces/quarvel/services/svc-1?gracePeriodSeconds=0", order[2]);
   EXPECT_EQ("GET " + kPodList, order[3]);
   std::set<std::string> podDeletions(order.begin() + 4, order.end());
   EXPECT_EQ(2u, podDeletions.size());
}

TEST_F(KubernetesApiTest, FullDeletionOfWhatIsGoneSucceeds)
{
   RoutedServer routed({
      {"DELETE " + kJobPath, {404, "{}"}},
      {"GET " + kServiceList, {200, "{\"items\":[]}"}},
      {"GET " + kPodList, {200, "{\"items\":[]}"}},
   });
   boost::shared_ptr<KubernetesApi> api = makeApi(routed.server());
   Outcome outcome;
   api->fullyDeleteJob("j1", outcome.onDone(), outcome.onError());
   ASSERT_TRUE(runToCompletion(ioContext));
   EXPECT_EQ(1, outcome.successes);
   EXPECT_EQ(0, outcome.errors);
   EXPECT_EQ(3u, routed.order().size());
}

struct ChainFailureCase
{
   const char* name;
   RoutedServer::Routes routes;
   std::size_t requests;
};

TEST_F(KubernetesApiTest, FailedStepStopsTheDeletionChain)
{
   const ChainFailureCase cases[] = {
      {"job deletion refused", {{"DELETE " + kJobPath, {409, "busy"}}}, 1},
      {"service list fails",
       {{"DELETE " + kJobPath, {200, "{}"}}, {"GET " + kServiceList, {500, "x"}}},
       2},
      {"service without a name",
       {{"DELETE " + kJobPath, {200, "{}"}},
        {"GET " + kServiceList, {200, "{\"items\":[{\"metadata\":{}}]}"}}},
       2},
      {"pod list fails",
       {{"DELETE " + kJobPath, {200, "{}"}},
        {"GET " + kServiceList, {200, "{\"items\":[]}"}},
        {"GET " + kPodList, {403, "no"}}},
       3},
   };
   for (const ChainFailureCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      RoutedServer routed(c.routes);
      boost::shared_ptr<KubernetesApi> api = makeApi(routed.server());
      Outcome outcome;
      api->fullyDeleteJob("j1", outcome.onDone(), outcome.onError());
      ASSERT_TRUE(runToCompletion(ioContext));
      EXPECT_EQ(0, outcome.successes);
      EXPECT_EQ(1, outcome.errors);
      EXPECT_EQ(c.requests, routed.order().size());
   }
}

struct PodDeletionCase
{
   const char* name;
   RoutedServer::Routes routes;
   int successes;
   int errors;
   std::size_t requests;
};

TEST_F(KubernetesApiTest, PodDeletionsSucceedOnceAndFailOnce)
{
   const std::string podPath = "DELETE /api/v1/namespaces/quarvel/pods/";
   const PodDeletionCase cases[] = {
      {"three pods deleted",
       {{"GET " + kPodList, {200, podItems({"p1", "p2", "p3"})}},
        {podPath + "p1?gracePeriodSeconds=0", {200, "{}"}},
        {podPath + "p2?gracePeriodSeconds=0", {404, "{}"}},
        {podPath + "p3?gracePeriodSeconds=0", {200, "{}"}}},
       1, 0, 4},
      {"three pods refused",
       {{"GET " + kPodList, {200, podItems({"p1", "p2", "p3"})}},
        {podPath + "p1?gracePeriodSeconds=0", {500, "x"}},
        {podPath + "p2?gracePeriodSeconds=0", {500, "x"}},
        {podPath + "p3?gracePeriodSeconds=0", {500, "x"}}},
       0, 1, 4},
      // the first pod is still deleted; the third is never started
      {"second pod without a name",
       {{"GET " + kPodList,
         {200, "{\"items\":[{\"metadata\":{\"name\":\"p1\"}},{\"metadata\":{}},"
               "{\"metadata\":{\"name\":\"p3\"}}]}"}},
        {podPath + "p1?gracePeriodSeconds=0", {500, "x"}}},
       0, 1, 2},
   };
   for (const PodDeletionCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      RoutedServer routed(c.routes);
      boost::shared_ptr<KubernetesApi> api = makeApi(routed.server());
      Outcome outcome;
      api->deleteJobPods("j1", outcome.onDone(), outcome.onError());
      ASSERT_TRUE(runToCompletion(ioContext));
      EXPECT_EQ(c.successes, outcome.successes);
      EXPECT_EQ(c.errors, outcome.errors);
      EXPECT_EQ(c.requests, routed.order().size());
   }
}

}  // namespace
}  // namespace kubernetes
}  // namespace impls
}  // namespace vorlent
}  // namespace quarvel
