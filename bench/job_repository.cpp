// The job table at scale: 100,000 jobs of realistic size in the repository behind ApiBase.
// Prints the resident memory per job, then times a job-state answer for "*" (no filter and a tag
// filter, each including the serialisation of the response) and one status change reaching 100
// subscribed requests. QUARVEL_BENCH_JOBS sets another number of jobs (a small one for profiling).

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <core/json/Json.hpp>
#include <vorlent/impls/ApiBase.hpp>
#include <vorlent/impls/IFrameworkCommunicator.hpp>
#include <vorlent/plugins/PluginMessageHandler.hpp>
#include <vorlent/plugins/PluginRequest.hpp>

using namespace quarvel;
using namespace quarvel::vorlent;
using namespace quarvel::vorlent::impls;

namespace {

// Not const, so main can replace it from QUARVEL_BENCH_JOBS.
int kJobs = 100000;
const int kSubscribers = 100;

// Serialises every response as the real communicator does, and keeps only its size.
class SerialisingCommunicator : public IFrameworkCommunicator
{
public:
   // Handlers are keyed by the variant index + 1, while dispatch looks them up by the request's
   // messageType. The two agree only when alternative n of RequestHandler serves messageType n+1.
   // emplace keeps the first handler for a key.
   void registerRequestHandler(RequestHandler handler) override { handlers_.emplace(handler.which() + 1, handler); }
   // Nothing is written anywhere. Each response is only formatted, and its size and count are
   // added up.
   void sendResponse(const plugins::PluginResponse& response) override
   {
      std::string frame;
      plugins::PluginMessageHandler::formatMessage(response.toJson(), &frame);
      bytes += frame.size() - 4;
      ++responses;
   }
   core::Error start() override { return core::Success(); }
   void stop() override {}
   void waitForExit() override {}

   // Parses the text, builds the request and calls the handler stored for its messageType, cast to
   // R. R must match the alternative stored under that type, or boost::get throws. The result of
   // parse is not checked.
   template <typename R>
   void dispatch(const std::string& text)
   {
      core::json::Value value;
      core::json::parse(text, &value);
      boost::shared_ptr<plugins::PluginRequest> request = plugins::PluginRequest::fromJson(value.getObject());
      boost::get<boost::function<void(boost::shared_ptr<R>)>>(handlers_[request->messageType()])(
         boost::static_pointer_cast<R>(request));
   }

