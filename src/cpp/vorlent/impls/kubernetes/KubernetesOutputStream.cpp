/*
 * KubernetesOutputStream.cpp
 */

#include <vorlent/impls/kubernetes/KubernetesOutputStream.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include <core/Log.hpp>
#include <core/StringUtils.hpp>

#include <vorlent/impls/kubernetes/KubernetesObjectHelpers.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

using namespace boost::placeholders;

namespace {

// The delay of a Retry-After header given in seconds; zero for any other form.
std::chrono::milliseconds retryAfterOf(const core::Error& error)
{
   const std::string text = error.getProperty("RetryAfter");
   if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
      return std::chrono::milliseconds(0);
   return std::chrono::seconds(std::stoul(text));
}

// The pod's container has ended, so its log can hold nothing more.
bool containerEnded(const core::json::Object& pod)
{
   if (hasPodEnded(pod))
      return true;
   const core::json::Value& status = pod["status"];
   if (!status.isObject())
      return false;
   const core::json::Value& containers = status.getObject()["containerStatuses"];
   if (!containers.isArray() || containers.getArray().empty() || !containers.getArray()[0].isObject())
      return false;
   const core::json::Value& state = containers.getArray()[0].getObject()["state"];
   return state.isObject() && state.getObject().contains("terminated");
}

// The Job will run no further pod: it has completed or failed for good, or is being deleted.
bool jobFinished(const core::json::Object& job)
{
   if (isMarkedForDeletion(job))
      return true;
   const core::json::Value& status = job["status"];
   if (!status.isObject())
      return false;
   const core::json::Value& conditions = status.getObject()["conditions"];
   if (!conditions.isArray())
      return false;
   for (const core::json::Value& condition : conditions.getArray())
   {
      if (jobEndCondition(condition))
         return true;
   }
   return false;
}

std::string textMember(const core::json::Object& object, const char* section, const char* name)
{
   const core::json::Value& part = object[section];
   if (!part.isObject())
      return std::string();
   const core::json::Value& value = part.getObject()[name];
   return value.isString() ? value.getString() : std::string();
}

// Of the pods not followed yet and created no earlier than `notBefore`, the oldest (the list's
// order among pods of the same second); false when there is none.
bool nextPod(const core::json::Array& pods,
             const std::set<std::string>& followed,
             const std::string& notBefore,
             std::string* name,
             std::string* created)
{
   bool found = false;
   for (const core::json::Value& pod : pods)
   {
      std::string podName;
      if (!pod.isObject() || getPodNameFromPodObject(pod.getObject(), &podName) || followed.count(podName))
         continue;
      // the API server's time stamps have one form, so that their texts sort as their times
      const std::string podCreated = textMember(pod.getObject(), "metadata", "creationTimestamp");
      if (podCreated < notBefore || (found && podCreated >= *created))
         continue;
      *name = podName;
      *created = podCreated;
      found = true;
   }
   return found;
}

// The pod of that name in a list of the job's pods; null when the list has none.
const core::json::Object* podNamed(const core::json::Array& pods, const std::string& podName)
{
   for (const core::json::Value& pod : pods)
   {
      std::string name;
      if (pod.isObject() && !getPodNameFromPodObject(pod.getObject(), &name) && name == podName)
         return &pod.getObject();
   }
   return nullptr;
}

// A read that brought output or stayed open this long after it was accepted was no failure to
// answer: the next one starts at once.
const std::chrono::seconds kUsefulRead(1);

// How much of a look at the log's end is read.
const std::size_t kLookBytes = 65536;

// The runtime's longest entry; how much of what the current read brought is kept to tell a look's
// entry by its bytes: such an entry with the kubelet's stamp, and room to spare.
const std::size_t kRuntimeEntryBytes = 16384;
const std::size_t kRawTailBytes = kRuntimeEntryBytes + 256;

// Where the last line of a text begins (a line end at the text's very end is that line's own).
std::size_t lastLineStart(const std::string& text)
{
   const std::size_t lineEnd = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string::npos;
   return lineEnd == std::string::npos ? 0 : lineEnd + 1;
}

const char kGapMark[] =
   "[quarvel: output may be missing here: the cluster rotated the log while it was being read again]\n";
const char kPodGoneMark[] =
   "[quarvel: output may be missing here: the pod was gone before its log was read to its end]\n";

} // anonymous namespace

constexpr std::chrono::seconds KubernetesOutputStream::ResumeWindow;
constexpr std::chrono::seconds KubernetesOutputStream::QuietLook;
constexpr std::chrono::seconds KubernetesOutputStream::QuietLookMax;
constexpr std::chrono::milliseconds KubernetesOutputStream::QuietDeliver;

std::chrono::milliseconds KubernetesOutputStream::defaultResumeDelay(unsigned attempt,
                                                                     std::chrono::milliseconds retryAfter)
{
   std::chrono::milliseconds delay(0);
   if (attempt > 0)
      delay = std::chrono::milliseconds(500) * (1u << std::min(attempt - 1, 4u));
   return std::max(delay, std::min<std::chrono::milliseconds>(retryAfter, ResumeWindow));
}

