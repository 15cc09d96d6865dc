/*
 * KubernetesOutputStream.hpp
 *
 * A job's console output from the cluster: follows the log of the job's first pod and reports
 * each piece of it, as the HTTP client delivers it, as output of the kind "mixed" (the pod log
 * merges standard output and standard error), each record well-formed UTF-8. The stream is
 * complete only when the log has ended and the pod's container has ended too.
 *
 * The log is read with time stamps (see TimestampedLogReader), which are not passed on. A read
 * that breaks off (the connection or TLS session cut mid-body, a chunked body without its last
 * chunk, a clean end while the container still runs: an idle time-out of a proxy, a kubelet
 * restart) is resumed after what was passed on, by its time stamps, so that no byte is lost or
 * repeated, also across a rotation of the container's log file. Where the cluster rotated the log
 * away before it was read again, the output is marked where text may be missing.
 *
 * Text that the reader holds back after a rotation is handed on within a few seconds also when the
 * log brings nothing more meanwhile.
 *
 * A followed read can go quiet for good while the container writes on: the kubelet rotates the log
 * by renaming its file and asking the runtime to open a new one at the path a moment later; its
 * followed read (ReadLogs, 1.20 to 1.27 and later) takes the rename for a new file, looks at the
 * path at once, finds nothing there yet, goes back to the renamed file and never looks at the path
 * again. So while the container runs, a read that has brought nothing for a while (see LookTiming:
 * QuietLook at first, doubling while it stays quiet up to QuietLookMax, and back to QuietLook at
 * once when output comes; sooner where the read's rhythm of output broke or a burst stopped short; a
 * read held back by the read gate is slow, not quiet) is checked by one small read of the log's last
 * entry (tailLines=1, which the kubelet serves from the file's end). The looks of all streams
 * of a client take turns at one pace (LookPace, at most 20 a second in all), so that many jobs
 * quiet at once, started together or writing a line every few seconds, never cost the API server
 * more; a look waits for its turn on the event loop (the look at a read that was bringing output
 * before those at quiet reads), is not made where the read brought something meanwhile, and is
 * given up where the read ends. The entry found is unread where it is stamped later than anything
 * the reads have brought (or the end of a line handed on in parts, which a kubelet of 1.26 or
 * later sends without its stamp: the two are not told apart), or where it is stamped no later but
 * the current read's bytes do not end with it (stdout and stderr stamped on their own, a node
 * clock set back). A line that the read brought in parts is looked at whole: a kubelet of 1.26 or
 * later stamps only its first entry as the read brings it, so that its last entry alone, under its
 * own stamp, tells nothing (a progress line written a byte at a time would cost a resume at every
 * byte). The look then asks for the current file's entries since the second of the line's stamp,
 * as many of its last ones as the line came in (a piece each, a runtime entry's worth each at
 * least, no more than it has bytes), and at most the line's bytes and a runtime entry's more (the
 * kubelet's limitBytes, counted from the answer's beginning): a look costs about what it checks,
 * however much the file holds since that second. The line is brought where the answer's last line
 * is the read's last line, stamp and all: the current file has the line from the same first entry
 * on and nothing after it. A file begun inside that line shows its first entry under that entry's
 * own stamp, and one with more shows more, as does an answer cut at its limit: unread. An answer
 * of one line that the read's line ends with may be that line seen in part (it came in more entries
 * than pieces, as a read's first piece holds all that the file had): the line's next looks ask for
 * as many entries as it has bytes, and tell it from a file begun inside the line.
 * An empty current file, where the reads have brought entries, is taken alike:
 * the log was rotated after them, and the read may have stayed on the renamed file (a job that
 * pauses as its log is rotated). The read is then given QuietDeliver to bring something (the
 * kubelet's read looks at its file at least once a second); where it brings nothing meanwhile, it
 * is ended and resumed as after a cut, once for one answer. A look that fails (the path between the rename and the
 * reopen has no file, a refusal of the API server) is made again later, backing off as quiet ones
 * do and not before the refusal's Retry-After.
 *
 * A read ends once: by the server (its end, the kubelet's error), by an error, or by the look's
 * delivery time, whichever comes first; a later end of a read already ended does nothing. The
 * read's number and its handle change together. The read left on
 * the renamed file had read it to its end, so what the resume can miss is only a file rotated away
 * in between; nothing in the log tells that none was, and the output is marked there as after any
 * cut across a rotation. So too at the container's end: a followed read that ended cleanly with the
 * container may have been left on a renamed file, and where the last read then finds nothing at
 * all (not even the last entry handed on), the output is marked at its end.
 *
 * The kubelet sends its 200 before it reads the log, and writes an error that it meets then into
 * the answer as it is and ends it: that is no output, but a read that failed; it is logged and the
 * read resumed as after a cut, and such reads are no answer of the cluster.
 *
 * A read that the server accepted and then cut is no failure. A refusal (429, 500, 502, 503, 504,
 * with its Retry-After; 401 and 403 once a read was accepted, as a restarted API server gives them
 * until it has loaded its tokens and roles), a connection that fails before any answer, or a pod
 * list that cannot be read is tried again after growing delays; the stream ends with an error only
 * after ResumeWindow without any answer of the cluster: an accepted read answers for as long as it
 * stays open, however quiet, and a pod list, a read of the Job and the refusal of a replacement
 * pod's log while its container is being created answer too. A first read refused 401 or 403 ends
 * the stream at once: the right to read the log is missing.
 *
 * When the container has ended, the rest of its log is read once more before the output is
 * complete. When the pod is gone (404) or has ended, the job decides: another pod of the job (the
 * Job controller replaced a deleted or evicted pod) is followed in its turn, waiting for as long as
 * it takes to start while the Job runs, and read to its end also when it started and ended between
 * two looks; the output completes only once the Job has ended or is gone and no pod of it is left
 * unread. A pod that is gone before its log was read to its end leaves a mark in the output where
 * its text may be missing.
 *
 * The stream must be owned by a shared pointer before init() is called. cleanup() stops it at
 * once: a log watch that has not started yet is never started, a running one is closed, a
 * pending resume is cancelled, and no output or error is reported afterwards.
 */

