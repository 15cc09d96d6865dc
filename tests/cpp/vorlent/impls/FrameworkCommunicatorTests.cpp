/*
 * FrameworkCommunicatorTests.cpp
 */

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <boost/thread/exceptions.hpp>

#include "CommunicatorFixture.hpp"
#include "vorlent/TestJson.hpp"

namespace quarvel {
namespace vorlent {
namespace impls {
namespace test {
namespace {

using core::system::DebugLevel;
using core::system::InfoLevel;
namespace json = core::json;

typedef BasicCommunicatorTest<FrameworkCommunicator> CommunicatorTest;

// No handler is registered for this type in any test, so each such request produces exactly one
// "Request not supported" reply.
const char* const kUnsupported = R"({"messageType":3,"requestId":77,"jobId":"*"})";

// Channel failures: each stops the communicator, reaches the callback once and writes nothing.
struct FatalCase
{
   // Becomes the suffix of the test name through the lambda at the end of
   // INSTANTIATE_TEST_SUITE_P.
   const char* name;
   // The bytes written to the plugin; closeInput then ends its input.
   std::string input;
   bool closeInput;
   // Compared with the value of the reported error code, whose category must be the system
   // category.
   int code;
   std::string description;
};

class FatalInputTest : public BasicCommunicatorTest<FrameworkCommunicator>,
                       public ::testing::WithParamInterface<FatalCase>
{
};

TEST_P(FatalInputTest, StopsAndReportsOnce)
{
   const FatalCase& c = GetParam();
   create(4);
   // start reports success with a false value, which is why every test asserts false.
   ASSERT_FALSE(communicator_->start());

   send(c.input);
   // create already closed the test's copy of the read end, so this was the last write end and the
   // communicator reads end of input.
   if (c.closeInput)
      closeFd(&toPlugin_[1]);

   // The communicator stops itself on a channel failure, so waitForExit returns without a stop
   // call from the test.
   ASSERT_TRUE(fatal_.waitFor(1));
   communicator_->waitForExit();

   std::vector<core::Error> errors = fatal_.errors();
   ASSERT_EQ(1u, errors.size());
   EXPECT_EQ(c.code, errors[0].code().value());
   EXPECT_EQ(boost::system::system_category(), errors[0].code().category());
   EXPECT_EQ(c.description, errors[0].getProperty("description"));
   EXPECT_EQ(1u, log_->count(InfoLevel, "Stopping FrameworkCommunicator"));

   // The explicit stop inside finishAndReadRest must neither write anything nor report the failure
   // a second time.
   EXPECT_EQ("", finishAndReadRest());
   EXPECT_EQ(1u, fatal_.errors().size());
}

// Builds the expected description for text that is not a JSON object.
std::string malformed(const std::string& text)
{
   return "Received malformed framework message: " + text;
}

// OversizedFrame announces 524289, one byte over the 524288 limit in its description, and the two
// bytes after the header never form a frame. The 1 KiB cases mark the quoting boundary: 500000 and
// 2026 bytes are cut to 1024 with the length appended, while exactly 1024 is quoted whole. The
// invalid request is 24 bytes of prefix, 2000 pads and 2 closing bytes, 2026 in all. Missing,
// out-of-range or text types fail deserializing; a known type lacking a field fails validation.
INSTANTIATE_TEST_SUITE_P(
   Channel,
   FatalInputTest,
   ::testing::Values(
      FatalCase{ "EndOfInput", "", true, 2, "Could not read from stdin" },
      FatalCase{ "EndOfInputInsideFrame", header(10) + "abc", true, 2, "Could not read from stdin" },
      // The complete request before the oversized header is not answered.
      FatalCase{ "OversizedFrame", frame(kUnsupported) + header(524289) + "{}", false, 71,
                 "Received message with size 524289 which is greater than maximum allowed message size 524288" },
      FatalCase{ "EmptyText", frame(""), false, 71, malformed("") },
      FatalCase{ "NotJson", frame("not json"), false, 71, malformed("not json") },
      FatalCase{ "Array", frame("[1,2]"), false, 71, malformed("[1,2]") },
      // A refused text is quoted up to 1 KiB, with its length: a frame may hold 512 KiB.
      FatalCase{ "LongTextQuotedInPart", frame(std::string(500000, 'x')), false, 71,
                 malformed(std::string(1024, 'x') + " ... (500000 bytes)") },
      FatalCase{ "TextOfExactly1KiBQuotedWhole", frame(std::string(1024, 'y')), false, 71,
                 malformed(std::string(1024, 'y')) },
      FatalCase{ "LongInvalidRequestQuotedInPart",
                 frame(R"({"messageType":1,"pad":")" + std::string(2000, 'p') + R"("})"), false, 71,
                 "Received invalid framework message: " +
                    (R"({"messageType":1,"pad":")" + std::string(2000, 'p')).substr(0, 1024) +
                    " ... (2026 bytes)" },
      FatalCase{ "Number", frame("5"), false, 71, malformed("5") },
      FatalCase{ "TypeMissing", frame(R"({"requestId":1})"), false, 71,
                 R"(Could not deserialize framework message: {"requestId":1})" },
      FatalCase{ "TypeOutOfRange", frame(R"({"messageType":9,"requestId":1})"), false, 71,
                 R"(Could not deserialize framework message: {"messageType":9,"requestId":1})" },
      FatalCase{ "TypeText", frame(R"({"messageType":"1","requestId":1})"), false, 71,
                 R"(Could not deserialize framework message: {"messageType":"1","requestId":1})" },
      FatalCase{ "RequestIdMissing", frame(R"({"messageType":1})"), false, 71,
                 R"(Received invalid framework message: {"messageType":1})" },
      FatalCase{ "FieldMissing", frame(R"({"messageType":5,"requestId":1,"jobId":"a"})"), false, 71,
                 R"(Received invalid framework message: {"messageType":5,"requestId":1,"jobId":"a"})" },
      FatalCase{ "UsernameNotText", frame(R"({"messageType":1,"requestId":1,"username":7})"), false, 71,
                 R"(Received invalid framework message: {"messageType":1,"requestId":1,"username":7})" }),
   [](const ::testing::TestParamInfo<FatalCase>& info) { return std::string(info.param.name); });

TEST_F(CommunicatorTest, AnswersUnsupportedTypesAndDropsHeartbeats)
{
   // A pool of one thread keeps the two replies in the order of their requests.
   create(1);
   // Debug logging starts before start, so every debug entry of the run is counted below.
   util::enableDebugLogging(true);
   ASSERT_FALSE(communicator_->start());

   // Requests of type 0 are heartbeats: they get no reply, so only the two other requests are
   // answered.
   sendRequest(R"({"messageType":0,"requestId":5})");
   sendRequest(kUnsupported);
   sendRequest(R"({"messageType":0,"requestId":6})");
   // The request id is the largest unsigned 64-bit value, and the reply below echoes it unchanged.
   sendRequest(R"({"messageType":1,"requestId":18446744073709551615})");

   boost::optional<std::string> first = readFrame();
   ASSERT_TRUE(first);
   EXPECT_EQ(R"({"errorCode":1,"errorMessage":"Request not supported","messageType":-1,"requestId":77,"responseId":0})",
             *first);
   boost::optional<std::string> second = readFrame();
   ASSERT_TRUE(second);
   EXPECT_EQ(R"({"errorCode":1,"errorMessage":"Request not supported","messageType":-1,)"
             R"("requestId":18446744073709551615,"responseId":0})",
             *second);

   EXPECT_EQ("", finishAndReadRest());
   EXPECT_EQ(1u, log_->count(DebugLevel, "Received request for type 3 with no registered handler"));
   EXPECT_EQ(1u, log_->count(DebugLevel, "Received request for type 1 with no registered handler"));
   // The total of 4 debug entries is the two no-handler lines plus the two Queueing response
   // lines.
   EXPECT_EQ(1u, log_->count(DebugLevel, std::string("Queueing response: ") + *first));
   // Heartbeat requests leave no trace at all.
   EXPECT_EQ(4u, log_->messages(DebugLevel).size());
   EXPECT_TRUE(fatal_.errors().empty());
}

TEST_F(CommunicatorTest, DispatchesToTheHandlerOfTheType)
{
   create(2);
   // Atomic because handlers run on the communicator's pool threads while the test reads the
   // counts.
   std::atomic<int> firstCalls(0), secondCalls(0);
   boost::shared_ptr<plugins::JobControlRequest> received;
   // Guards received, which a pool thread writes and the test thread reads after
   // finishAndReadRest.
   std::mutex mutex;
   communicator_->registerRequestHandler(
      boost::function<void(boost::shared_ptr<plugins::JobControlRequest>)>(
         [&](boost::shared_ptr<plugins::JobControlRequest> request) {
            {
               std::lock_guard<std::mutex> lock(mutex);
               received = request;
            }
            ++firstCalls;
            // The handler replies through the communicator itself; this response shows up as
            // messageType 4 below.
            communicator_->sendResponse(plugins::JobControlResponse(request->requestId(), 1, "done", true));
         }));
   // A second handler for the same type is dropped.
   communicator_->registerRequestHandler(
      boost::function<void(boost::shared_ptr<plugins::JobControlRequest>)>(
         [&](boost::shared_ptr<plugins::JobControlRequest>) { ++secondCalls; }));
   // An empty handler only writes its debug entry.
   communicator_->registerRequestHandler(boost::function<void(boost::shared_ptr<plugins::JobNetworkRequest>)>());
   // Logging starts only after registration, so the one empty-handler entry counted at the end is
   // written when a request reaches that handler, not when it is registered.
   util::enableDebugLogging(true);
   ASSERT_FALSE(communicator_->start());

   // The first frame read below answers requestId 3, so this request produces no output.
   sendRequest(R"({"messageType":8,"requestId":2,"jobId":"j"})");
   // One frame arriving in pieces is dispatched once, after its last byte.
   const std::string control = frame(R"({"messageType":5,"requestId":3,"jobId":"j","operation":1,"username":"u"})");
   // Two bytes are less than the header; the next ten finish the header and start the text, and
   // the rest completes it.
   send(control.substr(0, 2));
   // The pauses let the communicator read each piece on its own instead of all at once.
   std::this_thread::sleep_for(milliseconds(20));
   send(control.substr(2, 10));
   std::this_thread::sleep_for(milliseconds(20));
   send(control.substr(12));

   json::Object response = readResponse();
   EXPECT_EQ(json::Value(4), response["messageType"]);
   EXPECT_EQ(json::Value(3), response["requestId"]);

   // Empty output here means the request sent first got no reply at all.
   EXPECT_EQ("", finishAndReadRest());
   EXPECT_EQ(1, firstCalls.load());
   EXPECT_EQ(0, secondCalls.load());
   ASSERT_TRUE(received);
   EXPECT_EQ("j", received->jobId());
   EXPECT_EQ("u", received->username());
   EXPECT_EQ(1, received->operation());
   EXPECT_EQ(1u, log_->count(DebugLevel,
                             "Received request of type JobNetworkRequestHandler with empty registered handler"));
   EXPECT_TRUE(fatal_.errors().empty());
}

TEST_F(CommunicatorTest, ConcurrentResponsesLeaveWholeAndInQueueOrder)
{
   create(4);
   ASSERT_FALSE(communicator_->start());

   // 8 senders times 150 responses gives 1200 frames to read.
   const int senders = 8;
   const int perSender = 150;
   std::vector<std::thread> threads;
   for (int s = 0; s < senders; ++s)
   {
      threads.emplace_back([this, s] {
         for (int i = 0; i < perSender; ++i)
         {
            // Some responses are larger than the pipe, so they take several writes each.
            const std::string text(i % 25 == 0 ? 100000 : (i * 37) % 500, static_cast<char>('a' + s));
            // Every 25th response (i = 0, 25, 50, ...) is 100000 bytes; the rest are (i * 37) %
            // 500 bytes, so i = 3 gives 111. Each sender's letter marks its text, requestId
            // carries the sender and responseId its index.
            communicator_->sendResponse(plugins::JobControlResponse(s, i, text, true));
         }
      });
   }

   // Next index expected from each sender; a sender not yet seen starts at 0.
   std::map<uint64_t, uint64_t> next;
   // Reading runs while the senders still queue, so frames of different senders may come
   // interleaved.
   for (int n = 0; n < senders * perSender; ++n)
   {
      json::Object response = readResponse();
      ASSERT_FALSE(response.empty());
      const uint64_t sender = response["requestId"].getUInt64();
      const uint64_t index = response["responseId"].getUInt64();
      ASSERT_LT(sender, static_cast<uint64_t>(senders));
      // One sender's responses leave in the order in which it queued them.
      EXPECT_EQ(next[sender], index);
      next[sender] = index + 1;
      const std::string& text = quarvel::test::stringField(response, "statusMessage");
      // A byte from another sender's text would show two frames mixed in the output.
      EXPECT_EQ(std::string(text.size(), static_cast<char>('a' + sender)), text);
   }
   for (std::thread& thread : threads)
      thread.join();

   EXPECT_EQ("", finishAndReadRest());
   EXPECT_TRUE(fatal_.errors().empty());
}

// Many requests written at once arrive in few reads and are handled in runs on several threads:
// each is handled once, and a handler's exception costs only its own request.
TEST_F(CommunicatorTest, BurstOfRequestsIsHandledWhole)
{
   using core::system::ErrorLevel;
   create(4);
   std::atomic<int> calls(0);
   // Every id divisible by 50 throws: of 1500 requests, 30 throw and 1470 are answered.
   communicator_->registerRequestHandler(boost::function<void(boost::shared_ptr<plugins::ClusterInfoRequest>)>(
      [&](boost::shared_ptr<plugins::ClusterInfoRequest> request) {
         ++calls;
         if (request->requestId() % 50 == 0)
            throw std::runtime_error("refused " + std::to_string(request->requestId()));
         communicator_->sendResponse(plugins::JobControlResponse(request->requestId(), 0, "", true));
      }));
   ASSERT_FALSE(communicator_->start());

   const int requests = 1500;
   std::string burst;
   for (int id = 1; id <= requests; ++id)
      burst += frame(R"({"messageType":1,"requestId":)" + std::to_string(id) + "}");
   // Pieces of odd sizes: frames cut at every place across reads.
   std::thread writer([&] {
      // Pieces of 7001 bytes do not line up with frame sizes, so the cuts fall at changing offsets
      // inside frames.
      for (size_t at = 0; at < burst.size(); at += 7001)
         send(burst.substr(at, 7001));
   });

   std::set<uint64_t> answered;
   // 1500 - 1500 / 50 = 1470 replies.
   const int answers = requests - requests / 50;
   for (int n = 0; n < answers; ++n)
   {
      json::Object response = readResponse();
      ASSERT_FALSE(response.empty());
      // insert returns false for an id already present, which would mean a second reply.
      EXPECT_TRUE(answered.insert(response["requestId"].getUInt64()).second) << "answered twice";
   }
   writer.join();

   EXPECT_EQ("", finishAndReadRest());
   // The handler ran once for every request, the throwing ones included.
   EXPECT_EQ(requests, calls.load());
   for (uint64_t id = 1; id <= static_cast<uint64_t>(requests); ++id)
      EXPECT_EQ(id % 50 != 0, answered.count(id) == 1) << id;
   // One error entry for each of the 30 thrown exceptions.
   EXPECT_EQ(static_cast<size_t>(requests / 50), log_->count(ErrorLevel, "Unexpected exception: refused "));
   EXPECT_TRUE(fatal_.errors().empty());
}

TEST_F(CommunicatorTest, OutputRoomHoldsReadersUntilTheQueueDrains)
{
   create(2);
   // The bound is low enough that a few 50000-character responses pass it while nobody reads.
   communicator_->setOutputBound(200000);
   ASSERT_FALSE(communicator_->start());

   std::atomic<int> resumed(0);
   boost::function<void()> resume = [&resumed] { ++resumed; };
   // With the queue empty the call returns true, and the resume callback is never run for it.
   EXPECT_TRUE(communicator_->waitForOutputRoom(resume)) << "room while nothing waits";

   // Nobody reads: the pipe fills, then the queue passes the bound. Answers are still all queued.
   const std::string text(50000, 'x');
   int sent = 0;
   // The loop ends when waitForOutputRoom returns false, holding resume; the cap of 100 ends it if
   // that never happens.
   while (communicator_->waitForOutputRoom(resume) && sent < 100)
      communicator_->sendResponse(plugins::JobControlResponse(1, ++sent, text, true));
   ASSERT_LT(sent, 100) << "the bound never held the reader";
   // sendResponse still queues past the bound; only waitForOutputRoom checks it.
   communicator_->sendResponse(plugins::JobControlResponse(2, 0, "an answer beyond the bound", true));
   // A short pause gives an early resume a chance to show up.
   std::this_thread::sleep_for(milliseconds(20));
   EXPECT_EQ(0, resumed.load()) << "resumed before anything was written";

   // The framework reads: every response arrives whole and in order, and the waiting reader is
   // resumed once, when the queue has drained.
   for (int i = 1; i <= sent; ++i)
   {
      json::Object response = readResponse();
      ASSERT_EQ(1u, response["requestId"].getUInt64());
      EXPECT_EQ(static_cast<uint64_t>(i), response["responseId"].getUInt64());
      EXPECT_EQ(text, quarvel::test::stringField(response, "statusMessage"));
   }
   json::Object last = readResponse();
   EXPECT_EQ("an answer beyond the bound", quarvel::test::stringField(last, "statusMessage"));
   // Polls every 2 ms for up to 15000 rounds, 30 seconds in all.
   for (int wait = 0; wait < 15000 && resumed.load() == 0; ++wait)
      std::this_thread::sleep_for(milliseconds(2));
   EXPECT_EQ(1, resumed.load());
   // Once the queue has drained there is room again without any waiting.
   EXPECT_TRUE(communicator_->waitForOutputRoom(resume));

   EXPECT_EQ("", finishAndReadRest());
   EXPECT_TRUE(fatal_.errors().empty());
}

TEST_F(CommunicatorTest, StoppingDropsWaitingReaders)
{
   create(1);
   // A bound of 1000 is passed by the first 300000-character response alone.
   communicator_->setOutputBound(1000);
   ASSERT_FALSE(communicator_->start());

   // What a waiting reader holds goes when the communicator stops, without the reader running.
   auto held = std::make_shared<int>(0);
   // Watches the copy that the waiting callback captured, to see when the communicator lets go of
   // it.
   std::weak_ptr<int> watch = held;
   std::atomic<int> resumed(0);
   const std::string text(300000, 'y');
   communicator_->sendResponse(plugins::JobControlResponse(1, 1, text, true));
   communicator_->sendResponse(plugins::JobControlResponse(1, 2, text, true));
   EXPECT_FALSE(communicator_->waitForOutputRoom([held, &resumed] { ++resumed; }));
   // From here on only the stored callback keeps the int alive.
   held.reset();
   EXPECT_FALSE(watch.expired());

   communicator_->stop();
   // Stopping released the stored callback without calling it.
   EXPECT_TRUE(watch.expired());
   EXPECT_EQ(0, resumed.load());
   EXPECT_TRUE(communicator_->waitForOutputRoom([] {})) << "a stopped communicator holds nobody";
}

TEST_F(CommunicatorTest, HeartbeatsOnlyAfterSilence)
{
   // A one-second heartbeat interval with a pool of two.
   create(std::chrono::seconds(1), 2);
   const auto started = std::chrono::steady_clock::now();
   ASSERT_FALSE(communicator_->start());

   // The same text that HeartbeatResponse queues in SendsNothingWhenNotRunning.
   const std::string heartbeat = R"({"messageType":0,"requestId":0,"responseId":0})";
   boost::optional<std::string> first = readFrame(milliseconds(5000));
   ASSERT_TRUE(first);
   EXPECT_EQ(heartbeat, *first);
   // The first heartbeat comes no earlier than one interval after start.
   EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));

