/*
 * CommunicatorFixture.hpp
 *
 * A real communicator over two pipes: the test writes the framework's requests into one and reads
 * the plugin's frames from the other.
 */

#ifndef TESTS_VORLENT_IMPLS_COMMUNICATOR_FIXTURE_HPP
#define TESTS_VORLENT_IMPLS_COMMUNICATOR_FIXTURE_HPP

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/optional.hpp>

#include <gtest/gtest.h>

#include <core/json/Json.hpp>

#include <vorlent/LogCapture.hpp>
#include <vorlent/impls/FrameworkCommunicator.hpp>
#include <vorlent/impls/Util.hpp>
#include <vorlent/plugins/PluginMessageHandler.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace test {

using std::chrono::milliseconds;

// Wraps text the same way the plugin side frames its messages, so the bytes written into the pipe
// are what the communicator expects to read.
inline std::string frame(const std::string& text)
{
   return plugins::PluginMessageHandler::formatMessage(text);
}

// Builds only the four-byte big-endian length prefix, with no text after it, for frames that are
// cut short or oversized; size 10 gives the bytes 0, 0, 0, 10, and readFrame decodes the same
// order back.
inline std::string header(uint32_t size)
{
   return std::string{ static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                       static_cast<char>(size >> 8), static_cast<char>(size) };
}

// The fatal errors that a communicator reported.
class FatalErrors
{
public:
   // Notifying while the lock is held means a waiter in waitFor cannot miss an error recorded
   // between its check and its wait.
   void record(const core::Error& error)
   {
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.push_back(error);
      changed_.notify_all();
   }

   // The predicate form also counts errors recorded before the call and survives spurious wakeups;
   // the result is false when fewer than count errors arrived before the timeout.
   bool waitFor(size_t count, milliseconds timeout = milliseconds(30000))
   {
      std::unique_lock<std::mutex> lock(mutex_);
      return changed_.wait_for(lock, timeout, [&] { return errors_.size() >= count; });
   }

   // Returns a copy, so the test can inspect it while a communicator thread may still be
   // recording.
   std::vector<core::Error> errors()
   {
      std::lock_guard<std::mutex> lock(mutex_);
      return errors_;
   }

private:
   std::mutex mutex_;
   std::condition_variable changed_;
   std::vector<core::Error> errors_;
};

template <typename Communicator>
class BasicCommunicatorTest : public ::testing::Test
{
protected:
   // With SIGPIPE ignored, writing into a pipe whose reader is closed fails with an error instead
   // of ending the test process, which WriteErrorIsFatalOnce depends on.
   void SetUp() override
   {
      ::signal(SIGPIPE, SIG_IGN);
      log_ = &quarvel::test::LogCapture::fresh();
      util::enableDebugLogging(false);
      // toPlugin_[0] becomes the communicator's input and toPlugin_[1] the test's writing end;
      // fromPlugin_[0] is the test's reading end and fromPlugin_[1] the communicator's output.
      ASSERT_EQ(0, ::pipe(toPlugin_));
      ASSERT_EQ(0, ::pipe(fromPlugin_));
   }

   void TearDown() override
   {
      // The communicator is stopped and joined before any pipe end is closed, so none of its
      // threads is still using them.
      if (communicator_)
      {
         communicator_->stop();
         communicator_->waitForExit();
         communicator_.reset();
      }
      util::enableDebugLogging(false);
      closeFd(&toPlugin_[0]);
      closeFd(&toPlugin_[1]);
      closeFd(&fromPlugin_[0]);
      closeFd(&fromPlugin_[1]);
   }

   // Setting the value to -1 makes a second close a no-op, so TearDown can close ends that create
   // or a test already closed.
   static void closeFd(int* fd)
   {
      if (*fd >= 0)
         ::close(*fd);
      *fd = -1;
   }

   // The communicator keeps duplicates of its ends; the test closes its own copies of them.
   void create(plugins::PluginHeartbeatTimer::Interval interval, unsigned int poolSize)
   {
      // The callback captures a pointer to fatal_, which outlives the communicator because
      // TearDown resets the communicator first.
      FatalErrors* fatal = &fatal_;
      communicator_ = boost::make_shared<Communicator>(
         interval, poolSize, [fatal](const core::Error& error) { fatal->record(error); },
         toPlugin_[0], fromPlugin_[1]);
      // With these copies closed, only the communicator holds these ends: closing toPlugin_[1]
      // then gives it end of input, and destroying it gives the test end of output.
      closeFd(&toPlugin_[0]);
      closeFd(&fromPlugin_[1]);
   }

