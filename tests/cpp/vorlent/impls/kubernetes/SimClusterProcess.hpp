/*
 * SimClusterProcess.hpp
 *
 * The simulated cluster of tools/simcluster as a child process of the test program, with a small
 * blocking HTTP client for its control API and its Kubernetes API, and an event loop run by pool
 * threads as the plugin runs it; helpers for log entries.
 *
 *    SimClusterProcess& cluster = SimClusterProcess::shared();   // started on first use
 *    cluster.reset();
 *    std::string jobId = cluster.createJob(R"({"hold": "running"})");
 *    cluster.waitFor([&] { return cluster.podPhase(jobId) == "Running"; });
 */

#ifndef QUARVEL_TESTS_KUBERNETES_SIM_CLUSTER_PROCESS_HPP
#define QUARVEL_TESTS_KUBERNETES_SIM_CLUSTER_PROCESS_HPP

#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include <gtest/gtest.h>

#include <core/LogCapture.hpp>
#include <core/json/Json.hpp>

#include <vorlent/impls/Job.hpp>
#include <vorlent/impls/kubernetes/KubernetesApi.hpp>
#include <vorlent/impls/kubernetes/KubernetesObjectHelpers.hpp>

namespace quarvel {
namespace tests {

struct HttpReply
{
   int status = 0;
   std::string body;

   core::json::Value json() const
   {
      core::json::Value value;
      if (!core::json::parse(body, &value))
         throw std::runtime_error("reply is not JSON: " + body);
      return value;
   }
};

class SimClusterProcess
{
public:
   // The one cluster of the test program, started on first use and stopped at exit.
   static SimClusterProcess& shared()
   {
      static SimClusterProcess s_cluster;
      return s_cluster;
   }

   ~SimClusterProcess()
   {
      if (pid_ > 0)
      {
         ::kill(pid_, SIGTERM);
         int status = 0;
         ::waitpid(pid_, &status, 0);
      }
   }

   const std::string& httpUrl() const { return httpUrl_; }
   const std::string& httpsUrl() const { return httpsUrl_; }
   // The authority that signed the HTTPS certificate: trust it to reach httpsUrl().
   const std::string& caFile() const { return caFile_; }
   const std::string& token() const { return token_; }

   // A request to the control API (path below "/_sim").
   HttpReply control(const std::string& method, const std::string& path, const std::string& body = "")
   {
      return request(method, "/_sim" + path, body, false);
   }

   // A request to the Kubernetes API, with the bearer token.
   HttpReply api(const std::string& method,
                 const std::string& target,
                 const std::string& body = "",
                 const std::string& contentType = "application/json")
   {
      return request(method, target, body, true, contentType);
   }

   // Removes every object, script, fault and recorded request; drops open watches.
   void reset()
   {
      expectStatus(control("POST", "/reset"), 200, "reset");
   }

   // Creates a Job as the plugin builds it, with the pod script given as JSON text, after the
   // edit (when given) has changed the object; returns its id.
   std::string createJob(const std::string& scriptJson = "{}",
                         const std::function<void(core::json::Object&)>& edit = nullptr)
   {
      vorlent::impls::JobPtr job = boost::make_shared<vorlent::impls::Job>();
      job->name = "test job";
      job->user = "alice";
      job->command = "run";
      vorlent::impls::Container container;
      container.image = "busybox";
      job->container = container;

      core::json::Object object;
      core::Error error = vorlent::impls::kubernetes::jobToKubernetesJobObject(job, &object);
      if (error)
         throw std::runtime_error("cannot build a Job: " + error.summary());
      if (edit)
         edit(object);

      expectStatus(control("PUT", "/jobs/" + job->id + "/script", scriptJson), 200, "script");
      expectStatus(api("POST", "/apis/batch/v1/namespaces/quarvel/jobs", core::json::write(object)),
                   201,
                   "create Job");
      return job->id;
   }

   // A request fault (see the cluster's README), as JSON text.
   void addFault(const std::string& faultJson)
   {
      expectStatus(control("POST", "/faults", faultJson), 200, "fault");
   }

   // A fault in open streams or in the next ones, as JSON text.
   void addStreamFault(const std::string& faultJson)
   {
      expectStatus(control("POST", "/streams/fault", faultJson), 200, "stream fault");
   }

   // The job's run information: {"exists": bool, "pods": [...]}.
   core::json::Object jobInfo(const std::string& jobId)
   {
      HttpReply reply = control("GET", "/jobs/" + jobId);
      expectStatus(reply, 200, "job info");
      return reply.json().getObject();
   }

