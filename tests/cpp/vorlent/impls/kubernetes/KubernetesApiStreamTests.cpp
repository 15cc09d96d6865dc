/*
 * KubernetesApiStreamTests.cpp
 *
 * The pod watch and the followed pod log against scripted servers: splitting the watch into
 * events, its failures, the log pieces and the end of each stream.
 */

#include <cerrno>
#include <atomic>
#include <thread>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <vorlent/impls/kubernetes/KubernetesApi.hpp>

#include "vorlent/impls/kubernetes/KubernetesTestServers.hpp"

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

using core::Error;
using tests::ScriptedHttpServer;
using tests::chunkedReply;
using tests::httpReply;
using tests::runToCompletion;
using tests::runUntil;
namespace json = core::json;

// Each test builds a scripted server, points a client at it over plain HTTP with makeApi, and
// starts a stream with watch() or followLog(). Those record into events, outputs and errors, which
// the test reads after running ioContext.
class KubernetesApiStreamTest : public ::testing::Test
{
protected:
   boost::shared_ptr<KubernetesApi> makeApi(const ScriptedHttpServer& server)
   {
      boost::shared_ptr<KubernetesApi> api = boost::make_shared<KubernetesApi>(
         ioContext, "http://127.0.0.1:" + std::to_string(server.port()), "token");
      // initialize() returns an error, and false means success.
      EXPECT_FALSE(api->initialize());
      return api;
   }

   KubernetesApi::StreamHandle watch(KubernetesApi& api)
   {
      return api.watchPods([this](const json::Object& event) { events.push_back(event); },
                           [this](const Error& error) { errors.push_back(error); });
   }

   KubernetesApi::StreamHandle followLog(KubernetesApi& api)
   {
      return api.watchPodLogs(
         "pod-1", [this](const std::string& text) { outputs.push_back(text); },
         [this](const Error& error) { errors.push_back(error); });
   }

   // Reads each event's "n", which every event scripted here carries, so tests can compare the
   // order of events.
   std::vector<int> eventNumbers() const
   {
      std::vector<int> numbers;
      for (const json::Object& event : events)
         numbers.push_back(event["n"].getInt());
      return numbers;
   }

   boost::asio::io_context ioContext;
   std::vector<json::Object> events;
   std::vector<std::string> outputs;
   std::vector<Error> errors;
};

// ---- pod watch ----

TEST_F(KubernetesApiStreamTest, WatchSplitsChunksIntoEvents)
{
   ScriptedHttpServer server([](const std::string&) {
      return ScriptedHttpServer::Reply(chunkedReply(
         200, "OK",
         {
            // two events in one chunk
            "{\"type\":\"ADDED\",\"n\":1}\n{\"type\":\"MODIFIED\",\"n\":2}\n",
            // one event over three chunks
            "{\"type\":", "\"DELETED\",", "\"n\":3}\n",
            // a complete line and the start of the next, which the end drops
            "{\"n\":4}\n{\"n\":",
         }));
   });
   // The trailing "{\"n\":" has no newline, so the end of the stream drops it, and the end is
   // reported once as error 104 with "connection closed".
   boost::shared_ptr<KubernetesApi> api = makeApi(server);
   KubernetesApi::StreamHandle handle = watch(*api);
   ASSERT_TRUE(runToCompletion(ioContext));

   EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), eventNumbers());
   EXPECT_EQ("DELETED", events[2]["type"].getString());
   ASSERT_EQ(1u, errors.size());
   EXPECT_EQ(104, errors[0].code().value());
   EXPECT_EQ("watchPods: connection closed", errors[0].getProperty("description"));
   // Only the request line is compared; it asks for the pods of the quarvel namespace with
   // watch=true.
   EXPECT_EQ("GET /api/v1/namespaces/quarvel/pods?watch=true HTTP/1.1",
             server.requests().front().substr(0, server.requests().front().find("\r\n")));
}