KubernetesOutputStream::KubernetesOutputStream(const std::string& jobId,
                                               const boost::shared_ptr<KubernetesApi>& api,
                                               const OutputCallback& onOutput,
                                               const ErrorCallback& onError,
                                               const KubernetesApi::ReadGate& readGate)
   : OutputStream(onOutput, onError),
     jobId_(jobId),
     api_(api),
     readGate_(readGate),
     resumeTimer_(api->ioContext()),
     holdTimer_(api->ioContext()),
     quietTimer_(api->ioContext()),
     lookTiming_(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(this) >> 4)),
     quietMost_(QuietLookMax),
     quietDeliver_(QuietDeliver),
     resumeDelay_(&KubernetesOutputStream::defaultResumeDelay),
     clock_(&std::chrono::steady_clock::now),
     cleanedUp_(false),
     rawTail_(kRawTailBytes)
{
}

KubernetesOutputStream::~KubernetesOutputStream() = default;

void KubernetesOutputStream::setResumeDelay(const ResumeDelayFunction& resumeDelay)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   resumeDelay_ = resumeDelay ? resumeDelay : ResumeDelayFunction(&defaultResumeDelay);
}

void KubernetesOutputStream::setClock(const Clock& clock)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   clock_ = clock ? clock : Clock(&std::chrono::steady_clock::now);
}

void KubernetesOutputStream::setQuietLook(std::chrono::milliseconds first,
                                          std::chrono::milliseconds most,
                                          std::chrono::milliseconds deliver,
                                          std::chrono::milliseconds soonest)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   if (soonest.count() <= 0)
      soonest = std::min<std::chrono::milliseconds>(first, LookTiming::Soonest);
   lookTiming_.setWaits(first, most, soonest);
   quietMost_ = most;
   quietDeliver_ = deliver;
}

void KubernetesOutputStream::setReadEndHook(const boost::function<void(const char*)>& hook)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   readEndHook_ = hook;
}

void KubernetesOutputStream::callReadEndHook(const char* end)
{
   boost::function<void(const char*)> hook;
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      hook = readEndHook_;
   }
   if (hook)
      hook(end);
}

core::Error KubernetesOutputStream::init()
{
   boost::shared_ptr<KubernetesOutputStream> self = shared_from_this();
   api_->getJobPods(
      jobId_,
      [self](const core::json::Array& pods) { self->onPods(pods); },
      [self](const core::Error& error) {
         if (self->cleanedUp_)
            return;
         LOG_ERROR(error);
         self->reportError();
      });
   return core::Success();
}

void KubernetesOutputStream::endStream()
{
}

void KubernetesOutputStream::cleanup()
{
   KubernetesApi::StreamHandle handle, look;
   LookPace::Ticket turn;
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      cleanedUp_ = true;
      handle.swap(logWatchHandle_);
      look.swap(lookHandle_);
      turn.swap(lookTurn_);
      boost::system::error_code ec;
      resumeTimer_.cancel(ec);
      holdTimer_.cancel(ec);
      quietTimer_.cancel(ec);
   }
   // Releasing the handles closes the log's HTTP exchanges; done outside the mutex.
   handle.reset();
   look.reset();
}

void KubernetesOutputStream::onPods(const core::json::Array& pods)
{
   if (cleanedUp_)
      return;

   if (pods.empty())
   {
      LOG_ERROR_MESSAGE("Cannot get job output for job " + jobId_ + ": job has no pods");
      reportError();
      return;
   }

   // The job's first pod: the oldest, when the Job controller has already replaced one.
   std::string podName, created;
   if (!nextPod(pods, followedPods_, std::string(), &podName, &created))
   {
      core::Error error =
         pods.front().isObject()
            ? getPodNameFromPodObject(pods.front().getObject(), &podName)
            : core::systemError(71, "The first pod of job " + jobId_ + " is not an object", ERROR_LOCATION);
      if (!error)
         error = core::systemError(71, "No pod of job " + jobId_ + " has a name", ERROR_LOCATION);
      LOG_ERROR(error);
      reportError();
      return;
   }
   follow(podName, created);
}

void KubernetesOutputStream::follow(const std::string& podName, const std::string& created)
{
   if (!podName_.empty())
   {
      LOG_WARNING_MESSAGE("The pod " + podName_ + " of job " + jobId_ + " was replaced by " + podName +
                          ": following the output of the new pod");
      abandonLog();
      flushCarry();
   }
   {
      // (a look at the log's end reads the name beside the chain)
      boost::lock_guard<boost::mutex> lock(mutex_);
      podName_ = podName;
      lookTiming_.readStarted(true);
   }
   podCreated_ = created;
   followedPods_.insert(podName);
   log_.reset();
   finalRead_ = false;
   logReadToEnd_ = false;
   attempts_ = 0;
   noteAnswer();
   openLog();
}

void KubernetesOutputStream::noteAnswer()
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   answeredAt_ = clock_();
}