   void create(unsigned int poolSize = 2)
   {
      create(plugins::PluginHeartbeatTimer::Interval::zero(), poolSize);
   }

   void send(const std::string& bytes)
   {
      size_t written = 0;
      // A single write may take only part of the bytes, so this loops until every byte is in the
      // pipe.
      while (written < bytes.size())
      {
         ssize_t n = ::write(toPlugin_[1], bytes.data() + written, bytes.size() - written);
         ASSERT_GT(n, 0);
         written += static_cast<size_t>(n);
      }
   }

   void sendRequest(const std::string& json) { send(frame(json)); }

   // Reads exactly size bytes; false at the end of output or when they did not come in time.
   bool readExact(size_t size, std::string* bytes, milliseconds timeout)
   {
      bytes->clear();
      // One deadline covers the whole read rather than each poll, so bytes arriving in a trickle
      // cannot stretch the wait.
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      char buffer[65536];
      while (bytes->size() < size)
      {
         const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
         // Under one millisecond left counts as timed out, which also keeps a zero or negative
         // timeout away from poll, where a negative one would wait forever.
         if (left.count() <= 0)
            return false;
         pollfd pfd = { fromPlugin_[0], POLLIN, 0 };
         if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            return false;
         // Asking only for the missing bytes leaves the next frame in the pipe for the next call.
         ssize_t n = ::read(fromPlugin_[0], buffer, std::min(sizeof(buffer), size - bytes->size()));
         // A zero read means every write end of the output pipe is closed.
         if (n <= 0)
            return false;
         bytes->append(buffer, static_cast<size_t>(n));
      }
      return true;
   }

   // The text of the next frame that the plugin wrote.
   boost::optional<std::string> readFrame(milliseconds timeout = milliseconds(30000))
   {
      std::string head;
      if (!readExact(4, &head, timeout))
         return boost::none;
      uint32_t size = 0;
      // Each byte is shifted in from the right, so a header of 0, 0, 1, 0 gives 256.
      for (char byte : head)
         size = (size << 8) | static_cast<unsigned char>(byte);
      std::string text;
      if (!readExact(size, &text, timeout))
         return boost::none;
      return text;
   }

   core::json::Object readResponse(milliseconds timeout = milliseconds(30000))
   {
      boost::optional<std::string> text = readFrame(timeout);
      core::json::Value value;
      // A missing frame, unparsable text or a non-object records a non-fatal failure and yields an
      // empty Object, which callers check with empty().
      if (!text || !core::json::parse(*text, &value) || !value.isObject())
      {
         ADD_FAILURE() << "no frame holding a JSON object: " << text.get_value_or("<none>");
         return core::json::Object();
      }
      return value.getObject();
   }

   // Stops and joins the communicator, lets go of it, and then reads everything that it wrote up
   // to the end of output, which comes once the communicator and its duplicates are gone.
   std::string finishAndReadRest()
   {
      communicator_->stop();
      communicator_->waitForExit();
      // The reset matters: the communicator's duplicate of the write end keeps the pipe open until
      // it is destroyed.
      communicator_.reset();

      std::string rest;
      char buffer[4096];
      while (true)
      {
         pollfd pfd = { fromPlugin_[0], POLLIN, 0 };
         // The five-second poll bounds the wait; neither data nor end of output within it means a
         // write end is still open.
         if (::poll(&pfd, 1, 5000) <= 0)
         {
            ADD_FAILURE() << "output was never closed: the communicator is still alive";
            break;
         }
         ssize_t n = ::read(fromPlugin_[0], buffer, sizeof(buffer));
         // A zero read is the normal end: all output has been read.
         if (n <= 0)
            break;
         rest.append(buffer, static_cast<size_t>(n));
      }
      return rest;
   }

   // Each slot holds -1 once closed, which closeFd checks.
   int toPlugin_[2] = { -1, -1 };
   int fromPlugin_[2] = { -1, -1 };
   boost::shared_ptr<Communicator> communicator_;
   FatalErrors fatal_;
   quarvel::test::LogCapture* log_ = nullptr;
};

} // namespace test
} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
