// Many threads submitting, changing statuses, subscribing, streaming and cancelling at once: the
// run must finish (no deadlock between the job locks, the stream tables, the status stream and the
// notifier) and every request must see its sequence numbers without gaps or repeats.

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>

#include "ApiBaseFixture.hpp"

using namespace quarvel;
using namespace quarvel::test;
namespace json = quarvel::core::json;

namespace {

// 8 threads times 400 operations gives 3200 actions in one run.
const int kThreads = 8;
const int kOperationsPerThread = 400;
// "*" is the wildcard user of the requests; the first three users own the seeded jobs.
const char* const kUsers[] = {"alice", "bob", "carol", "*"};
const char* const kStatuses[] = {Job::Status::Pending, Job::Status::Running, Job::Status::Suspended,
                                 Job::Status::Finished, Job::Status::Failed, Job::Status::Killed};

// The username is always present and rest must be non-empty. For example, request(6, 5, "bob",
// R"("jobId":"j","cancel":false)") gives
// {"messageType":6,"requestId":5,"username":"bob","jobId":"j","cancel":false}.
std::string request(int type, uint64_t id, const std::string& user, const std::string& rest)
{
   return R"({"messageType":)" + std::to_string(type) + R"(,"requestId":)" + std::to_string(id) +
          R"(,"username":")" + user + R"(",)" + rest + "}";
}

TEST(ApiBaseStress, ConcurrentHandlersFinishWithConsistentSequences)
{
   auto communicator = boost::make_shared<RecordingCommunicator>();
   auto backEnd = boost::make_shared<StubBackEnd>(communicator);
   // Resource streams are built on the communicator's event loop, so io is set before init.
   backEnd->io = &communicator->ioService();
   ASSERT_FALSE(backEnd->init().isError());

   std::vector<std::string> jobIds;
   // 24 jobs owned in turn by alice, bob and carol; odd indices start Running and even ones
   // Pending.
   for (int i = 0; i < 24; ++i)
   {
      jobIds.push_back("job-" + std::to_string(i));
      backEnd->addJob(jobIds.back(), kUsers[i % 3], i % 2 ? "Running" : "Pending");
   }

   // Resource deliveries run on the event loop, as they do in the plugin.
   auto work = boost::asio::make_work_guard(communicator->ioService());
   // The work guard keeps run() from returning while the loop's queue is empty between deliveries.
   std::thread loop([&] { communicator->ioService().run(); });

   // Shared by every thread, so each request id is unique across the run.
   std::atomic<uint64_t> nextRequestId(1);
   auto worker = [&](int seed) {
      // Each thread has a fixed seed (1000 + t), so its sequence of choices repeats from run to
      // run while the interleaving of threads varies.
      std::mt19937 rng(seed);
      auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
      // Only subscriptions this thread opened, so case 6 cancels a request with the user and job
      // it was opened with.
      std::vector<std::pair<uint64_t, std::string>> open;  // (request, json of its cancellation)

      for (int op = 0; op < kOperationsPerThread; ++op)
      {
         const std::string user = kUsers[pick(4)];
         const std::string jobId = jobIds[pick(jobIds.size())];
         const uint64_t id = nextRequestId++;
         // Ten equally likely actions; cases 1 and 2 both change a status, so status changes come
         // twice as often as each of the others.
         switch (pick(10))
         {
            case 0:
               communicator->dispatch(request(2, id, user == "*" ? "alice" : user,
                                              R"("job":{"name":"n","exe":"x","user":"u"})"));
               break;
            case 1:
            case 2:
            {
               // The user "*" finds the job whatever its owner.
               JobPtr job = backEnd->repository()->getJobById(jobId, "*");
               backEnd->setStatus(job, kStatuses[pick(6)]);
               break;
            }
            case 3:
            {
               // One subscription in three watches every job.
               const std::string target = pick(3) == 0 ? "*" : jobId;
               communicator->dispatch(request(4, id, user, R"("jobId":")" + target + R"(","cancel":false)"));
               open.emplace_back(id, request(4, id, user, R"("jobId":")" + target + R"(","cancel":true)"));
               break;
            }
            case 4:
               communicator->dispatch(request(6, id, user, R"("jobId":")" + jobId + R"(","cancel":false)"));
               open.emplace_back(id, request(6, id, user, R"("jobId":")" + jobId + R"(","cancel":true)"));
               break;
            case 5:
               communicator->dispatch(request(7, id, user, R"("jobId":")" + jobId + R"(","cancel":false)"));
               open.emplace_back(id, request(7, id, user, R"("jobId":")" + jobId + R"(","cancel":true)"));
               break;
            case 6:
               // Cancels one random open subscription and forgets it, so it is never cancelled
               // twice.
               if (!open.empty())
               {
                  size_t i = pick(open.size());
                  communicator->dispatch(open[i].second);
                  open.erase(open.begin() + i);
               }
               break;
            case 7:
               communicator->dispatch(request(3, id, user, R"("jobId":"*","status":"running")"));
               break;
            case 8:
            {
               // The stream is picked among every stream made so far, so reports can reach streams
               // already completed or cancelled.
               size_t n = backEnd->numOutputStreams();
               if (n > 0)
               {
                  boost::shared_ptr<StubOutputStream> s = backEnd->outputStreamAt(pick(n));
                  // One report in eight completes the stream, and the rest add a line of output.
                  if (pick(8) == 0)
                     s->completeStream();
                  else
                     s->reportOutput(ProcessOutputType::Mixed, "line\n");
               }
               break;
            }
            case 9:
            {
               size_t n = backEnd->numResourceStreams();
               // One metrics report in ten is final.
               if (n > 0)
                  backEnd->resourceStreamAt(pick(n))->reportMetrics(json::Object(), pick(10) == 0);
               break;
            }
         }
      }
   };

   // The workers run inside an async task so the main thread can give up after 120 seconds;
   // threads stuck in a deadlock cannot be joined, so the run aborts.
   auto run = std::async(std::launch::async, [&] {
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t)
         threads.emplace_back(worker, 1000 + t);
      for (std::thread& thread : threads)
         thread.join();
   });
   if (run.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
   {
      ADD_FAILURE() << "the handlers did not finish: deadlock";
      std::abort();
   }

   // Releasing the guard lets run() return once the posted deliveries have run, so every response
   // is recorded before the checks.
   work.reset();
   loop.join();

   // Response ids are unique; every request numbers its deliveries 1, 2, 3, ... without gaps.
   std::set<uint64_t> responseIds;
   // Request id mapped to the seqIds delivered to it, one map per kind of stream.
   std::map<uint64_t, std::vector<uint64_t>> statusSeqs;
   std::map<uint64_t, std::vector<uint64_t>> resourceSeqs;
   std::map<uint64_t, std::vector<uint64_t>> outputSeqs;
   std::map<uint64_t, int> outputCompletions;
   std::vector<json::Object> responses = communicator->responses();
   for (const json::Object& r : responses)
   {
      EXPECT_TRUE(responseIds.insert(r.at("responseId").getUInt64()).second);
      const int type = r.at("messageType").getInt();
      // Status (3) and resource (6) responses list a requestId and seqId for each subscriber;
      // output responses (5) carry their own requestId and seqId.
      if (type == 3 || type == 6)
      {
         auto& seqs = type == 3 ? statusSeqs : resourceSeqs;
         for (const json::Value& s : r.at("sequences").getArray())
            seqs[s.getObject().at("requestId").getUInt64()].push_back(s.getObject().at("seqId").getUInt64());
      }
      else if (type == 5)
      {
         outputSeqs[r.at("requestId").getUInt64()].push_back(r.at("seqId").getUInt64());
         if (r.at("complete").getBool())
            ++outputCompletions[r.at("requestId").getUInt64()];
      }
   }
   // The ids are unique and start at 1, so a largest id equal to the count means they are exactly
   // 1 to N.
   EXPECT_EQ(*responseIds.rbegin(), responses.size());

   // After sorting, element i must be i + 1: [1,2,3] passes, while [1,3] (a gap) and [1,1,2] (a
   // repeat) fail. ASSERT inside the lambda leaves only the lambda.
   auto expectContiguous = [](const char* what, std::map<uint64_t, std::vector<uint64_t>>& all) {
      for (auto& entry : all)
      {
         std::sort(entry.second.begin(), entry.second.end());
         for (size_t i = 0; i < entry.second.size(); ++i)
            ASSERT_EQ(entry.second[i], i + 1) << what << " request " << entry.first;
      }
   };
   expectContiguous("status", statusSeqs);
   expectContiguous("resource", resourceSeqs);
   expectContiguous("output", outputSeqs);
   // Only requests with a completion appear here, so each of them must have completed once.
   for (const auto& entry : outputCompletions)
      EXPECT_EQ(entry.second, 1) << "output request " << entry.first;
   // Both lower bounds show that the run really reached the status and output paths.
   EXPECT_GT(statusSeqs.size(), 10u);
   EXPECT_GT(outputSeqs.size(), 10u);
}

} // anonymous namespace