void KubernetesOutputStream::openLog()
{
   // The chunk handler refers to the stream without owning it; the error handler owns it, and
   // both belong to the same exchange, so the stream lives as long as chunks can arrive.
   boost::weak_ptr<KubernetesOutputStream> weakThis = shared_from_this();
   boost::shared_ptr<KubernetesOutputStream> self = shared_from_this();

   // (the reader and the read's number change under the log mutex, beside the pieces and the ends
   // of the read before)
   boost::unique_lock<boost::mutex> logLock(logMutex_);
   log_.beginRead();
   rawTail_.clear();
   broughtSinceOpen_ = false;
   lastAfterCleanEnd_ = finalRead_ && followedEndedCleanly_;
   followedEndedCleanly_ = false;
   KubernetesApi::LogRequest request;
   request.follow = !finalRead_;
   request.timestamps = true;
   request.sinceTime = log_.sinceTime();
   accepted_ = false;
   outputSinceOpen_ = false;
   gateHolds_ = false;
   const bool followed = request.follow;

   // A read held back by the gate is slow, not quiet (see armQuietLook()).
   KubernetesApi::ReadGate gate;
   if (readGate_)
   {
      const KubernetesApi::ReadGate inner = readGate_;
      gate = [weakThis, inner](const boost::function<void()>& resume) {
         boost::shared_ptr<KubernetesOutputStream> stream = weakThis.lock();
         if (!stream)
            return inner(resume);
         stream->gateHolds_ = true;
         const bool go = inner([weakThis, resume]() {
            if (boost::shared_ptr<KubernetesOutputStream> held = weakThis.lock())
               held->gateHolds_ = false;
            resume();
         });
         if (go)
            stream->gateHolds_ = false;
         return go;
      };
   }

   KubernetesApi::StreamHandle previous;
   {
      // Held while the watch starts, so that a cleanup() running meanwhile either comes first
      // (and no watch starts) or finds the handle to release. The read's number and its handle
      // change together.
      boost::lock_guard<boost::mutex> lock(mutex_);
      if (cleanedUp_)
         return;
      const unsigned read = ++read_;
      KubernetesApi::StreamHandle handle = api_->watchPodLogs(
         podName_,
         boost::bind(&KubernetesOutputStream::onLogOutputCallback, weakThis, read, _1),
         [self, read](const core::Error& error) { self->onLogError(read, error); },
         gate,
         request,
         [weakThis, read, followed]() {
            if (boost::shared_ptr<KubernetesOutputStream> stream = weakThis.lock())
               stream->onLogAccepted(read, followed);
         });
      previous.swap(logWatchHandle_);
      logWatchHandle_ = handle;
   }
   logLock.unlock();
   previous.reset();
}

void KubernetesOutputStream::onLogAccepted(unsigned read, bool followed)
{
   if (read != read_ || cleanedUp_)
      return;
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      accepted_ = true;
      acceptedBefore_ = true;
      answeredBeforeAccept_ = answeredAt_;
      answeredAt_ = acceptedAt_ = clock_();
      lookTiming_.readStarted(false);
   }
   {
      // Text that the reader carried from the read before is handed on within the hold's time,
      // should this read, now answered, bring nothing.
      boost::lock_guard<boost::mutex> logLock(logMutex_);
      if (read == read_)
         armHold(read);
   }
   if (followed)
      armQuietLook(read);
}

void KubernetesOutputStream::armQuietLook(unsigned read)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   armQuietLookLocked(read);
}

void KubernetesOutputStream::armQuietLookLocked(unsigned read)
{
   if (read != read_ || cleanedUp_)
      return;
   boost::shared_ptr<KubernetesOutputStream> self = shared_from_this();
   const std::uint64_t pieces = pieces_;
   quietDue_ = lookTiming_.due();
   quietWaiting_ = true;
   quietTimer_.expires_after(std::max<LookTiming::Duration>(quietDue_ - lookTiming_.now(), LookTiming::Duration(0)));
   quietTimer_.async_wait(
      [self, read, pieces](const boost::system::error_code& ec) { self->onQuietTimer(read, pieces, ec); });
}

bool KubernetesOutputStream::stillQuiet(unsigned read, std::uint64_t piecesBefore, const boost::system::error_code& ec)
{
   if (ec == boost::asio::error::operation_aborted || read != read_ || cleanedUp_)
      return false;
   // A read that the gate holds back, or that brought something meanwhile, is not quiet.
   if (gateHolds_)
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      lookTiming_.readStarted(false);
      armQuietLookLocked(read);
      return false;
   }
   if (pieces_ != piecesBefore)
   {
      armQuietLook(read);
      return false;
   }
   return true;
}

void KubernetesOutputStream::onQuietTimer(unsigned read, std::uint64_t piecesBefore, const boost::system::error_code& ec)
{
   if (ec != boost::asio::error::operation_aborted)
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      quietWaiting_ = false;
   }
   if (!stillQuiet(read, piecesBefore, ec))
      return;
   // The look waits for its turn among the looks of all streams; the read may bring something
   // meanwhile.
   boost::weak_ptr<KubernetesOutputStream> weakThis = shared_from_this();
   boost::lock_guard<boost::mutex> lock(mutex_);
   if (read != read_ || cleanedUp_)
      return;
   lookTurn_ = api_->lookPace()->wait(
      [weakThis, read, piecesBefore] {
         boost::shared_ptr<KubernetesOutputStream> stream = weakThis.lock();
         return stream && stream->stillQuiet(read, piecesBefore, boost::system::error_code()) &&
                stream->lookAtLogEnd(read);
      },
      lookTiming_.urgent());
}