   // The phase of the job's newest pod, or the empty text while it has none.
   std::string podPhase(const std::string& jobId)
   {
      core::json::Object info = jobInfo(jobId);
      const core::json::Value& pods = info["pods"];
      if (!pods.isArray() || pods.getArray().empty() || !pods.getArray().back().isObject())
         return std::string();
      const core::json::Value& phase = pods.getArray().back().getObject()["phase"];
      return phase.isString() ? phase.getString() : std::string();
   }

   // Waits until the job's newest pod is in the phase.
   bool waitForPhase(const std::string& jobId, const std::string& phase)
   {
      return waitFor([&] { return podPhase(jobId) == phase; });
   }

   // The names of the job's pods as the cluster lists them.
   std::string firstPodName(const std::string& jobId)
   {
      HttpReply reply = api("GET", "/api/v1/namespaces/quarvel/pods?labelSelector=job-name=" + jobId);
      expectStatus(reply, 200, "pod list");
      // The parsed answer is kept: the items refer into it.
      core::json::Value list = reply.json();
      const core::json::Array& items = list.getObject()["items"].getArray();
      if (items.empty())
         return std::string();
      return items.front().getObject()["metadata"].getObject()["name"].getString();
   }

   // Acts on the job's newest pod: "release", "finish", "output", "signal".
   void jobAction(const std::string& jobId, const std::string& action, const std::string& body = "{}")
   {
      expectStatus(control("POST", "/jobs/" + jobId + "/" + action, body), 200, action);
   }

   // The open streams of a kind ("watch" or "log").
   std::size_t openStreams(const std::string& kind)
   {
      HttpReply reply = control("GET", "/streams");
      expectStatus(reply, 200, "streams");
      core::json::Value value = reply.json();
      const core::json::Array& streams = listIn(value, "streams", reply);

      std::size_t count = 0;
      for (const core::json::Value& stream : streams)
         if (stream.isObject() && stream.getObject()["kind"].isString() &&
             stream.getObject()["kind"].getString() == kind)
            ++count;
      return count;
   }

   // The API requests received whose path starts with the prefix.
   std::vector<core::json::Object> requests(const std::string& pathPrefix)
   {
      HttpReply reply = control("GET", "/requests?path=" + pathPrefix);
      expectStatus(reply, 200, "requests");
      core::json::Value value = reply.json();
      const core::json::Array& list = listIn(value, "requests", reply);

      std::vector<core::json::Object> result;
      for (const core::json::Value& entry : list)
         if (entry.isObject())
            result.push_back(entry.getObject());
      return result;
   }

   // Polls the condition every few milliseconds until it holds or the limit has passed.
   static bool waitFor(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30))
   {
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (!condition())
      {
         if (std::chrono::steady_clock::now() > deadline)
            return false;
         std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return true;
   }

private:
   SimClusterProcess() { start(); }

   static void expectStatus(const HttpReply& reply, int status, const std::string& what)
   {
      if (reply.status != status)
         throw std::runtime_error(what + " failed: " + std::to_string(reply.status) + " " + reply.body);
   }

   // The list a control answer holds: the answer itself, or its member of the name.
   static const core::json::Array& listIn(core::json::Value& value,
                                          const std::string& name,
                                          const HttpReply& reply)
   {
      if (value.isArray())
         return value.getArray();
      if (value.isObject() && value.getObject()[name].isArray())
         return value.getObject()[name].getArray();
      throw std::runtime_error("unexpected " + name + " answer: " + reply.body);
   }

   void start()
   {
      int pipeFds[2];
      if (::pipe(pipeFds) != 0)
         throw std::runtime_error("pipe failed");

      const std::string script = std::string(QUARVEL_SOURCE_DIR) + "/tools/simcluster/simcluster.py";
      pid_t parent = ::getpid();
      pid_ = ::fork();
      if (pid_ < 0)
         throw std::runtime_error("fork failed");
      if (pid_ == 0)
      {
         // The cluster goes when the test program goes, however it ends.
         ::prctl(PR_SET_PDEATHSIG, SIGTERM);
         if (::getppid() != parent)
            ::_exit(1);
         ::dup2(pipeFds[1], STDOUT_FILENO);
         ::close(pipeFds[0]);
         ::close(pipeFds[1]);
         ::execl("/usr/bin/python3",
                 "python3",
                 script.c_str(),
                 "--port",
                 "0",
                 static_cast<char*>(nullptr));
         ::_exit(127);
      }
      ::close(pipeFds[1]);

      // The first line is the information object.
      std::string line;
      char c;
      while (::read(pipeFds[0], &c, 1) == 1 && c != '\n')
         line.push_back(c);
      ::close(pipeFds[0]);

      core::json::Value info;
      if (!core::json::parse(line, &info) || !info.isObject())
         throw std::runtime_error("the simulated cluster did not start: " + line);
      const core::json::Object& object = info.getObject();
      httpUrl_ = object["http_url"].getString();
      httpsUrl_ = object["https_url"].getString();
      caFile_ = object["ca_file"].getString();
      token_ = object["token"].getString();
      port_ = static_cast<unsigned short>(object["http_port"].getInt());
   }

   HttpReply request(const std::string& method,
                     const std::string& target,
                     const std::string& body,
                     bool withToken,
                     const std::string& contentType = "application/json")
   {
      boost::asio::io_context ioContext;
      boost::asio::ip::tcp::socket socket(ioContext);
      socket.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));