#ifndef VORLENT_IMPLS_KUBERNETES_KUBERNETES_OUTPUT_STREAM_HPP
#define VORLENT_IMPLS_KUBERNETES_KUBERNETES_OUTPUT_STREAM_HPP

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include <core/Error.hpp>
#include <core/json/Json.hpp>

#include <vorlent/impls/OutputStream.hpp>
#include <vorlent/impls/kubernetes/KubernetesApi.hpp>
#include <vorlent/impls/kubernetes/LookPace.hpp>
#include <vorlent/impls/kubernetes/LookTiming.hpp>
#include <vorlent/impls/kubernetes/RawTail.hpp>
#include <vorlent/impls/kubernetes/TimestampedLogReader.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

class KubernetesOutputStream : public OutputStream,
                               public boost::enable_shared_from_this<KubernetesOutputStream>
{
public:
   // The delay before the attempt that follows `attempt` attempts in a row without an answer;
   // `retryAfter` is the delay that a refusal asked for (zero when it asked for none).
   typedef boost::function<std::chrono::milliseconds(unsigned attempt, std::chrono::milliseconds retryAfter)>
      ResumeDelayFunction;
   typedef boost::function<std::chrono::steady_clock::time_point()> Clock;

   // How long the cluster may go without an answer before the stream ends with an error.
   static constexpr std::chrono::seconds ResumeWindow{120};

   // How long a followed read may bring nothing before the log's last entry is looked at, at first
   // and at most (the look's timing has them); and how long a read is given to bring entries that
   // the look found (see above).
   static constexpr std::chrono::seconds QuietLook{LookTiming::First};
   static constexpr std::chrono::seconds QuietLookMax{LookTiming::Most};
   static constexpr std::chrono::milliseconds QuietDeliver{1250};

   // The default delays: at once, then 0.5 s doubling up to 8 s, or the Retry-After delay (up to
   // ResumeWindow) when that is longer.
   static std::chrono::milliseconds defaultResumeDelay(unsigned attempt, std::chrono::milliseconds retryAfter);

   // A read gate, when given, paces the reading of the log (see KubernetesApi::watchPodLogs).
   KubernetesOutputStream(const std::string& jobId,
                          const boost::shared_ptr<KubernetesApi>& api,
                          const OutputCallback& onOutput,
                          const ErrorCallback& onError,
                          const KubernetesApi::ReadGate& readGate = KubernetesApi::ReadGate());

   ~KubernetesOutputStream() override;

   // For tests: replaces the resume delays and the clock that bounds the attempts (an empty
   // function restores the default).
   void setResumeDelay(const ResumeDelayFunction& resumeDelay);
   void setClock(const Clock& clock);
   // For tests: replaces QuietLook, QuietLookMax, QuietDeliver and the soonest look at a chatty
   // read gone silent (LookTiming::Soonest; zero: the smaller of that and `first`).
   void setQuietLook(std::chrono::milliseconds first,
                     std::chrono::milliseconds most,
                     std::chrono::milliseconds deliver,
                     std::chrono::milliseconds soonest = std::chrono::milliseconds(0));
   // For tests: called as a read is about to be ended by an error ("error") or by the look's
   // delivery time ("deliver"), before it is.
   void setReadEndHook(const boost::function<void(const char*)>& hook);

   // Asks for the job's pods and returns Success at once; the log is followed from the answer.
   core::Error init() override;

   // Nothing: the output ends with the pod's log.
   void endStream() override;

   // Stops the stream at once (see above).
   void cleanup() override;

private:
   void onPods(const core::json::Array& pods);
   // Follows the pod's log from its start.
   void follow(const std::string& podName, const std::string& created);
   void openLog();
   void onLogAccepted(unsigned read, bool followed);
   void onLogOutput(unsigned read, const std::string& text);
   void onLogError(unsigned read, const core::Error& error);
   // Ends the read unless it has ended already (then false): its late callbacks are of no account,
   // and an accepted read answered until now. Called with the log mutex held.
   bool endRead(unsigned read);

   // The read has ended cleanly: read again while the container runs, once more when it has
   // ended, then let the job decide.
   void onLogEnded();
   // A read ended with what reads like the kubelet's error: the last read of a container that has
   // ended, else resumed.
   void afterKubeletError(const std::string& why);
   void onPodsAtLogEnd(const core::json::Array& pods);
   // The pod's log has been read to its end or the pod is gone.
   void checkJob();
   void onJobAtPodEnd(bool jobEnded);
   void onPodsAtPodEnd(bool jobEnded, const core::json::Array& pods);

   // Tries the step again after the next delay, unless the cluster has not answered for
   // ResumeWindow.
   typedef void (KubernetesOutputStream::*Step)();
   void retry(Step step, const std::string& why, std::chrono::milliseconds retryAfter = std::chrono::milliseconds(0));
   void onRetryTimer(Step step, const boost::system::error_code& ec);
   // The cluster has answered: the time without an answer begins again.
   void noteAnswer();

   // A quiet followed read (see above): arms the next look at the log's end when the timing has it
   // due, unless the read has brought something by then.
   void armQuietLook(unsigned read);
   // (the mutex held)
   void armQuietLookLocked(unsigned read);
   // Whether the read is the current one and has stayed quiet since `piecesBefore` pieces; else
   // the next look is armed, where the read goes on.
   bool stillQuiet(unsigned read, std::uint64_t piecesBefore, const boost::system::error_code& ec);
   void onQuietTimer(unsigned read, std::uint64_t piecesBefore, const boost::system::error_code& ec);
   // Returns whether it asked (it does not where the read has ended). `again`: a look made at
   // once after the one before, as part of it (see isUnread()), which the timing does not count.
   bool lookAtLogEnd(unsigned read, bool again = false);
   // The answer of the look `look`, or its failure (also its time-out, with the Retry-After of a
   // refusal); a look answered or given up already is of no account.
   void onLogEndLooked(unsigned read,
                       unsigned look,
                       std::uint64_t piecesBefore,
                       bool answered,
                       const std::string& text,
                       std::chrono::milliseconds retryAfter = std::chrono::milliseconds(0));
   // Whether the entry that a look found (the kubelet's stamp, a space, its text) is one that the
   // reads have not brought; false where the answer is no such entry. `wholeLine`: the look asked
   // for the current read's last line whole (see lineLook()), and the answer's last line is
   // compared with it; `cut`: that answer reached its byte limit, and is unread.
   // *key: what tells the answer from another one (see resumedFor_); *widened: the answer tells
   // nothing, and the line's next look, to be made at once, asks for as many entries as it has bytes.
   bool isUnread(unsigned read,
                 const std::string& entry,
                 bool wholeLine,
                 bool cut,
                 bool* valid,
                 std::string* key,
                 bool* widened);
   // Where the current read brought its last line in more than one piece and has it whole, from
   // its stamp: makes the look one that shows the current file's last line whole (see above) and
   // returns true. (The log mutex held.)
   bool lineLook(KubernetesApi::LogRequest* request) const;
   // Keeps the end of what the current read brought (from the beginning of its last line, at most
   // a runtime entry's worth, and how many pieces brought that line).
   void keepRawTail(const std::string& piece);
   // What is kept of the current read's bytes (see rawTail_).
   std::string_view rawTail() const;
   void onDeliverTimer(unsigned read, std::uint64_t piecesBefore, const boost::system::error_code& ec);
   void callReadEndHook(const char* end);

   // Arms the release of the text that the reader holds back, unless armed.
   void armHold(unsigned read);
   void onHoldTimer(unsigned read, const boost::system::error_code& ec);

   // Reports the text, keeping the beginning of a character that the text cuts off.
   void reportText(const std::string& text);
   // Reports what is left of a character cut off, as the replacement character.
   void flushCarry();
   void reportGap();
   // Reports what the reader handed on, with the mark where it says text may be missing.
   void handOn(bool gap, const std::string& text);
   // Reports a mark of its own line.
   void reportMark(const char* mark);
   // The pod's log is read no more: hands on what the reader held back.
   void abandonLog();
   void finish();

   // Calls the error callback unless the stream has been cleaned up.
   void reportError();
   // Ends the stream with an error once its log is read no more: hands on what the reader held
   // back, then reports the error.
   void failStream();

   static void onLogOutputCallback(const boost::weak_ptr<KubernetesOutputStream>& weakThis,
                                   unsigned read,
                                   const std::string& text);

   const std::string jobId_;
   const boost::shared_ptr<KubernetesApi> api_;
   const KubernetesApi::ReadGate readGate_;

   // Guards the handle, the timer and the test settings against cleanup() running meanwhile.
   boost::mutex mutex_;
   KubernetesApi::StreamHandle logWatchHandle_;
   boost::asio::steady_timer resumeTimer_;
   // The release of the text that the reader holds back while the log brings nothing more.
   boost::asio::steady_timer holdTimer_;
   bool holdArmed_ = false;
   // The look at the log's end while the read is quiet (one timer: the look's period, then the
   // time the read is given to bring what it found), and the look's own read.
   boost::asio::steady_timer quietTimer_;
   KubernetesApi::StreamHandle lookHandle_;
   // The number of the look under way, and whether it asks for the read's last line whole (the
   // mutex held).
   unsigned look_ = 0;
   bool lookLine_ = false;
   // the byte limit of the look for a whole line
   std::size_t lookLimit_ = 0;
   // The look's place among the looks of all streams (see LookPace) while it waits for its turn.
   LookPace::Ticket lookTurn_;
   // When the looks come; whether the quiet timer waits for the next one, and until when.
   LookTiming lookTiming_;
   bool quietWaiting_ = false;
   LookTiming::TimePoint quietDue_;
   std::chrono::steady_clock::duration quietMost_;
   std::chrono::steady_clock::duration quietDeliver_;
   // The look's answer (stamp and text) that the read is given the time to bring, and the one that
   // the last read resumed after a look was resumed for: the read begun since has that entry, and
   // the same answer again is nothing new (the mutex held).
   std::string lookUnread_;
   std::string resumedFor_;
   boost::function<void(const char*)> readEndHook_;
   ResumeDelayFunction resumeDelay_;
   Clock clock_;
   std::atomic<bool> cleanedUp_;

   // The rest is touched only by one step at a time of the chain pod list, log, pod list, timer,
   // log, ... each started by the one before. The number of the current read tells its late
   // callbacks from those of the reads before it; it changes with both mutexes held (the log
   // mutex first), together with the read's handle.
   std::atomic<unsigned> read_{0};
   std::string podName_;
   std::string podCreated_;
   std::set<std::string> followedPods_;
   TimestampedLogReader log_;
   // Orders the release of held text with the log's pieces and the end of a read.
   boost::mutex logMutex_;
   // the current read is the last one, of the log of a container that has ended
   bool finalRead_ = false;
   // the followed pod's log has been read to its end, or it is known that it cannot be
   bool logReadToEnd_ = false;
   bool finished_ = false;
   std::atomic<bool> accepted_{false};
   // a read of the stream was accepted: the right to read the log was there
   std::atomic<bool> acceptedBefore_{false};
   unsigned attempts_ = 0;
   std::chrono::steady_clock::time_point answeredAt_;
   std::chrono::steady_clock::time_point acceptedAt_;
   // when the cluster had answered before the current read was accepted
   std::chrono::steady_clock::time_point answeredBeforeAccept_;
   bool outputSinceOpen_ = false;
   // the current read brought bytes; the followed read before it ended cleanly (not failing)
   bool broughtSinceOpen_ = false;
   bool followedEndedCleanly_ = false;
   // the current read is the last one, after a followed read that ended cleanly
   bool lastAfterCleanEnd_ = false;
   // the end of the bytes that the current read brought, stamps and all: its last line, whether
   // whole, and in how many pieces that line came (the log mutex held; set straight when read)
   mutable RawTail rawTail_;
   // the stamp of a line that a look at as many entries as it came in showed in part (it came in
   // fewer pieces than it has entries: a read's first piece holds all that the file had); its looks
   // ask for as many entries as it has bytes (the log mutex held)
   std::string wideLookFor_;
   // the read that ended brought output or stayed open for a while after it was accepted
   bool usefulRead_ = false;

   // The beginning of a character that the last piece of the log cut off (at most three bytes),
   // and whether the last text reported ended a line.
   std::string utf8Carry_;
   bool atLineStart_ = true;
   // the last thing reported is the mark of a rotation that may have taken text away
   bool gapLast_ = false;
   // The pieces that the reads brought (which tells a quiet read), whether the read gate holds
   // the current read back.
   std::atomic<std::uint64_t> pieces_{0};
   std::atomic<bool> gateHolds_{false};
};

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