bool KubernetesOutputStream::lookAtLogEnd(unsigned read, bool again)
{
   boost::weak_ptr<KubernetesOutputStream> weakThis = shared_from_this();
   boost::shared_ptr<KubernetesOutputStream> self = shared_from_this();
   const std::uint64_t pieces = pieces_;
   boost::shared_ptr<std::string> answer = boost::make_shared<std::string>();
   KubernetesApi::LogRequest request;
   request.follow = false;
   request.timestamps = true;
   request.tailLines = 1;
   bool wholeLine = false;
   {
      boost::lock_guard<boost::mutex> logLock(logMutex_);
      if (read != read_)
         return false;
      wholeLine = lineLook(&request);
   }
   KubernetesApi::StreamHandle previous;
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      if (read != read_ || cleanedUp_)
         return false;
      const unsigned look = ++look_;
      lookLine_ = wholeLine;
      lookLimit_ = wholeLine ? static_cast<std::size_t>(request.limitBytes) : 0;
      KubernetesApi::StreamHandle handle = api_->watchPodLogs(
         podName_,
         [weakThis, read, look, pieces, answer, wholeLine](const std::string& text) {
            if (!text.empty())
            {
               if (!wholeLine)
               {
                  answer->append(text, 0, std::min(text.size(), kLookBytes - std::min(kLookBytes, answer->size())));
                  return;
               }
               // (the answer's end is what tells: a line that the read has whole is far shorter
               // than what is kept)
               answer->append(text);
               if (answer->size() > kLookBytes)
                  answer->erase(0, answer->size() - kLookBytes);
               return;
            }
            if (boost::shared_ptr<KubernetesOutputStream> stream = weakThis.lock())
               stream->onLogEndLooked(read, look, pieces, true, *answer);
         },
         [weakThis, read, look, pieces](const core::Error& error) {
            if (boost::shared_ptr<KubernetesOutputStream> stream = weakThis.lock())
               stream->onLogEndLooked(read, look, pieces, false, std::string(), retryAfterOf(error));
         },
         KubernetesApi::ReadGate(),
         request);
      previous.swap(lookHandle_);
      lookHandle_ = handle;
      if (!again)
         lookTiming_.looking();
      // A look that brings no answer (a connection that hangs) is given up and made again later,
      // as one that failed: else the read would be looked at no more.
      quietTimer_.expires_after(std::max<std::chrono::steady_clock::duration>(quietMost_, std::chrono::seconds(1)));
      quietTimer_.async_wait([self, read, look, pieces](const boost::system::error_code& ec) {
         if (ec != boost::asio::error::operation_aborted)
            self->onLogEndLooked(read, look, pieces, false, std::string());
      });
   }
   previous.reset();
   return true;
}

void KubernetesOutputStream::onLogEndLooked(unsigned read,
                                            unsigned look,
                                            std::uint64_t piecesBefore,
                                            bool answered,
                                            const std::string& text,
                                            std::chrono::milliseconds retryAfter)
{
   bool wholeLine = false;
   bool cut = false;
   {
      // (the first of the answer and the look's time-out has it; the other is of no account; a
      // look given up is closed by the next one)
      boost::lock_guard<boost::mutex> lock(mutex_);
      if (read != read_ || cleanedUp_ || look != look_)
         return;
      ++look_;
      wholeLine = lookLine_;
      // (an answer as long as its limit was cut there: what the file holds goes on)
      cut = wholeLine && text.size() >= lookLimit_;
      boost::system::error_code ignored;
      quietTimer_.cancel(ignored);
   }
   bool valid = answered;
   std::string key;
   bool widened = false;
   const bool unread = answered && isUnread(read, text, wholeLine, cut, &valid, &key, &widened);
   // (the line's look at as many entries as it has bytes, made at once as part of this one)
   if (widened && lookAtLogEnd(read, true))
      return;
   boost::lock_guard<boost::mutex> lock(mutex_);
   // (a read ended meanwhile by another thread leaves the timing to the read after it)
   if (read != read_ || cleanedUp_)
      return;
   if (!valid)
   {
      // (between the kubelet's rename and the runtime's reopen the path has no file; the API server
      // refused the look or did not answer it)
      lookTiming_.failed(retryAfter);
      armQuietLookLocked(read);
      return;
   }
   // (a line longer than the runtime's longest entry, sent in partial entries by a kubelet of 1.26
   // or later, ends in an entry whose stamp the reads do not bring: the read is resumed for it once)
   if (!unread || key == resumedFor_)
   {
      lookTiming_.foundNothing();
      armQuietLookLocked(read);
      return;
   }
   // The read is given the time to bring the entries that the look found.
   lookTiming_.foundUnread();
   lookUnread_ = key;
   boost::shared_ptr<KubernetesOutputStream> self = shared_from_this();
   quietTimer_.expires_after(quietDeliver_);
   quietTimer_.async_wait([self, read, piecesBefore](const boost::system::error_code& ec) {
      self->onDeliverTimer(read, piecesBefore, ec);
   });
}

bool KubernetesOutputStream::lineLook(KubernetesApi::LogRequest* request) const
{
   const std::string_view line = rawTail();
   const std::size_t space = line.find(' ');
   std::int64_t stamp = 0;
   if (rawTail_.pieces() < 2 || !rawTail_.whole() || space == std::string::npos ||
       !TimestampedLogReader::parseTime(line.data(), space, &stamp))
      return false;
   request->sinceTime = TimestampedLogReader::sinceTimeOf(stamp);
   // As many of the file's last entries as the line came in: one a piece (the kubelet sends each
   // entry of a followed log as it reads it), and one for each of the runtime's longest entries
   // at least; never more than the line has bytes. The line's entries are then the answer's last
   // ones, and what comes before them a few entries at most, however many the file holds since
   // that second; the answer is cut after the line and one runtime entry more, so that a look
   // costs about what it checks, whatever the file holds.
   const std::size_t bytes = std::max<std::size_t>(line.size() - space - 1, 1);
   const std::size_t entries =
      std::max<std::size_t>(rawTail_.pieces(), (bytes + kRuntimeEntryBytes - 1) / kRuntimeEntryBytes);
   request->tailLines = line.substr(0, space) == wideLookFor_ ? static_cast<int>(bytes)
                                                               : static_cast<int>(std::min(bytes, entries));
   request->limitBytes = static_cast<int>(line.size() + kRawTailBytes);
   return true;
}