   // Steady output, far more often than the interval, holds heartbeats back.
   auto lastOutput = std::chrono::steady_clock::now();
   // 15 rounds of about 100 ms give 1.5 seconds of output, longer than the interval, so heartbeats
   // counted from start alone would appear among these replies.
   for (int i = 0; i < 15; ++i)
   {
      lastOutput = std::chrono::steady_clock::now();
      communicator_->sendResponse(plugins::JobControlResponse(1, i, "out", true));
      json::Object response = readResponse();
      EXPECT_EQ(json::Value(4), response["messageType"]) << "a heartbeat came within steady output";
      std::this_thread::sleep_for(milliseconds(100));
   }

   // Silence again: the next heartbeat comes one interval after the last output.
   boost::optional<std::string> next = readFrame(milliseconds(5000));
   ASSERT_TRUE(next);
   EXPECT_EQ(heartbeat, *next);
   EXPECT_GE(std::chrono::steady_clock::now() - lastOutput, std::chrono::seconds(1));

   finishAndReadRest();
   EXPECT_TRUE(fatal_.errors().empty());
}

TEST_F(CommunicatorTest, WriteErrorIsFatalOnce)
{
   create(3);
   ASSERT_FALSE(communicator_->start());
   // create closed the test's copy of the write end, so this closes the last read end and the next
   // write fails with EPIPE, with SIGPIPE ignored since SetUp.
   closeFd(&fromPlugin_[0]);

   communicator_->sendResponse(plugins::HeartbeatResponse());
   ASSERT_TRUE(fatal_.waitFor(1));
   communicator_->waitForExit();
   // Later responses are dropped.
   communicator_->sendResponse(plugins::HeartbeatResponse());

   std::vector<core::Error> errors = fatal_.errors();
   ASSERT_EQ(1u, errors.size());
   EXPECT_EQ(EPIPE, errors[0].code().value());
   EXPECT_EQ("Could not write to stdout", errors[0].getProperty("description"));
   EXPECT_EQ(1u, log_->count(InfoLevel, "Stopping FrameworkCommunicator"));
}

TEST_F(CommunicatorTest, SendsNothingWhenNotRunning)
{
   create(2);
   util::enableDebugLogging(true);
   // Before start the response is queued and logged, yet finishAndReadRest below reads nothing.
   communicator_->sendResponse(plugins::HeartbeatResponse());
   EXPECT_EQ(1u, log_->count(DebugLevel, R"(Queueing response: {"messageType":0,"requestId":0,"responseId":0})"));

   // Stopping before start, and a second stop, do nothing.
   communicator_->stop();
   // The single Stopping entry counted below comes from this run: a stop before start and a
   // repeated stop write none.
   ASSERT_FALSE(communicator_->start());
   communicator_->stop();
   communicator_->stop();
   communicator_->waitForExit();
   // A response after the communicator has exited is neither written nor fatal.
   communicator_->sendResponse(plugins::ErrorResponse(1, 2, 3, "late"));
   EXPECT_EQ(1u, log_->count(InfoLevel, "Stopping FrameworkCommunicator"));

   EXPECT_EQ("", finishAndReadRest());
   EXPECT_TRUE(fatal_.errors().empty());
}

TEST_F(CommunicatorTest, WaitForExitWithoutThreadsReturns)
{
   create(2);
   // The communicator was never started, so there is nothing to join and the call must not block.
   communicator_->waitForExit();
   EXPECT_EQ("", finishAndReadRest());
}

TEST_F(CommunicatorTest, PoolSizeZeroStillRuns)
{
   // A pool size of zero still leaves a thread to handle requests, as the reply below shows.
   create(0);
   ASSERT_FALSE(communicator_->start());
   sendRequest(kUnsupported);
   json::Object response = readResponse();
   EXPECT_EQ(json::Value(-1), response["messageType"]);
}

// A communicator whose mutex cannot be taken once, when the test says so.
class FailingLockCommunicator : public FrameworkCommunicator
{
public:
   FailingLockCommunicator(plugins::PluginHeartbeatTimer::Interval interval,
                           unsigned int poolSize,
                           FatalErrorCallback onFatalError,
                           int inputFd,
                           int outputFd) :
      FrameworkCommunicator(interval, poolSize, onFatalError, inputFd, outputFd),
      failures_(0)
   {
   }

