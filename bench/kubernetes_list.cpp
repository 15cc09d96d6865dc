/*
 * kubernetes_list.cpp
 *
 * Loads 10,000 Jobs from the simulated cluster with KubernetesApi::getJobsSync (and converts them
 * into jobs when the conversion helpers are built), and lists the same Jobs from the same server
 * with the official Python client in the same run. Prints both times and their ratio.
 *
 *    bench_kubernetes_list [job count] [rounds]
 */

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <core/http/AsyncClient.hpp>
#include <core/json/Json.hpp>
#include <vorlent/impls/kubernetes/KubernetesApi.hpp>

#if __has_include(<vorlent/impls/kubernetes/KubernetesObjectHelpers.hpp>)
#include <vorlent/impls/Job.hpp>
#include <vorlent/impls/kubernetes/KubernetesObjectHelpers.hpp>
// Defined only when the helpers header exists. It switches on the round that converts each Job.
#define QUARVEL_BENCH_CONVERT 1
#endif

using namespace quarvel;
using quarvel::vorlent::impls::kubernetes::KubernetesApi;
namespace json = quarvel::core::json;

namespace {

typedef std::chrono::steady_clock Clock;

double millisecondsSince(Clock::time_point start)
{
   return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The simulated cluster as a child process; its first output line describes it.
class SimCluster
{
public:
   // Starts the simulator on port 0 and reads its first line as JSON; the pid, URLs and token are
   // taken from it later. It throws if the process does not start, prints nothing, or prints
   // something that is not a JSON object. QUARVEL_SOURCE_DIR must be defined when building.
   SimCluster()
   {
      std::string command = std::string("cd ") + QUARVEL_SOURCE_DIR +
                            "/tools && exec /usr/bin/python3 -m simcluster --port 0";
      pipe_ = ::popen(command.c_str(), "r");
      if (!pipe_)
         throw std::runtime_error("cannot start the simulated cluster");
      char line[4096];
      if (!std::fgets(line, sizeof(line), pipe_))
         throw std::runtime_error("the simulated cluster did not start");
      json::Value value;
      if (!json::parse(line, &value) || !value.isObject())
         throw std::runtime_error(std::string("unexpected start-up line: ") + line);
      info_ = value.getObject();
   }

   // Sends SIGTERM to the pid named on the start-up line, then pclose waits for the process to
   // end.
   ~SimCluster()
   {
      ::kill(static_cast<pid_t>(info_["pid"].getInt()), SIGTERM);
      ::pclose(pipe_);
   }

   std::string url() const { return info_["http_url"].getString(); }
   std::string token() const { return info_["token"].getString(); }

   // A control call with curl-free plain HTTP through Python's standard library.
   void control(const std::string& method, const std::string& path, const std::string& body) const
   {
      // The URL, body and method go to Python as argv. A failed request raises in Python, gives a
      // non-zero exit status, and becomes an exception here.
      std::string command = "/usr/bin/python3 -c 'import sys,urllib.request;"
                            "r=urllib.request.Request(sys.argv[1],data=sys.argv[2].encode(),"
                            "method=sys.argv[3],headers={\"Content-Type\":\"application/json\"});"
                            "urllib.request.urlopen(r).read()' '" +
                            info_["control_url"].getString() + path + "' '" + body + "' " + method;
      if (std::system(command.c_str()) != 0)
         throw std::runtime_error("control call failed: " + path);
   }

private:
   FILE* pipe_ = nullptr;
   json::Object info_;
};

// A Job shaped like the ones the plugin submits.
json::Object makeJob(int index)
{
   char id[64];
   // Each Job name is distinct per index and used both as the Job's name and as its pod template's
   // name.
   std::snprintf(id, sizeof(id), "%044x3d3d", index);  // 48 hexadecimal characters
   std::string name(id);

   json::Object container;
   container["name"] = name + "-container";
   container["image"] = "busybox:1.36";
   container["command"] = json::Array{json::Value("/bin/sh")};
   container["args"] = json::Array{json::Value("-c"), json::Value("echo hello; sleep 1")};
   container["stdin"] = false;
   container["stdinOnce"] = true;
   container["workingDir"] = "/tmp";
   // The INDEX variable makes each Job's body differ from the others.
   container["env"] = json::Array{json::Object{{"name", json::Value("INDEX")},
                                               {"value", json::Value(std::to_string(index))}}};
   container["ports"] = json::Array();
   container["volumeMounts"] = json::Array();
   container["resources"] =
      json::Object{{"limits", json::Object{{"cpu", json::Value("1")}, {"memory", json::Value("256Mi")}}}};

   json::Object annotations{{"user", json::Value("bench-user")},
                            {"name", json::Value("bench job " + std::to_string(index))},
                            {"stdin", json::Value("")},
                            {"USER_TAG_0", json::Value("bench")}};
   json::Object podSpec{{"nodeName", json::Value("")},
                        {"restartPolicy", json::Value("Never")},
                        {"volumes", json::Array()},
                        {"containers", json::Array{container}}};
   json::Object spec{{"backoffLimit", json::Value(0)},
                     {"template", json::Object{{"metadata", json::Object{{"name", json::Value(name)},
                                                                         {"annotations", annotations}}},
                                               {"spec", podSpec}}}};
   return json::Object{{"apiVersion", json::Value("batch/v1")},
                       {"kind", json::Value("Job")},
                       {"metadata", json::Object{{"name", json::Value(name)}}},
                       {"spec", spec}};
}

// Creates the Jobs with at most `inFlight` requests at a time.
void createJobs(KubernetesApi& api, boost::asio::io_context& ioContext, int count)
{
   // 32 creations start up front, and each completion starts one more, so at most 32 are in
   // flight. io_context::run returns when all of them are done.
   const int inFlight = 32;
   int next = 0, done = 0, failed = 0;
   std::function<void()> startOne = [&]() {
      if (next >= count)
         return;
      // next is advanced before the call, so a startOne run from inside a completion handler takes
      // the next index.
      int index = next++;
      api.createJob(
         makeJob(index),
         [&](const json::Object&) {
            ++done;
            startOne();
         },
         [&](const core::Error& error) {
            if (++failed <= 3)
               std::cerr << "create failed: " << error.getProperty("description") << std::endl;
            // A failure still counts as done and starts the next creation. Only the first three
            // failures are printed, and any failure makes the whole call throw afterwards.
            ++done;
            startOne();
         });
   };
   for (int i = 0; i < inFlight; ++i)
      startOne();
   ioContext.run();
   // restart is needed because run has stopped the io_context, and later calls run the same
   // io_context again.
   ioContext.restart();
   if (failed)
      throw std::runtime_error(std::to_string(failed) + " Jobs could not be created");
}

// The official Python client lists the Jobs `rounds` times; returns each round's milliseconds.
std::vector<double> pythonListTimes(const SimCluster& cluster, int rounds, std::size_t* pCount)
{
   std::ostringstream script;
   script << "import sys,time\n"
             "from kubernetes import client\n"
             "c=client.Configuration()\n"
             "c.host=sys.argv[1]\n"
             "c.api_key={'authorization':'Bearer '+sys.argv[2]}\n"
             "api=client.BatchV1Api(client.ApiClient(c))\n"
             "for i in range(int(sys.argv[3])):\n"
             "    t=time.perf_counter()\n"
             "    jobs=api.list_namespaced_job('quarvel')\n"
             "    print(len(jobs.items),(time.perf_counter()-t)*1000.0,flush=True)\n";
   // The script goes inside double quotes and the URL and token inside single quotes. Every output
   // line is "count milliseconds".
   std::string command = "/usr/bin/python3 -c \"" + script.str() + "\" '" + cluster.url() + "' '" +
                         cluster.token() + "' " + std::to_string(rounds);
   FILE* pipe = ::popen(command.c_str(), "r");
   std::vector<double> times;
   char line[256];
   while (pipe && std::fgets(line, sizeof(line), pipe))
   {
      std::size_t count = 0;
      double ms = 0;
      // Lines that do not parse, such as Python errors, are skipped. If Python or its kubernetes
      // package is missing, the result is empty. *pCount holds the count from the last round.
      if (std::sscanf(line, "%zu %lf", &count, &ms) == 2)
      {
         times.push_back(ms);
         *pCount = count;
      }
   }
   if (pipe)
      ::pclose(pipe);
   return times;
}

// The same list fetched through the HTTP client alone, without reading the JSON: the part of the
// time that the server and the transfer take. Returns the milliseconds; *pBytes the body size.
double rawFetchTime(const KubernetesApi& api, std::size_t* pBytes)
{
   boost::asio::io_context ioContext;
   boost::shared_ptr<core::http::IAsyncClient> client = api.createKubernetesClient(ioContext);
   client->request().setMethod("GET");
   client->request().setUri(api.createApiUri("apis/batch/v1/namespaces/quarvel/jobs"));
   Clock::time_point start = Clock::now();
   // Only the body size is kept. An error throws out of the handler and out of ioContext.run,
   // which ends the benchmark.
   client->execute([pBytes](const core::http::Response& response) { *pBytes = response.body().size(); },
                   [](const core::Error& error) { throw std::runtime_error(error.summary()); });
   client.reset();
   ioContext.run();
   return millisecondsSince(start);
}

// Takes its argument by value so that sorting leaves the caller's vector alone. For an even count
// it takes the upper middle value; 4 values give index 2. An empty vector gives 0.
double median(std::vector<double> values)
{
   std::sort(values.begin(), values.end());
   return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
   // Defaults to 10000 Jobs and 5 rounds.
   const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
   const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
   try
   {
      SimCluster cluster;
      // keep the pods idle so that only the listing is measured
      cluster.control("PUT", "/defaults", "{\"hold\":\"pending\"}");

      boost::asio::io_context ioContext;
      boost::shared_ptr<KubernetesApi> api =
         boost::make_shared<KubernetesApi>(ioContext, cluster.url(), cluster.token());
      core::Error error = api->initialize();
      if (error)
         throw std::runtime_error(error.summary());

      Clock::time_point start = Clock::now();
      createJobs(*api, ioContext, count);
      std::cout << "created " << count << " Jobs in " << millisecondsSince(start) << " ms"
                << std::endl;

      std::vector<double> listTimes, convertTimes, loadTimes, rawTimes;
      std::size_t bytes = 0;
      // The raw fetches run first, then the parsed listings, then the conversion rounds, then
      // Python. All of them read the same Jobs.
      for (int round = 0; round < rounds; ++round)
         rawTimes.push_back(rawFetchTime(*api, &bytes));
      std::size_t listed = 0;
      for (int round = 0; round < rounds; ++round)
      {
         start = Clock::now();
         // listed keeps the size reported by the last round.
         api->getJobsSync([&](const json::Array& jobs) { listed = jobs.size(); },
                          [&](const core::Error& e) {
                             throw std::runtime_error(e.getProperty("description") + e.summary());
                          });
         listTimes.push_back(millisecondsSince(start));
      }
#ifdef QUARVEL_BENCH_CONVERT
      // loading as the back end does at start: each Job object converted inside the handler
      for (int round = 0; round < rounds; ++round)
      {
         std::size_t converted = 0;
         double convertMs = 0;
         start = Clock::now();
         api->getJobsSync(
            [&](const json::Array& jobs) {
               Clock::time_point convertStart = Clock::now();
               for (const json::Value& item : jobs)
               {
                  vorlent::impls::JobPtr job;
                  // A false result counts as a success. This matches how an error is tested after
                  // api->initialize, where a true value means failure.
                  if (!vorlent::impls::kubernetes::kubernetesJobObjectToJob(item.getObject(), &job))
                     ++converted;
               }
               // convertMs covers only the conversion loop. loadTimes covers fetching, parsing and
               // converting together.
               convertMs = millisecondsSince(convertStart);
            },
            [&](const core::Error& e) { throw std::runtime_error(e.summary()); });
         loadTimes.push_back(millisecondsSince(start));
         convertTimes.push_back(convertMs);
         if (converted != listed)
            std::cerr << "converted only " << converted << " of " << listed << std::endl;
      }
#endif

      std::size_t pythonListed = 0;
      std::vector<double> pythonTimes = pythonListTimes(cluster, rounds, &pythonListed);

      // Both sides are compared by their medians. A ratio above 1 means getJobsSync took longer
      // than Python.
      double ours = median(listTimes);
      double theirs = median(pythonTimes);
      std::cout << "getJobsSync: " << listed << " Jobs, median " << ours << " ms over " << rounds
                << " rounds (min " << *std::min_element(listTimes.begin(), listTimes.end())
                << " ms)" << std::endl;
      std::cout << "  of which the server and the transfer of " << bytes << " bytes: median "
                << median(rawTimes) << " ms" << std::endl;
      if (!convertTimes.empty())
         std::cout << "getJobsSync with kubernetesJobObjectToJob for each: median "
                   << median(loadTimes) << " ms, of which the conversion " << median(convertTimes)
                   << " ms" << std::endl;
      if (pythonTimes.empty())
      {
         std::cout << "python3-kubernetes: no figures" << std::endl;
         // Without Python figures there is no ratio to print, so the program exits with 1.
         return 1;
      }
      std::cout << "python3-kubernetes list_namespaced_job: " << pythonListed << " Jobs, median "
                << theirs << " ms (min " << *std::min_element(pythonTimes.begin(), pythonTimes.end())
                << " ms)" << std::endl;
      std::cout << "ratio getJobsSync / python: " << ours / theirs << std::endl;
      if (!loadTimes.empty())
         std::cout << "ratio getJobsSync with conversion / python: " << median(loadTimes) / theirs
                   << std::endl;
      return 0;
   }
   catch (const std::exception& e)
   {
      std::cerr << "bench_kubernetes_list: " << e.what() << std::endl;
      return 1;
   }
}