bool KubernetesOutputStream::isUnread(unsigned read,
                                      const std::string& answer,
                                      bool wholeLine,
                                      bool cut,
                                      bool* valid,
                                      std::string* key,
                                      bool* widened)
{
   if (cut)
   {
      // The look for a whole line was cut at its limit: its last line is not the file's, and
      // nothing shows that the read brought what the file holds. Resumed for, once for this
      // answer (the file begun inside the line or going on after it far more than the line).
      *valid = true;
      *key = answer.substr(lastLineStart(answer));
      boost::lock_guard<boost::mutex> logLock(logMutex_);
      return read == read_;
   }
   // (the look for a whole line: its answer's last line, which begins with its stamp)
   const std::string entry = wholeLine ? answer.substr(lastLineStart(answer)) : answer;
   *valid = true;
   *key = entry;
   std::int64_t stamp = 0;
   if (!entry.empty())
   {
      const std::size_t space = entry.find(' ');
      if (space == std::string::npos || !TimestampedLogReader::parseTime(entry.data(), space, &stamp))
      {
         // the kubelet's error in place of the log
         *valid = false;
         return false;
      }
   }
   boost::lock_guard<boost::mutex> logLock(logMutex_);
   // (a read that has ended meanwhile is looked at no more)
   if (read != read_)
      return false;
   if (wholeLine && !entry.empty())
   {
      // The current file's last line, from its first entry on under that entry's stamp: brought
      // only where it is the read's last line. (Where the read is left on a renamed file, the
      // current file begun inside the line shows its own first entry's stamp; with more after it,
      // more.)
      const std::string_view line = rawTail();
      if (line == entry)
         return false;
      // An answer of one line that the read's line ends with (its stamp aside) may be that line
      // seen in part, where it came in fewer pieces than it has entries, or a file begun inside it
      // with text like the line's end (a line of progress dots rotated between two dots): a look
      // at once at as many entries as the line has bytes tells the two apart, and this one is of
      // no account. (Where it waited for the next look, a new file's text would wait with it.)
      const std::size_t lineSpace = line.find(' ');
      const std::size_t space = entry.find(' ');
      const std::string_view text = std::string_view(entry).substr(space + 1);
      if (lineSpace != std::string_view::npos && line.substr(0, lineSpace) != wideLookFor_ &&
          lastLineStart(answer) == 0 && line.size() >= text.size() && line.substr(line.size() - text.size()) == text)
      {
         wideLookFor_ = std::string(line.substr(0, lineSpace));
         *widened = true;
         return false;
      }
      return true;
   }
   std::int64_t latest = 0;
   const bool brought = log_.latestStamp(&latest);
   if (entry.empty())
   {
      // The current file has nothing: where the reads have brought entries, the log was rotated
      // after them, and the read may have stayed on the renamed file (a job that pauses as its log
      // is rotated, a look made before the job's next line). The read is resumed once for this
      // (nothing the reads brought since), so that it goes on in the current file.
      if (!brought)
         return false;
      *key = "\n" + std::to_string(latest);
      return true;
   }
   if (!brought || stamp > latest)
   {
      // Stamped later than all the reads brought: unread, or the end of a line handed on in parts,
      // which a kubelet of 1.26 or later sends without its stamp. Neither bytes nor times tell the
      // two apart where the reader lags the log (the old file's end can come after the new file's
      // entry was logged), so the read is resumed: once at most for one answer (see resumedFor_),
      // never left on a renamed file.
      return true;
   }
   // Stamped no later than what the reads brought: stdout and stderr are stamped on their own, and
   // a node's clock can be set back, so that a new file's entry can be. It was brought only where
   // the current read's bytes end with it (the current file's last entry, stamp and all); anything
   // else is resumed for, and the reader tells what of it is new.
   const std::string_view tail = rawTail();
   return tail.size() < entry.size() || tail.substr(tail.size() - entry.size()) != entry;
}

void KubernetesOutputStream::onDeliverTimer(unsigned read,
                                            std::uint64_t piecesBefore,
                                            const boost::system::error_code& ec)
{
   if (!stillQuiet(read, piecesBefore, ec))
      return;
   callReadEndHook("deliver");
   {
      boost::lock_guard<boost::mutex> logLock(logMutex_);
      if (!endRead(read))
         return;
      // The read is let go of here, not cut by the server: text at its end held as a possible
      // stamp would have had the rest of that stamp by now, and is the container's (a line
      // written in two parts whose end went to the new file).
      std::string fresh;
      const bool gap = log_.leave(&fresh);
      handOn(gap, fresh);
   }
   LOG_WARNING_MESSAGE("Resuming the output of job " + jobId_ + ": the log of pod " + podName_ +
                       " went on while its read brought nothing (the read stayed on a rotated file)");
   KubernetesApi::StreamHandle handle;
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      handle.swap(logWatchHandle_);
      resumedFor_ = lookUnread_;
   }
   handle.reset();
   // The read is resumed as after a cut (it had read its file to its end).
   attempts_ = 0;
   openLog();
}

bool KubernetesOutputStream::endRead(unsigned read)
{
   boost::lock_guard<boost::mutex> lock(mutex_);
   if (read != read_)
      return false;
   ++read_;
   usefulRead_ = outputSinceOpen_;
   quietWaiting_ = false;
   boost::system::error_code ignored;
   quietTimer_.cancel(ignored);
   // (a look still waiting for its turn gives it up)
   lookTurn_.reset();
   if (holdArmed_)
   {
      holdArmed_ = false;
      boost::system::error_code ec;
      holdTimer_.cancel(ec);
   }
   if (!accepted_)
      return true;
   // The server answered for as long as the read stayed open, however quiet.
   answeredAt_ = clock_();
   usefulRead_ = usefulRead_ || answeredAt_ - acceptedAt_ >= kUsefulRead;
   return true;
}