   // Arms exactly one failure; later locks succeed.
   void failNextLock() { failures_ = 1; }

protected:
   boost::unique_lock<boost::mutex> lockMutex() override
   {
      // The compare-and-swap turns 1 into 0 in one step, so only one caller throws even when
      // several threads take the lock at once.
      int expected = 1;
      if (failures_.compare_exchange_strong(expected, 0))
         throw boost::thread_resource_error();
      return FrameworkCommunicator::lockMutex();
   }

private:
   std::atomic<int> failures_;
};

typedef BasicCommunicatorTest<FailingLockCommunicator> FailingLockTest;

TEST_F(FailingLockTest, LockFailureWhileReadingIsFatal)
{
   create(2);
   ASSERT_FALSE(communicator_->start());

   // Bytes that cannot be framed must not be skipped: the frames after them would be read out of
   // step. The channel stops instead, and nothing of the stream is dispatched.
   communicator_->failNextLock();
   sendRequest(kUnsupported);
   ASSERT_TRUE(fatal_.waitFor(1));
   // Sent after the failure; the empty output below shows it is never answered.
   sendRequest(kUnsupported);
   communicator_->waitForExit();

   std::vector<core::Error> errors = fatal_.errors();
   ASSERT_EQ(1u, errors.size());
   // The expected code and category are the ones the thrown boost::thread_resource_error carries.
   EXPECT_EQ(1, errors[0].code().value());
   EXPECT_EQ(std::string("thread"), errors[0].code().category().name());
   EXPECT_EQ(1u, log_->count(InfoLevel, "Stopping FrameworkCommunicator"));
   EXPECT_EQ("", finishAndReadRest());
}

} // namespace
} // namespace test
} // namespace impls
} // namespace vorlent
} // namespace quarvel