TEST_F(KubernetesApiStreamTest, WatchRefusesALineThatIsNoObject)
{
   // Three kinds of bad line: plain text, an empty line and a JSON array; each lies between two
   // good events.
   const std::string badChunks[] = {
      "{\"n\":1}\nplain words\n{\"n\":2}\n",
      "{\"n\":1}\n\n{\"n\":2}\n",
      "{\"n\":1}\n[1,2]\n{\"n\":2}\n",
   };
   for (const std::string& bad : badChunks)
   {
      SCOPED_TRACE(bad);
      events.clear();
      errors.clear();
      // A fresh server and client each round; the lambda captures bad by reference, which stays
      // valid for the whole round.
      ScriptedHttpServer server([&](const std::string&) {
         return ScriptedHttpServer::Reply(chunkedReply(200, "OK", {bad, "{\"n\":3}\n"}));
      });
      boost::shared_ptr<KubernetesApi> api = makeApi(server);
      KubernetesApi::StreamHandle handle = watch(*api);
      ASSERT_TRUE(runToCompletion(ioContext));

      // events after the bad line are not handed on, and the caller hears of one failure
      EXPECT_EQ(std::vector<int>{1}, eventNumbers());
      ASSERT_EQ(1u, errors.size());
      // Code 71 marks a line that is not a JSON object, the same code a non-streaming answer gets
      // below.
      EXPECT_EQ(71, errors[0].code().value());
      // a pod's whole object may be in the line: the error tells its size only
      const std::string description = errors[0].getProperty("description");
      EXPECT_EQ(0u, description.find("watchpods: received non-json object chunk of ")) << description;
      EXPECT_EQ(std::string::npos, description.find(bad)) << description;
   }
}

TEST_F(KubernetesApiStreamTest, WatchAnsweredWithoutChunksFails)
{
   ScriptedHttpServer server([](const std::string&) {
      // A 401 with a Content-Length body and no chunks is refused as non-streaming, with its
      // reason and body in the description.
      return ScriptedHttpServer::Reply(
         httpReply(401, "Unauthorized", "{\"kind\":\"Status\",\"code\":401}"));
   });
   boost::shared_ptr<KubernetesApi> api = makeApi(server);
   KubernetesApi::StreamHandle handle = watch(*api);
   ASSERT_TRUE(runToCompletion(ioContext));
   EXPECT_TRUE(events.empty());
   ASSERT_EQ(1u, errors.size());
   EXPECT_EQ(71, errors[0].code().value());
   EXPECT_EQ("watchPods: received non-streaming response: Unauthorized - "
             "{\"kind\":\"Status\",\"code\":401}",
             errors[0].getProperty("description"));
}

TEST_F(KubernetesApiStreamTest, DroppingTheHandleClosesARunningWatchSilently)
{
   ScriptedHttpServer server([](const std::string&) {
      // The reply has no last chunk (false), so the stream stays open until the client closes it.
      return ScriptedHttpServer::Reply(chunkedReply(200, "OK", {"{\"n\":1}\n"}, false), true);
   });
   boost::shared_ptr<KubernetesApi> api = makeApi(server);
   KubernetesApi::StreamHandle handle = watch(*api);
   ASSERT_TRUE(runUntil(ioContext, [this]() { return events.size() == 1; }));

   handle.reset();
   // Dropping the handle closes the connection, which the server counts; no error is reported, and
   // no more events come.
   ASSERT_TRUE(runUntil(ioContext, [&server]() { return server.closedConnections() == 1; }));
   ASSERT_TRUE(runToCompletion(ioContext));
   EXPECT_TRUE(errors.empty());
   EXPECT_EQ(1u, events.size());
}

TEST_F(KubernetesApiStreamTest, WatchTransportErrorReachesTheCaller)
{
   // An empty reply leaves the client without any HTTP answer, and the failure reaches the error
   // callback once.
   ScriptedHttpServer server([](const std::string&) { return ScriptedHttpServer::Reply(""); });
   boost::shared_ptr<KubernetesApi> api = makeApi(server);
   KubernetesApi::StreamHandle handle = watch(*api);
   ASSERT_TRUE(runToCompletion(ioContext));
   EXPECT_TRUE(events.empty());
   ASSERT_EQ(1u, errors.size());
   EXPECT_TRUE(errors[0]);
}