void KubernetesOutputStream::onLogOutput(unsigned read, const std::string& text)
{
   if (read != read_ || cleanedUp_)
      return;
   // (the release of held text runs beside the log's pieces)
   boost::unique_lock<boost::mutex> logLock(logMutex_);
   if (read != read_)
      return;

   if (text.empty())
   {
      // A read that ended cleanly: the log's end once the container has ended, else a read let go
      // of wherever it stood, perhaps with the kubelet's own error instead of the log.
      std::string rest, kubeletError;
      const bool gap = log_.finish(&rest, finalRead_, &kubeletError);
      if (!rest.empty())
         outputSinceOpen_ = true;
      handOn(gap, rest);
      std::int64_t latest = 0;
      if (lastAfterCleanEnd_ && !broughtSinceOpen_ && !gap && kubeletError.empty() && log_.latestStamp(&latest))
      {
         // The followed read ended cleanly with the container, but it may have been left on a
         // renamed file, which it read to its end; the last read found the current file empty, so
         // nothing shows that no file was rotated away in between: the output says so.
         reportGap();
      }
      followedEndedCleanly_ = !finalRead_ && kubeletError.empty();
      if (!kubeletError.empty())
      {
         // A failed read, resumed as after a cut. The cluster answered for as long as it stayed
         // open, but its acceptance alone is no answer: a kubelet that fails every read at once
         // would be asked again for ever.
         {
            boost::lock_guard<boost::mutex> lock(mutex_);
            const bool stayedOpen = accepted_ && clock_() - acceptedAt_ >= kUsefulRead;
            if (!stayedOpen && !outputSinceOpen_)
               answeredAt_ = answeredBeforeAccept_;
            accepted_ = stayedOpen;
         }
         endRead(read);
         logLock.unlock();
         afterKubeletError(
            core::log::quoted("the kubelet could not read the log of pod " + podName_ + ": ", kubeletError));
         return;
      }
      endRead(read);
      onLogEnded();
      return;
   }

   ++pieces_;
   keepRawTail(text);
   std::string fresh;
   const bool gap = log_.consume(text, &fresh);
   armHold(read);
   {
      // Output brings the look's period back to the first at once: a look armed for later is
      // armed again for the time now due.
      boost::lock_guard<boost::mutex> lock(mutex_);
      lookTiming_.piece(!fresh.empty());
      if (quietWaiting_ && lookTiming_.due() < quietDue_)
         armQuietLookLocked(read);
   }
   if (!fresh.empty())
   {
      outputSinceOpen_ = true;
      attempts_ = 0;
      noteAnswer();
   }
   handOn(gap, fresh);
}

void KubernetesOutputStream::keepRawTail(const std::string& piece)
{
   broughtSinceOpen_ = true;
   // (the look's entry is the current file's last one: it lies inside the last line, whole or not)
   rawTail_.add(piece);
}

std::string_view KubernetesOutputStream::rawTail() const
{
   return rawTail_.view();
}

void KubernetesOutputStream::armHold(unsigned read)
{
   if (!log_.holding())
      return;
   boost::lock_guard<boost::mutex> lock(mutex_);
   if (holdArmed_ || cleanedUp_)
      return;
   holdArmed_ = true;
   boost::shared_ptr<KubernetesOutputStream> self = shared_from_this();
   holdTimer_.expires_after(std::chrono::nanoseconds(TimestampedLogReader::HoldTime) + std::chrono::milliseconds(100));
   holdTimer_.async_wait([self, read](const boost::system::error_code& ec) { self->onHoldTimer(read, ec); });
}

void KubernetesOutputStream::onHoldTimer(unsigned read, const boost::system::error_code& ec)
{
   if (ec == boost::asio::error::operation_aborted || cleanedUp_)
      return;
   boost::lock_guard<boost::mutex> logLock(logMutex_);
   if (read != read_ || cleanedUp_)
      return;
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      holdArmed_ = false;
   }
   // The log has brought nothing more meanwhile: what was held is handed on all the same.
   std::string fresh;
   const bool gap = log_.release(&fresh);
   if (!fresh.empty())
      outputSinceOpen_ = true;
   handOn(gap, fresh);
   armHold(read);
}

void KubernetesOutputStream::reportText(const std::string& text)
{
   // The server cuts its pieces at any byte, also inside a character: the beginning of a
   // character that the piece cuts off waits for the next piece, so that every record is
   // well-formed UTF-8 and no byte is lost or repeated. Bytes that can begin no character are
   // replaced.
   std::string whole;
   whole.reserve(utf8Carry_.size() + text.size());
   whole.append(utf8Carry_).append(text);
   const std::size_t tail = core::string_utils::utf8IncompleteTailLength(whole);
   utf8Carry_.assign(whole, whole.size() - tail, tail);
   whole.resize(whole.size() - tail);

   // Well-formed text, which is nearly all output, goes on as it is.
   core::string_utils::makeValidUtf8(&whole);
   if (!whole.empty())
   {
      atLineStart_ = whole.back() == '\n';
      gapLast_ = false;
      reportOutput(ProcessOutputType::Mixed, std::move(whole));
   }
}