   // Reset by each benchmark before its loop, so its counters cover only that benchmark's run.
   std::atomic<uint64_t> bytes{0};
   std::atomic<uint64_t> responses{0};

private:
   std::map<int, RequestHandler> handlers_;
};

// The using declarations make the repository and notifier reachable from the benchmarks. The
// factory overrides give plain instances of both.
class BenchBackEnd : public ApiBase
{
public:
   using ApiBase::ApiBase;
   using ApiBase::jobRepository_;
   using ApiBase::jobStatusNotifier_;

protected:
   boost::shared_ptr<JobStatusNotifier> createJobStatusNotifier() override
   {
      return boost::make_shared<JobStatusNotifier>();
   }
   boost::shared_ptr<JobRepository> createJobRepository() override { return boost::make_shared<JobRepository>(); }
};

// Takes the second field of /proc/self/statm, which is resident pages, and multiplies it by the
// page size. If the file cannot be read, the result is 0.
long residentBytes()
{
   std::ifstream statm("/proc/self/statm");
   long size = 0;
   long resident = 0;
   statm >> size >> resident;
   return resident * sysconf(_SC_PAGESIZE);
}

// A job as a submission makes it: a container, ports, a mount, environment, tags and times.
JobPtr makeJob(int i)
{
   JobPtr job = boost::make_shared<Job>();
   char id[64];
   // A zero-padded 48-digit hexadecimal form of i, so every job id is distinct and of equal
   // length.
   std::snprintf(id, sizeof(id), "%048x", i);
   job->id = id;
   job->name = "analysis-run-" + std::to_string(i);
   job->user = "user" + std::to_string(i % 50);
   job->cluster = "Kubernetes";
   job->workingDirectory = "/home/" + job->user + "/project";
   Container container;
   container.image = "registry.example.com/research/analysis:2.4.1";
   container.runAsUserId = 1000 + i % 50;
   container.runAsGroupId = 1000;
   job->container = container;
   job->exposedPorts = {ExposedPort(8787, boost::none, "TCP"), ExposedPort(6006, 30000 + i % 2000, "TCP")};
   Mount mount;
   mount.mountPath = "/home/" + job->user;
   mount.source = NfsMount{"nfs.example.com", "/export/home/" + job->user};
   job->mounts = {mount};
   job->resourceLimits = {ResourceLimit(ResourceLimit::Type::CpuCount, "2"), ResourceLimit(ResourceLimit::Type::Memory, "4096")};
   job->command = "Rscript analysis.R --input data/set-" + std::to_string(i % 97) + ".csv";
   job->args = {"--verbose", "--threads", "2"};
   for (int e = 0; e < 8; ++e)
      job->environment.emplace_back("VARIABLE_" + std::to_string(e), "/opt/tools/value-" + std::to_string(e));
   // i%20==0 implies i%10==0, so every job tagged project-0 is also tagged gpu; job 20, for
   // example, carries project-0, gpu and batch.
   job->tags = {"project-" + std::to_string(i % 20), i % 10 == 0 ? "gpu" : "cpu", "batch"};
   job->stdoutFile = "out.log";
   job->stderrFile = "err.log";
   // One job in three is Running and the rest are Finished.
   job->status = i % 3 == 0 ? Job::Status::Running : Job::Status::Finished;
   job->host = "10.0.0." + std::to_string(i % 250);
   // Submission times are one second apart, so every job's times differ.
   job->submissionTime = boost::posix_time::ptime(boost::gregorian::date(2024, 1, 1)) + boost::posix_time::seconds(i);
   job->lastUpdateTime = job->submissionTime + boost::posix_time::minutes(5);
   return job;
}

// Shared by every benchmark and built once in main before any of them runs.
boost::shared_ptr<SerialisingCommunicator> s_communicator;
boost::shared_ptr<BenchBackEnd> s_backEnd;
std::vector<JobPtr> s_jobs;

void BM_JobStateAllJobs(benchmark::State& state)
{
   s_communicator->bytes = 0;
   s_communicator->responses = 0;
   for (auto _ : state)
      s_communicator->dispatch<plugins::JobStateRequest>(R"({"messageType":3,"requestId":1,"username":"*","jobId":"*"})");
   // The average size of one response over this run's iterations.
   state.counters["responseBytes"] = static_cast<double>(s_communicator->bytes) / s_communicator->responses;
}

void BM_JobStateTagFilter(benchmark::State& state)
{
   s_communicator->bytes = 0;
   s_communicator->responses = 0;
   for (auto _ : state)
      s_communicator->dispatch<plugins::JobStateRequest>(
         R"({"messageType":3,"requestId":1,"username":"*","jobId":"*","tags":["gpu","project-0"]})");
   state.counters["responseBytes"] = static_cast<double>(s_communicator->bytes) / s_communicator->responses;
}

void BM_StatusChangeTo100Subscribers(benchmark::State& state)
{
   // Job 12345 is the one that the 100 requests subscribe to in main.
   JobPtr job = s_jobs[12345];
   // Later every time, across the runs of the benchmark, so that no update is dropped as old.
   static boost::posix_time::ptime time = boost::posix_time::ptime(boost::gregorian::date(2025, 1, 1));
   // Toggling between Running and Suspended makes each iteration a real change of status rather
   // than a repeat of the same one.
   static bool running = false;
   s_communicator->responses = 0;
   for (auto _ : state)
   {
      // The job's lock is taken here and passed into updateJobStatus.
      boost::unique_lock<boost::mutex> lock = job->lock();
      time += boost::posix_time::seconds(1);
      running = !running;
      s_backEnd->jobStatusNotifier_->updateJobStatus(lock, job,
                                                     running ? Job::Status::Running : Job::Status::Suspended,
                                                     false, time);
   }
   // Shows how many responses one status change produced across the subscribed requests.
   state.counters["responsesPerChange"] = static_cast<double>(s_communicator->responses) / state.iterations();
}

// The part of the job-state answer that is the jobs' own: every job's JSON form, under its lock.
void BM_JobsToJson(benchmark::State& state)
{
   for (auto _ : state)
   {
      core::json::Array array;
      // Each job is locked only while it is turned into JSON, not for the whole loop.
      for (const JobPtr& job : s_backEnd->jobRepository_->jobs("*"))
      {
         boost::unique_lock<boost::mutex> lock = job->lock();
         array.push_back(core::json::Value(job->toJson()));
      }
      benchmark::DoNotOptimize(array);
   }
}

} // anonymous namespace

int main(int argc, char** argv)
{
   if (const char* jobs = std::getenv("QUARVEL_BENCH_JOBS"))
      kJobs = std::max(12346 /* the watched job is number 12345 */, std::atoi(jobs));
   s_communicator = boost::make_shared<SerialisingCommunicator>();
   s_backEnd = boost::make_shared<BenchBackEnd>(s_communicator);
   // init comes before any job is inserted through jobRepository_.
   s_backEnd->init();

   // before is taken ahead of the reserve, so the vector of pointers counts toward the memory per
   // job.
   const long before = residentBytes();
   s_jobs.reserve(kJobs);
   for (int i = 0; i < kJobs; ++i)
   {
      s_jobs.push_back(makeJob(i));
      // s_jobs keeps its own pointer to each job, so the benchmarks can reach the watched job
      // without a lookup.
      s_backEnd->jobRepository_->insertJob(s_jobs.back());
   }
   const long after = residentBytes();
   std::printf("jobs: %d, resident memory per job: %.0f bytes (%.1f MiB in all)\n", kJobs,
               static_cast<double>(after - before) / kJobs, (after - before) / 1048576.0);

   // Subscribing to every job would first send each request 100,000 initial states, so the 100
   // requests watch the one job that changes.
   for (int r = 0; r < kSubscribers; ++r)
      s_communicator->dispatch<plugins::JobStatusRequest>(
         R"({"messageType":4,"requestId":)" + std::to_string(1000000 + r) + R"(,"username":"*","jobId":")" +
         s_jobs[12345]->id + R"(","cancel":false})");

   benchmark::RegisterBenchmark("JobState/all jobs, no filter", BM_JobStateAllJobs)->Unit(benchmark::kMillisecond);
   benchmark::RegisterBenchmark("JobState/all jobs, tag filter", BM_JobStateTagFilter)->Unit(benchmark::kMillisecond);
   benchmark::RegisterBenchmark("JobState/of which the jobs' JSON form", BM_JobsToJson)->Unit(benchmark::kMillisecond);
   benchmark::RegisterBenchmark("StatusChange/100 subscribed requests", BM_StatusChangeTo100Subscribers)
      ->Unit(benchmark::kMicrosecond);
   // Initialize comes after the setup, so the job table and the memory figure are built once
   // whatever filter is given on the command line.
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   return 0;
}