// Three watches of 40 events each, 120 in all, share one handler while four threads run the loop.
TEST_F(KubernetesApiStreamTest, EventsOfAllWatchesAreHandledOneAtATime)
{
   std::vector<std::string> pieces;
   for (int i = 0; i < 40; ++i)
      pieces.push_back("{\"n\":" + std::to_string(i) + "}\n");
   ScriptedHttpServer server([&pieces](const std::string&) {
      return ScriptedHttpServer::Reply(chunkedReply(200, "OK", pieces));
   });
   boost::shared_ptr<KubernetesApi> api = makeApi(server);

   std::atomic<bool> inside(false), overlapped(false);
   std::atomic<int> handled(0), ended(0);
   auto onUpdate = [&](const json::Object&) {
      // exchange() finds the flag already set if another handler is inside; the sleep widens that
      // window so overlaps would be seen.
      if (inside.exchange(true))
         overlapped = true;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      inside = false;
      ++handled;
   };
   auto onError = [&](const Error&) { ++ended; };
   KubernetesApi::StreamHandle first = api->watchPods(onUpdate, onError);
   KubernetesApi::StreamHandle second = api->watchPods(onUpdate, onError);
   KubernetesApi::StreamHandle third = api->watchPods(onUpdate, onError);

   std::vector<std::thread> threads;
   for (int i = 0; i < 4; ++i)
      threads.emplace_back([this]() { ioContext.run(); });
   for (std::thread& thread : threads)
      thread.join();

   // Each watch's end is one error callback, so three.
   EXPECT_EQ(3, ended.load());
   EXPECT_EQ(120, handled.load());
   EXPECT_FALSE(overlapped);
}

// ---- followed log ----

struct LogCase
{
   // One case of a followed log: the server's reply, the pieces the client hands on, and, for a
   // failing case, the error's description.
   const char* name;
   std::string reply;
   std::vector<std::string> outputs;
   std::string errorDescription;
   // of a refusal
   std::string statusCode;
   std::string retryAfter;
};

TEST_F(KubernetesApiStreamTest, LogHandsOnEachPieceAndOneEnd)
{
   // A log that ends well hands on each piece and then one empty piece as its end; a refusal hands
   // on nothing and gives one error.
   const LogCase cases[] = {
      {"chunked", chunkedReply(200, "OK", {"line one\nline", " two\n"}),
       {"line one\nline", " two\n", ""}, "", "", ""},
      {"whole log with a length", httpReply(200, "OK", "all of it\n"), {"all of it\n", ""}, "", "", ""},
      {"empty log with a length", httpReply(200, "OK", ""), {""}, "", "", ""},
      {"refused with a length", httpReply(400, "Bad Request", "{\"reason\":\"BadRequest\"}"), {},
       "watchPodLogs: received non-streaming response: Bad Request - {\"reason\":\"BadRequest\"}", "400", ""},
      {"refused with a delay to wait", httpReply(429, "Too Many Requests", "{}", "Retry-After: 3\r\n"), {},
       "watchPodLogs: received non-streaming response: Too Many Requests - {}", "429", "3"},
      // a proxy's error page, sent in chunks, is no text of the log
      {"refused in chunks", chunkedReply(503, "Service Unavailable", {"<html>busy", "</html>"}), {},
       "watchPodLogs: received non-streaming response: Service Unavailable - <html>busy</html>", "503", ""},
      // a log that loses its connection before its last chunk has not ended
      {"cut before the last chunk", chunkedReply(200, "OK", {"line one\n"}, false), {"line one\n"},
       "Connection closed before the last chunk of the body", "", ""},
   };
   for (const LogCase& c : cases)
   {
      SCOPED_TRACE(c.name);
      outputs.clear();
      errors.clear();
      ScriptedHttpServer server(
         [&c](const std::string&) { return ScriptedHttpServer::Reply(c.reply); });
      boost::shared_ptr<KubernetesApi> api = makeApi(server);
      KubernetesApi::StreamHandle handle = followLog(*api);
      ASSERT_TRUE(runToCompletion(ioContext));
      EXPECT_EQ(c.outputs, outputs);
      if (c.errorDescription.empty())
      {
         EXPECT_TRUE(errors.empty());
      }
      else
      {
         ASSERT_EQ(1u, errors.size());
         // The code is chosen from the description: the client's own watchPodLogs refusals carry
         // 71, and a connection cut before the last chunk carries ECONNABORTED.
         EXPECT_EQ(c.errorDescription.find("watchPodLogs") == 0 ? 71 : ECONNABORTED,
                   errors[0].code().value());
         EXPECT_EQ(c.errorDescription, errors[0].getProperty("description"));
         EXPECT_EQ(c.statusCode, errors[0].getProperty("StatusCode"));
         EXPECT_EQ(c.retryAfter, errors[0].getProperty("RetryAfter"));
      }
      // watchPodLogs without a LogRequest asks with follow=true only.
      std::string request = server.requests().front();
      EXPECT_EQ("GET /api/v1/namespaces/quarvel/pods/pod-1/log?follow=true HTTP/1.1",
                request.substr(0, request.find("\r\n")));
   }
}