void KubernetesOutputStream::flushCarry()
{
   if (utf8Carry_.empty())
      return;
   std::string rest;
   core::string_utils::appendValidUtf8(utf8Carry_, &rest);
   utf8Carry_.clear();
   atLineStart_ = false;
   gapLast_ = false;
   reportOutput(ProcessOutputType::Mixed, std::move(rest));
}

void KubernetesOutputStream::reportGap()
{
   // (one mark for each place: a loss told right after another, with no text between, is told by
   // the mark already there)
   flushCarry();
   if (gapLast_)
      return;
   LOG_WARNING_MESSAGE("Part of the output of job " + jobId_ + " may be missing: the log of pod " + podName_ +
                       " was rotated before it was read again");
   reportMark(kGapMark);
}

void KubernetesOutputStream::reportMark(const char* mark)
{
   flushCarry();
   reportOutput(ProcessOutputType::Mixed, std::string(atLineStart_ ? "" : "\n") + mark);
   atLineStart_ = true;
   gapLast_ = mark == kGapMark;
}

void KubernetesOutputStream::abandonLog()
{
   std::string rest;
   const bool gap = log_.abandon(&rest);
   handOn(gap, rest);
}

void KubernetesOutputStream::handOn(bool gap, const std::string& text)
{
   // (the text that came before each place where text may be missing, a mark there, the rest)
   std::size_t from = 0;
   if (gap)
   {
      for (std::size_t at : log_.gaps())
      {
         at = std::min(std::max(at, from), text.size());
         if (at > from)
            reportText(text.substr(from, at - from));
         reportGap();
         from = at;
      }
   }
   if (from < text.size())
      reportText(from == 0 ? text : text.substr(from));
}

void KubernetesOutputStream::finish()
{
   if (finished_)
      return;
   finished_ = true;
   abandonLog();
   // A log that ends inside a character ends with the bytes that could not be completed.
   flushCarry();
   completeStream();
}

void KubernetesOutputStream::onLogEnded()
{
   if (finalRead_)
   {
      logReadToEnd_ = true;
      checkJob();
      return;
   }
   // The server ends a followed log when the container ends, but also when a proxy or the
   // kubelet lets go of it: the pod says which.
   boost::shared_ptr<KubernetesOutputStream> self = shared_from_this();
   api_->getJobPods(
      jobId_,
      [self](const core::json::Array& pods) { self->onPodsAtLogEnd(pods); },
      [self](const core::Error& error) {
         self->retry(&KubernetesOutputStream::onLogEnded,
                     "the log ended and the job's pods could not be read: " + error.summary());
      });
}

void KubernetesOutputStream::afterKubeletError(const std::string& why)
{
   // Text inside a line that reads like the kubelet's error, at the end of a followed read that
   // the server ended cleanly, is the container's own last output when the container has ended
   // (nothing follows it): the pod says which, and the log's last read then hands it on. The last
   // read itself, and a container that runs on, are resumed as after a cut.
   if (finalRead_)
   {
      retry(&KubernetesOutputStream::openLog, why);
      return;
   }
   boost::shared_ptr<KubernetesOutputStream> self = shared_from_this();
   api_->getJobPods(
      jobId_,
      [self, why](const core::json::Array& pods) {
         if (self->cleanedUp_)
            return;
         const core::json::Object* pod = podNamed(pods, self->podName_);
         if (pod && containerEnded(*pod))
         {
            self->finalRead_ = true;
            self->openLog();
            return;
         }
         self->retry(&KubernetesOutputStream::openLog, why);
      },
      [self, why](const core::Error&) { self->retry(&KubernetesOutputStream::openLog, why); });
}

void KubernetesOutputStream::onPodsAtLogEnd(const core::json::Array& pods)
{
   if (cleanedUp_)
      return;
   noteAnswer();
   if (const core::json::Object* pod = podNamed(pods, podName_))
   {
      if (containerEnded(*pod))
      {
         // What the container wrote after the read ended is read once more, to the log's end.
         finalRead_ = true;
         attempts_ = 0;
         openLog();
      }
      else
      {
         if (usefulRead_)
            attempts_ = 0;
         retry(&KubernetesOutputStream::openLog, "the log ended while the container runs");
      }
      return;
   }
   // The pod is gone, and its log with it.
   checkJob();
}

void KubernetesOutputStream::checkJob()
{
   if (cleanedUp_)
      return;
   boost::shared_ptr<KubernetesOutputStream> self = shared_from_this();
   api_->getJob(
      jobId_,
      [self](const core::json::Object& job) { self->onJobAtPodEnd(jobFinished(job)); },
      [self](const core::Error& error) {
         // A Job that is gone runs no further pod.
         if (error.getProperty("StatusCode") == "404")
            self->onJobAtPodEnd(true);
         else
            self->retry(&KubernetesOutputStream::checkJob, "the job could not be read: " + error.summary());
      });
}

void KubernetesOutputStream::onJobAtPodEnd(bool jobEnded)
{
   if (cleanedUp_)
      return;
   noteAnswer();
   // The pods are listed after the Job: a Job that had ended has all its pods by then.
   boost::shared_ptr<KubernetesOutputStream> self = shared_from_this();
   api_->getJobPods(
      jobId_,
      [self, jobEnded](const core::json::Array& pods) { self->onPodsAtPodEnd(jobEnded, pods); },
      [self](const core::Error& error) {
         self->retry(&KubernetesOutputStream::checkJob, "the job's pods could not be read: " + error.summary());
      });
}