      std::string text = method + " " + target + " HTTP/1.1\r\n";
      text += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
      text += "Connection: close\r\n";
      if (withToken)
         text += "Authorization: Bearer " + token_ + "\r\n";
      if (!body.empty())
         text += "Content-Type: " + contentType + "\r\n";
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      boost::asio::write(socket, boost::asio::buffer(text));

      std::string received;
      boost::system::error_code ec;
      char buffer[4096];
      for (;;)
      {
         std::size_t n = socket.read_some(boost::asio::buffer(buffer), ec);
         received.append(buffer, n);
         if (ec)
            break;
      }

      HttpReply reply;
      std::size_t headerEnd = received.find("\r\n\r\n");
      if (received.compare(0, 9, "HTTP/1.1 ") != 0 || headerEnd == std::string::npos)
         throw std::runtime_error("bad reply: " + received);
      reply.status = std::stoi(received.substr(9, 3));
      std::string headers = received.substr(0, headerEnd);
      std::string rest = received.substr(headerEnd + 4);
      for (char& ch : headers)
         ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (headers.find("transfer-encoding: chunked") == std::string::npos)
      {
         reply.body = rest;
         return reply;
      }

      // Chunked: sizes in hexadecimal, each followed by its data.
      std::size_t pos = 0;
      for (;;)
      {
         std::size_t lineEnd = rest.find("\r\n", pos);
         if (lineEnd == std::string::npos)
            break;
         std::size_t size = std::stoul(rest.substr(pos, lineEnd - pos), nullptr, 16);
         if (size == 0)
            break;
         reply.body += rest.substr(lineEnd + 2, size);
         pos = lineEnd + 2 + size + 2;
      }
      return reply;
   }

   pid_t pid_ = -1;
   unsigned short port_ = 0;
   std::string httpUrl_;
   std::string httpsUrl_;
   std::string caFile_;
   std::string token_;
};

// True when one of the log entries holds the text.
inline bool contains(const std::vector<std::string>& entries, const std::string& text)
{
   for (const std::string& entry : entries)
      if (entry.find(text) != std::string::npos)
         return true;
   return false;
}

// The entries one a line, for failure messages.
inline std::string joined(const std::vector<std::string>& entries)
{
   std::string text;
   for (const std::string& entry : entries)
      text += entry + "\n";
   return text;
}

// An event loop run by a few threads, as the communicator runs its pool.
class EventLoopThreads
{
public:
   explicit EventLoopThreads(int threads = 3) : work_(boost::asio::make_work_guard(ioContext_))
   {
      for (int i = 0; i < threads; ++i)
         threads_.emplace_back([this] { ioContext_.run(); });
   }

   ~EventLoopThreads() { stop(); }

   boost::asio::io_context& ioContext() { return ioContext_; }

   void stop()
   {
      work_.reset();
      ioContext_.stop();
      for (std::thread& thread : threads_)
         if (thread.joinable())
            thread.join();
      threads_.clear();
   }

private:
   boost::asio::io_context ioContext_;
   boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
   std::vector<std::thread> threads_;
};

// A test against the shared simulated cluster: the cluster is reset and the captured log entries
// dropped before each test; the Kubernetes client runs on an event loop of pool threads, stopped
// after the test.
class SimClusterTest : public ::testing::Test
{
protected:
   void SetUp() override
   {
      cluster_.reset();
      api_ = boost::make_shared<vorlent::impls::kubernetes::KubernetesApi>(
         loop_.ioContext(), cluster_.httpUrl(), cluster_.token());
      ASSERT_FALSE(api_->initialize());
      test::logCapture().take();
   }

   void TearDown() override { loop_.stop(); }

   SimClusterProcess& cluster_ = SimClusterProcess::shared();
   EventLoopThreads loop_;
   boost::shared_ptr<vorlent::impls::kubernetes::KubernetesApi> api_;
};

} // namespace tests
} // namespace quarvel

#endif