TEST_F(KubernetesApiStreamTest, ALogReadAsksForItsOptionsAndTellsWhenItIsAccepted)
{
   for (int status : {200, 503})
   {
      SCOPED_TRACE(status);
      ScriptedHttpServer server([status](const std::string&) {
         return ScriptedHttpServer::Reply(status == 200 ? chunkedReply(200, "OK", {"text\n"})
                                                        : httpReply(503, "Service Unavailable", "{}"));
      });
      boost::shared_ptr<KubernetesApi> api = makeApi(server);
      // follow, timestamps and sinceTime go into the query in that order, as the request line
      // below shows.
      KubernetesApi::LogRequest request;
      request.follow = false;
      request.timestamps = true;
      request.sinceTime = "2026-12-15T01:17:12Z";
      int accepted = 0;
      // 99 means the accept callback never ran; a 200 must call it once, before any output is
      // handed on.
      std::size_t outputsWhenAccepted = 99;
      KubernetesApi::StreamHandle handle = api->watchPodLogs(
         "pod-1", [this](const std::string& text) { outputs.push_back(text); },
         [this](const Error& error) { errors.push_back(error); }, KubernetesApi::ReadGate(), request,
         [&]() {
            ++accepted;
            outputsWhenAccepted = outputs.size();
         });
      ASSERT_TRUE(runToCompletion(ioContext));
      // A refused read (503) never calls the accept callback.
      EXPECT_EQ(status == 200 ? 1 : 0, accepted);
      if (status == 200)
      {
         EXPECT_EQ(0u, outputsWhenAccepted);
      }
      std::string line = server.requests().front();
      EXPECT_EQ("GET /api/v1/namespaces/quarvel/pods/pod-1/log?follow=false&timestamps=true&"
                "sinceTime=2026-12-15T01:17:12Z HTTP/1.1",
                line.substr(0, line.find("\r\n")));
      outputs.clear();
      errors.clear();
   }
}

TEST_F(KubernetesApiStreamTest, DroppingTheLogHandleEndsTheLog)
{
   ScriptedHttpServer server([](const std::string&) {
      // No last chunk, so the log stays open until the handle is dropped.
      return ScriptedHttpServer::Reply(chunkedReply(200, "OK", {"started\n"}, false), true);
   });
   boost::shared_ptr<KubernetesApi> api = makeApi(server);
   KubernetesApi::StreamHandle handle = followLog(*api);
   ASSERT_TRUE(runUntil(ioContext, [this]() { return outputs.size() == 1; }));
   handle.reset();
   ASSERT_TRUE(runUntil(ioContext, [&server]() { return server.closedConnections() == 1; }));
   ASSERT_TRUE(runToCompletion(ioContext));
   // Dropping the handle hands on no empty end piece and no error: only the text already received.
   EXPECT_EQ(std::vector<std::string>{"started\n"}, outputs);
   EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace kubernetes
}  // namespace impls
}  // namespace vorlent
}  // namespace quarvel