void KubernetesOutputStream::onPodsAtPodEnd(bool jobEnded, const core::json::Array& pods)
{
   if (cleanedUp_)
      return;
   noteAnswer();
   if (const core::json::Object* pod = podNamed(pods, podName_))
   {
      if (!containerEnded(*pod))
      {
         // The pod is there and its container has not ended (it runs, or has yet to start): read on.
         retry(&KubernetesOutputStream::openLog,
               "the log of the pod " + podName_ + ", whose container has not ended, could not be read");
         return;
      }
      if (!logReadToEnd_)
      {
         // Its container started and ended between two looks (a replacement that waited for a
         // node or its image, then ran briefly): what it wrote is read to its end before the job
         // goes on or ends.
         finalRead_ = true;
         attempts_ = 0;
         openLog();
         return;
      }
   }
   std::string podName, created;
   if (nextPod(pods, followedPods_, podCreated_, &podName, &created))
      follow(podName, created);
   else if (jobEnded)
      finish();
   else
      retry(&KubernetesOutputStream::checkJob,
            "the pod " + podName_ + " has ended or is gone, and the job runs on without another pod yet");
}

void KubernetesOutputStream::onLogError(unsigned read, const core::Error& error)
{
   if (read != read_ || cleanedUp_)
      return;

   callReadEndHook("error");
   {
      boost::lock_guard<boost::mutex> logLock(logMutex_);
      if (!endRead(read))
         return;
   }
   const std::string status = error.getProperty("StatusCode");
   const std::string why = error.summary() + " " + error.getProperty("description");
   if (status == "404")
   {
      // The pod is gone, and with it what it wrote since the last read: the output says so. The
      // job says whether another one follows.
      if (!logReadToEnd_)
      {
         LOG_WARNING_MESSAGE("Part of the output of job " + jobId_ + " may be missing: the pod " + podName_ +
                             " was gone before its log was read to its end");
         {
            boost::lock_guard<boost::mutex> logLock(logMutex_);
            abandonLog();
            reportMark(kPodGoneMark);
         }
         logReadToEnd_ = true;
      }
      checkJob();
   }
   else if (finalRead_ && (status == "400" || status == "204"))
   {
      // The container of a pod that has ended never started (its image could not be pulled, it
      // was deleted before it ran): it wrote nothing.
      noteAnswer();
      logReadToEnd_ = true;
      checkJob();
   }
   else if (KubernetesApi::isTransientStatus(status) ||
            (KubernetesApi::isAccessRefusal(status) && acceptedBefore_))
   {
      // Not an answer: a right withdrawn for good, after the log was read, ends the stream once
      // the window has passed.
      retry(&KubernetesOutputStream::openLog, "the log was refused: " + why, retryAfterOf(error));
   }
   else if ((status == "400" || status == "204") && followedPods_.size() > 1)
   {
      // A pod that replaced another one has yet to start, however long its image pull takes, or
      // however long it waits for a node (204 and no log at all: a full cluster), unless it has
      // ended meanwhile: the job and its pods say which.
      noteAnswer();
      retry(&KubernetesOutputStream::checkJob, "the log of the new pod is not there yet: " + why);
   }
   else if (!status.empty())
   {
      // A refusal that asking again would not change (the container has not started, access to
      // a log never read is denied).
      LOG_ERROR(error);
      failStream();
   }
   else
   {
      // A read that the server had accepted and that was then cut is no failure of the server.
      if (usefulRead_)
         attempts_ = 0;
      retry(&KubernetesOutputStream::openLog, "the log was cut: " + why);
   }
}

void KubernetesOutputStream::retry(Step step, const std::string& why, std::chrono::milliseconds retryAfter)
{
   if (cleanedUp_)
      return;

   // The pending wait owns the stream: once its job has ended, the back end no longer holds it,
   // and the stream lives on only through its own steps (cleanup cancels the wait).
   boost::shared_ptr<KubernetesOutputStream> self = shared_from_this();
   {
      boost::lock_guard<boost::mutex> lock(mutex_);
      if (cleanedUp_)
         return;
      const std::chrono::steady_clock::duration waited = clock_() - answeredAt_;
      if (waited < ResumeWindow)
      {
         LOG_WARNING_MESSAGE("Resuming the output of job " + jobId_ + ": " + why);
         resumeTimer_.expires_after(resumeDelay_(attempts_++, retryAfter));
         resumeTimer_.async_wait(
            [self, step](const boost::system::error_code& ec) { self->onRetryTimer(step, ec); });
         return;
      }
      LOG_ERROR_MESSAGE("Could not resume the output of job " + jobId_ + " for " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) +
                        " s: " + why);
   }
   failStream();
}

void KubernetesOutputStream::onRetryTimer(Step step, const boost::system::error_code& ec)
{
   if (ec == boost::asio::error::operation_aborted || cleanedUp_)
      return;
   (this->*step)();
}

void KubernetesOutputStream::failStream()
{
   {
      // What the reader held back is output all the same: the log will not be read again.
      boost::lock_guard<boost::mutex> logLock(logMutex_);
      if (!cleanedUp_)
      {
         abandonLog();
         flushCarry();
      }
   }
   // outside the mutexes: the error callback cleans the stream up
   reportError();
}

void KubernetesOutputStream::reportError()
{
   // After cleanup the request is gone: there is nobody to tell.
   if (cleanedUp_)
      return;
   if (onError_)
      onError_();
}

void KubernetesOutputStream::onLogOutputCallback(const boost::weak_ptr<KubernetesOutputStream>& weakThis,
                                                 unsigned read,
                                                 const std::string& text)
{
   if (boost::shared_ptr<KubernetesOutputStream> self = weakThis.lock())
      self->onLogOutput(read, text);
}

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
