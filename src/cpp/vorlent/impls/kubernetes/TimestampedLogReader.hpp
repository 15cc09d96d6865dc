/*
 * TimestampedLogReader.hpp
 *
 * Reads a pod's log asked for with time stamps ("timestamps=true") over as many reads as it
 * takes, and hands on the container's text without the kubelet's stamps, each byte once.
 *
 * Rules. One row for each behaviour of a kubelet, a container runtime or the API server that the
 * reader answers (who, which versions), with the functions that answer it and the state that serves
 * it (the members named; each groups what one rule needs). The paragraphs after the table tell each
 * rule in full. A change to one rule is a change to its row's functions and state.
 *
 *  | behaviour (who, which versions)                  | answered by                | state          |
 *  |--------------------------------------------------|----------------------------|----------------|
 *  | each line begins with a stamp in Go's layout     | kubeletStamp(), process()  | entry_         |
 *  | "2006-01-02T15:04:05.000000000Z07:00", in the    | zoneMayFollow()            |                |
 *  | runtime's zone, which daylight saving time       |                            |                |
 *  | changes (every kubelet)                          |                            |                |
 *  |                                                  |                            |                |
 *  | a rotation at the change of a zone whose other   | zoneMayFollowAcrossReads(),| last_          |
 *  | offset is UTC's ("Z" and "+01:00": London,       | process()                  |                |
 *  | Lisbon, Dublin): a resumed read's first stamp in |                            |                |
 *  | the other offset is the kubelet's (every kubelet)|                            |                |
 *  |                                                  |                            |                |
 *  | every entry stamped, also inside a line: parts   | findStamp(), checkStamp(), | entry_,        |
 *  | of a line over 16 KiB (containerd), writes       | mayBecomeStamp(),          | everyEntry_,   |
 *  | without a line feed (CRI-O) (kubelets before     | hold(), release()          | stampHold_     |
 *  | 1.26; 1.26 and later stamp only entries that     |                            |                |
 *  | begin a line)                                    |                            |                |
 *  |                                                  |                            |                |
 *  | the node's clock ahead of the reader's; the      | now(), latest(),           | clocks_        |
 *  | reader's set back (NTP, a restored snapshot)     | notAhead(), beginEntry()   |                |
 *  |                                                  |                            |                |
 *  | stdout and stderr stamped on their own, so that  | raiseFloor(),              | resume_        |
 *  | stamps go back a little (every runtime)          | countHandedOn()            |                |
 *  |                                                  |                            |                |
 *  | sinceTime in whole seconds; entries before it    | sinceTime(), beginRead(),  | resume_,       |
 *  | left out; a line begun before it sent on without | beginEntry(),              | replay_        |
 *  | its stamp (every kubelet)                        | beginUnstamped(),          |                |
 *  |                                                  | skipLeftOf()               |                |
 *  |                                                  |                            |                |
 *  | a followed read ended cleanly at any byte when   | finish(), beginRead(),     | read_, cut_,   |
 *  | the API server's link to the kubelet breaks      | dropCarriedText(),         | pending_       |
 *  | (every API server)                               | handOnCarriedText()        |                |
 *  |                                                  |                            |                |
 *  | the kubelet's own error written into the answer  | kubeletMessage(),          | messageHold_   |
 *  | after its 200, without a stamp or a line feed    | kubeletMessageInLine(),    |                |
 *  | (1.20 to 1.30's kuberuntime/logs, cri-client     | finish(), release()        |                |
 *  | since)                                           |                            |                |
 *  |                                                  |                            |                |
 *  | rotation: a read begins in the file current when | beginEntry(),              | last_, match_, |
 *  | it is asked for; where the file of the last      | resolveMatch(),            | carry_, read_  |
 *  | entry handed on is gone, text may be missing     | handOnMatch(), markGap(),  |                |
 *  | (every kubelet)                                  | handOnCarried()            |                |
 *  |                                                  |                            |                |
 *  | a new file begun inside the last line handed on, | matchOverlap()             | last_, match_  |
 *  | its end sent on without a stamp and stamped      |                            |                |
 *  | again as a new read's first entry (1.26 and      |                            |                |
 *  | later): that line's end only where the entries   |                            |                |
 *  | show it, never on bytes or times alike (a        |                            |                |
 *  | progress line); else whole after the mark        |                            |                |
 *  |                                                  |                            |                |
 *  | lines of one pipe read stamped alike (CRI-O),    | anotherOfTheGroup(),       | group_,        |
 *  | stdout and stderr alike: told by their text      | groupOverlap(),            | replay_,       |
 *  | after a rotation, a line's end under their stamp | lineEndsBefore(),          | match_         |
 *  | by the entries after it                          | resolveMatch()             |                |
 *  |                                                  |                            |                |
 *  | the file served again from its beginning in the  | repeatAt(), heldRepeat(),  | answer_        |
 *  | same answer on a change of its attributes        | restartRead()              |                |
 *  | (fsnotify's Chmod) (kubelets before 1.26)        |                            |                |
 *  |                                                  |                            |                |
 *  | text held back to be told apart is handed on     | takeText(), release(),     | match_,        |
 *  | within HoldBytes and HoldTime, or when the log   | abandon()                  | messageHold_,  |
 *  | is read no more (its pod gone)                   |                            | stampHold_     |
 *  |                                                  |                            |                |
 *  | a held entry that comes again cut shorter than a | beginEntry(), beginRead(), | match_, carry_,|
 *  | read before brought it (reads cut at any byte,   | knownGoesFurther(),        | replay_        |
 *  | every API server): what came once is kept, also  | takeKnown(), abandon(),    |                |
 *  | when handed on within HoldTime (also where the   | release(), releaseMatch(), |                |
 *  | time runs out as more text comes), and the rest  | takeText()                 |                |
 *  | of the read skips it as far as it goes           |                            |                |
 *  |                                                  |                            |                |
 *  | a held entry that comes again as another entry   | takeText(),                | match_         |
 *  | of its stamp (lines of one pipe read stamped     | heldAgreesWithKnown(),     |                |
 *  | alike, the log rotated again between the reads): | handOnKnownBefore()        |                |
 *  | what the read before brought of it is handed on, |                            |                |
 *  | then a mark, then the other entry, new, whether  |                            |                |
 *  | or not the hold's time ran out first             |                            |                |
 *  |                                                  |                            |                |
 *  | text inside a line kept when a read ended (a     | endReplay(), beginRead()   | cut_           |
 *  | possible stamp, the kubelet's error) comes again |                            |                |
 *  | cut shorter (every API server): the longer text  |                            |                |
 *  | is kept, as for a held entry                     |                            |                |
 *  |                                                  |                            |                |
 *  | text carried from the read before (a held entry, | holding(), carrying(),     | carry_, cut_,  |
 *  | text inside a line) while the next read brings   | release(), planReplay()    | carriedSince_  |
 *  | nothing of it: held within HoldTime across reads |                            |                |
 *  | (a file that holds it serves it at once), then   |                            |                |
 *  | handed on as after a rotation; skipped, told by  |                            |                |
 *  | its text, should it come after all               |                            |                |
 *  |                                                  |                            |                |
 *  | more text under one stamp than the tail keeps (a | trimTail(), handedAt(),    | last_.head,    |
 *  | runtime clock of coarse ticks, a long line, a    | sameAsVerified(),          | last_.middle,  |
 *  | rotation inside it): its beginning is kept too,  | unlikeText(),              | replay_.chunk  |
 *  | and what lies between it and the tail by a hash  | showHeldChunk(),           |                |
 *  | of each chunk; a resumed read's text of that     | planReplay()               |                |
 *  | stamp is compared with them, chunk by chunk      |                            |                |
 *  | where only hashes are kept, and never skipped by |                            |                |
 *  | count alone: from the first place it differs (or |                            |                |
 *  | cannot be compared) it is marked and shown again |                            |                |
 *  |                                                  |                            |                |
 *  | the log rotated again while an entry was held,   | markGap(), handOnCarried(),| gaps_,         |
 *  | or more than once between reads: a mark at each  | gaps()                     | textSinceMark_ |
 *  | place where text may be missing, several in one  |                            |                |
 *  | call (every kubelet)                             |                            |                |
 *
 * What a read holds. The container runtime keeps the log as entries, each stamped when the runtime
 * took it: a line of the container's is one entry, or several when the runtime cuts it (a line over
 * 16 KiB, a write without a line feed). The kubelet begins an entry with its stamp and a space: a
 * kubelet before 1.26 every entry, so that stamps stand inside lines too, a later one only an entry
 * that begins a line. It writes each stamp in Go's layout "2006-01-02T15:04:05.000000000Z07:00":
 * always nine digits of fraction, trailing zeros kept, and the zone the runtime wrote, "Z" or an
 * offset such as "+01:00" (never "+00:00"). The runtime stamps stdout and stderr on their own, so
 * that the stamps of the log can go backwards a little (far less than StepBack). A read starts at
 * the beginning of the log file current when it is asked for (rotated files are not read again) and
 * leaves out each entry stamped before its sinceTime, which reaches the kubelet in whole seconds.
 *
 * Stamps and text. What begins a line is the kubelet's stamp. Inside a line, text is taken for the
 * stamp of a new entry only when all of these hold, and is the container's text otherwise:
 *  - it has the kubelet's form exactly, in the time zone of the stamp before it (or the other
 *    offset of a zone with daylight saving time, an hour apart: the runtime's stamps go on in it at
 *    the change, also across a rotation), and a space follows it;
 *  - it is not earlier than the stamp before it (a runtime whose clock ticks coarsely stamps
 *    writes close together alike; a container that prints the time of its write prints one
 *    earlier than the runtime stamps that write with, unless both fall in one tick);
 *  - it is not later than ClockSlack after the node's clock (a time to come is the container's). The
 *    reader tells the node's time by its own clock, or, where a stamp that began a line was later
 *    than its clock (a node whose clock is ahead), by its clock as far ahead as that.
 * So the container's text is taken for a stamp only when it names a moment between its own entry
 * being logged and the reading, such as, with a kubelet of 1.26 or later, the time of a later
 * write to a line written in several writes. A stamp inside a line that goes backwards (an entry
 * of one stream stamped just before the partial one of the other that it follows) is left in the
 * text. Text that may still turn out to be a stamp waits for the next piece,
 * within HoldTime (a partial entry such as "Step 2" of a job that then goes quiet). (A stamp that begins a
 * line may have another RFC 3339 form.)
 *
 * Ends of a read. A followed read ends cleanly also when the API server's link to the kubelet
 * breaks, at any byte (inside a stamp, inside an entry) while the container runs on: only the last
 * read of a container that has ended ends with the log. Any other end leaves what was not handed on
 * to the next read. The kubelet sends its 200 before it reads the log, and writes an error it meets
 * after that (the runtime lost the container, its log file is gone) into the answer as it is,
 * without a stamp or a line feed, straight after the last entry it sent, and ends the answer: text
 * where a stamp should begin a line that begins like one of its messages (those of every kubelet's
 * log code) and ends the answer is that error, not the container's text. So is such text inside a
 * line (the last entry sent need not end one: a write without a line feed, a part of a long line)
 * when it ends a read that is not the log's end; it waits to be told (within HoldTime, for the
 * kubelet writes its error at once), and what goes on after it makes it the container's.
 *
 * Resuming. The reader keeps the stamp of each entry it handed on lately with how many bytes of
 * it (4096 entries at most, but every entry of the last stamp handed on, however many share it:
 * CRI-O stamps the lines of one pipe read alike; the floor never parts the entries of a stamp;
 * beyond 4096 of them, those before the last one are counted together, bytes after bytes, and
 * told by their text after a rotation as one entry; a skip of such a count inside a line goes on
 * after each stamp of its own time, as the stamps of those entries went the first time),
 * and a floor below which every entry has been handed on: the latest stamp that began a line less
 * StepBack, or above the oldest stamp no longer kept. Stamps need
 * not go forward for this. The next read asks for the log since the floor's second. Its entries
 * come in the order of the log: an entry whose stamp was handed on is skipped as far as it was,
 * one stamped below the floor is dropped, and the first other one is new; from there on
 * everything is handed on. What follows an entry below the floor in its line was handed on too
 * and is dropped, as long as the floor is that of a stamp that began a line; its entries still
 * take what was handed on under their stamps (which a later entry may share), and what was not
 * known by its stamp then stays dropped. A floor above it (a line of more entries than are kept,
 * such as a progress line of minutes that a kubelet stamps entry by entry) may lie inside the
 * line that was cut, whose entries are then told by their stamps alone. A resumed read may begin
 * with the rest of a line whose beginning was logged before sinceTime, without a stamp: that is
 * dropped, and its first text is taken for a stamp only where the kubelet could have sent one (in
 * its form and time zone, not before sinceTime, not ahead of the clock). The time zone there may be
 * the other offset of the last stamp's zone, UTC's own "Z" included (a rotation may fall on the
 * change of London's, Lisbon's or Dublin's time): unlike inside a line, where a job's own times in
 * UTC are far likelier than the change, the stamp's time tells it. Text that was skipped as
 * far as its entry was handed on is not looked at again for stamps: it is taken as it was the
 * first time, when the clock was another.
 *
 * Text of one stamp beyond the tail. The text handed on under the last stamp is kept from its end
 * (the tail, 64 KiB at least) and, once the tail lets go of it, from its beginning (up to 128 KiB):
 * a resumed read's entries of that stamp are compared with it as they are skipped. Of the text in
 * between, however long, only a 64-bit hash of each chunk is kept (4 KiB chunks, merged two by two
 * into chunks twice as long whenever their count reaches its bound, so that the memory stays
 * bounded): the read's text there is held one chunk at a time and compared by its hash when the
 * chunk is whole. Where it differs, the read's text is marked and shown again from where it is
 * known to differ: the entry's beginning where all of it is kept, else the beginning of the chunk
 * that differs, or of the tail where the difference lies in it (what came before that was found
 * alike). So is text that cannot be compared: a chunk the read does not bring whole (its text of
 * the stamp ends, or goes on otherwise, inside it; the log ends there), or one that it enters
 * anywhere but at its beginning. A likeness of hashes alone (for text not made to collide, odds
 * near 2^-61 a chunk) is the only text taken as handed on without its bytes. The read's end inside
 * the kept tail, its text alike so far, brings nothing new, as for any entry kept whole.
 *
 * Rotation. When the first entry of a resumed read is new, the last entry handed on has been
 * rotated away, and with it whatever followed it in the old file: text may be missing there, and
 * the read says so, for nothing in the new file tells. The entries of the last stamp handed on
 * (CRI-O stamps the lines of one pipe read alike, and stdout and stderr may be stamped alike) are
 * told by their text, which the reader keeps, not by their stamp alone: the new file may begin
 * with a later one of them (those before it were handed on), with another entry of that stamp
 * (new, after the mark), or with the end of the line handed on before them or of one of them
 * (below). Another case is told apart: a kubelet of 1.26 or later stamps only the entries that
 * begin a line as it follows the log, but a new read's first entry always, so that the new file
 * can begin inside a line handed on, under a stamp of its own or under that of the lines after it
 * (a runtime clock of coarse ticks stamps the line itself alike too). But bytes alike do not tell
 * a line's end from new text: a progress line ("#" after "#", dots, a percentage) begins a new
 * file with text like the end of what was handed on, while what stood after that in the old file
 * may have been rotated away; nor do times: a reader that lags the log brings the old file's last
 * bytes after the new file's first entry was logged. So the new file's first text is taken for
 * text handed on only where the entries show it, never on a likeness of a few bytes; anything
 * else is handed on whole after the mark (a repeat under a mark may be, a loss without one may
 * not): when the new entry is all of the end of the line before the entries of its stamp or of
 * one of them but the last, and the entries handed on after that line follow it (under its stamp;
 * where several lines end alike, those entries tell which), it stands in the file that was read,
 * and was handed on; so was an entry not known by its stamp whose next entry was handed on.
 * A line handed on in parts whose end came later, without a stamp (the read followed the log into
 * the new file, or brought the old file's last bytes late), is handed on again after the mark where
 * the new file begins with that end. Text handed on last that came
 * before the new entry was logged holds none of it: the entry is then new at once, not held; nor
 * does a kubelet that stamps every entry (a stamp inside a line has come) send one. Until its text tells, the new entry's text
 * waits, within HoldBytes and HoldTime, also across reads, with the text after it inside its line
 * that could not be told yet: the next read's first entry tells whether it comes again, or whether
 * the log rotated once more and took it away (it is then handed on between two marks: text may be
 * missing before it, and what followed it may be missing after it). Where that entry comes again
 * cut shorter than a read before brought it, what came once is kept, not the shorter text in its
 * place; where it is handed on before the read goes past it (held for HoldTime), the rest of the
 * read skips what was handed on as a resumed read does, told by its text: where it goes on
 * otherwise (text that cannot be the same entry's), the entry is shown again after a mark. A mark
 * stands at each place where text may be missing, however many one read or one call tells, and
 * once at each place. Text inside the line that a read ended in, which could still have begun a stamp or be
 * the kubelet's error, is kept until the next read goes past what was handed on before (a read
 * cut again before that keeps it, and a last read that reaches the log's end there drops it: it
 * was no one's text); where the next read begins with a new entry or finds nothing,
 * its file was rotated away: text that could still begin a stamp is taken for the stamp of an
 * entry lost with it (most such text is: the kubelet's stamps stand in a log far more often than
 * times of the kubelet's form and of the moment that a container writes), and the rest is handed
 * on before the mark. A last read of the log that finds nothing at all after a cut (the log since
 * the floor's second holds the last entry handed on, unless its file was rotated away) says so as
 * well, and the first entry of a later read is then new without more ado.
 *
 * The file served again. A kubelet before 1.26 that follows the log takes any change of its file
 * that is no write (fsnotify's Chmod: a chmod, a chown, a new modification time or link count;
 * Rename and Create, such as a rotation whose reopen by the runtime failed and which it undid) for
 * a new file at the path: it opens the path again and serves that file from its beginning, its
 * sinceTime applied again, in the same answer, and goes on after it. Between two whole entries
 * (the last one perhaps a part of a line), the answer then begins anew with its own first bytes.
 * The reader keeps those (HeadBytes of them): where the answer's first stamp comes back, byte for
 * byte, below the latest stamp of the answer, and what follows it is the answer's beginning again
 * as far as that is kept and the answer went before it (text that could still be it waits), the
 * answer goes on as a resumed read would: the entries handed on are skipped as after a cut. An
 * answer that ends inside the file served again (cut, let go of, or with the kubelet's error after
 * its entries) hands none of it on; where less than its whole first stamp came, that may as well be
 * the container's text or another line's stamp, and is taken as any text that could still begin a
 * stamp. Anything else is new: a node clock set back makes stamps go
 * back too, but not to the same bytes. (The answer's first stamp coming back while every entry so
 * far shared it, such as lines of one pipe read, is not told from entries alike, and is handed on;
 * so is a file served again after the answer followed the log into a later file, whose beginning
 * the reader does not know.)
 */

#ifndef VORLENT_IMPLS_KUBERNETES_TIMESTAMPED_LOG_READER_HPP
#define VORLENT_IMPLS_KUBERNETES_TIMESTAMPED_LOG_READER_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

class TimestampedLogReader
{
public:
   // Nanoseconds since the epoch by the wall clock.
   typedef std::function<std::int64_t()> Clock;

   // How far the stamps of the log can go backwards.
   static constexpr std::int64_t StepBack = 1000000000;
   // How far a stamp may lie ahead of the node's time as the reader tells it.
   static constexpr std::int64_t ClockSlack = 30 * StepBack;
   // How much text, and for how long, is held back to be told apart after a rotation.
   static constexpr std::size_t HoldBytes = 65536;
   static constexpr std::int64_t HoldTime = 3 * StepBack;
   // How much of an answer's beginning is kept to tell it when the kubelet serves it again.
   static constexpr std::size_t HeadBytes = 4096;

   TimestampedLogReader();

   // For tests: the clock that times to come are told by (an empty function: the system's), and
   // the monotonic clock that the time of day goes on by where that one is set back (nanoseconds;
   // an empty function: the system's).
   void setClock(const Clock& clock, const Clock& steady = Clock());

   // Begins a read of the log: the first one, or one resuming after what was handed on.
   void beginRead();

   // The sinceTime of the next read ("YYYY-MM-DDTHH:MM:SSZ", the floor's second), or empty when
   // nothing stamped was handed on yet.
   std::string sinceTime() const;

   // Takes the next piece of the current read and appends the text to hand on to *out. True when
   // text may be missing (see above): at each place of *out that gaps() names, which may follow
   // text that this call appends (text that came before the loss). One call may tell more than
   // one loss (a held entry handed on after a rotation took away what followed it, and another
   // rotation after it), each where it is, and tells each loss once.
   bool consume(const std::string& piece, std::string* out);

   // Where in *out the last call that returned true tells that text may be missing, in order: the
   // size *out had there (a place of the caller's text), one for each place.
   const std::vector<std::size_t>& gaps() const { return gaps_; }
   // The first of them.
   std::size_t gapAt() const { return gaps_.empty() ? 0 : gaps_.front(); }

   // The current read has ended cleanly. Only where `logEnd` (the container has ended and this was
   // its last read) is that the log's end: what could still have been a stamp is then text, and
   // what waited to be told apart is decided. Otherwise the read was let go of wherever it stood
   // (an API server whose link to the kubelet broke ends its answer cleanly at any byte, inside a
   // stamp or an entry): what was not handed on comes again with the next read. Where the
   // kubelet's own error (see above) ended the answer, it is not handed on: *kubeletError gets it
   // (when given), and the read failed where it stood, as if cut. Returns as consume does.
   bool finish(std::string* out, bool logEnd = true, std::string* kubeletError = nullptr);

   // The log will not be read again (its pod is gone): hands on the text held back to be told
   // apart after a rotation, and text inside a line that could still have begun a stamp, also by a
   // read cut since. Returns as consume does.
   bool abandon(std::string* out);

   // Whether text is held back to be told apart after a rotation, from the kubelet's error inside
   // a line, or from a stamp inside a line (see above).
   bool holding() const { return match_.active || messageHold_.held || stampHold_.held || carrying(); }

   // Hands on the text held back once it has been held for HoldTime, for a caller that had no
   // more of the log meanwhile (the kubelet writes its error, and a stamp with its entry, at once,
   // not a part of it now and the rest later). Returns as consume does.
   bool release(std::string* out);

   // The caller ends the current read itself, which stayed open but brought nothing for a while
   // (it was left on a renamed file): text inside a line that could still have begun a stamp is
   // the container's, as once its hold's time has run out (the kubelet writes a stamp with its
   // entry, at once: only a read cut where it stood ends inside one). Returns as consume does.
   bool leave(std::string* out);

   // For tests: how many counts of what was handed on are kept (however many entries share a
   // stamp, about kMaxHandedStamps at most).
   std::size_t handedCounts() const { return resume_.handed.size(); }

   // The latest stamp of the log that the reads have brought so far (handed on, skipped or held),
   // for telling whether the log has entries that the current read has not brought; false when
   // none came yet.
   bool latestStamp(std::int64_t* nanoseconds) const;

   // Forgets everything: the next read is the first one of another log.
   void reset();

   // Reads an RFC 3339 time ("2026-12-15T01:17:12.123456789Z", "...+01:00") as nanoseconds
   // since the epoch; false for anything else.
   static bool parseTime(const std::string& text, std::int64_t* nanoseconds);
   static bool parseTime(const char* text, std::size_t size, std::int64_t* nanoseconds);
   // The sinceTime that asks for the entries from the second of a time on
   // ("YYYY-MM-DDTHH:MM:SSZ"): the kubelet gets whole seconds.
   static std::string sinceTimeOf(std::int64_t nanoseconds);

   // The date and time of day to the minute of the last stamp read ("2006-01-02T15:04"), as
   // seconds since the epoch.
   struct StampMinute
   {
      bool valid = false;
      char text[16];
      std::int64_t seconds = 0;
   };

private:
   enum class Action
   {
      Pass,  // new text: handed on
      Drop,  // handed on before
      Skip,  // handed on before, as far as the entry's count goes
      Match  // the first entry after a rotation: may begin with text handed on
   };

   enum class Check
   {
      Stamp,
      Text,
      Wait,
      // the kubelet serves the log file again from its beginning (see restartRead())
      Repeat
   };

   struct Candidate
   {
      Check check = Check::Text;
      std::size_t begin = 0;
      std::size_t size = 0;
      std::int64_t time = 0;
   };

   void process(const char* data, std::size_t size, bool final, std::string* out);
   // The first stamp inside the line's text data[from, to), or where one may begin when `more`
   // bytes can follow `to`.
   Candidate findStamp(const char* data, std::size_t from, std::size_t to, bool more);
   Check checkStamp(const char* text, std::size_t available, bool more, std::size_t* size, std::int64_t* time);
   bool mayBecomeStamp(const char* text, std::size_t size) const;
   // Whether the stamp at `text`, inside the data that process() reads, begins the answer again:
   // Repeat when it does as far as the answer's beginning is kept, Wait while more is needed.
   Check repeatAt(const char* text, std::int64_t time) const;
   // How much of pending_ is the beginning of the file served again, as far as it came (followed by
   // what may be the kubelet's error), or 0.
   std::size_t heldRepeat() const;
   // The answer goes on at `text` with the log file served again from its beginning: as a resumed
   // read.
   void restartRead(const char* text);
   // pending_ holds, from data[at] of what process() reads, text inside a line that waits to be
   // told: that could still begin a stamp, or be the kubelet's error (see release()).
   struct Hold;
   void hold(Hold* hold, std::size_t at);
   // The reader's time of day, which never goes back: a wall clock set back (an NTP correction, a
   // virtual machine restored from a snapshot) does not make the node's time seem ahead of it.
   std::int64_t now() const;
   // The latest time a stamp can name: ClockSlack after the node's time as the reader tells it.
   std::int64_t latest() const;
   // Whether a time is no later than latest().
   bool notAhead(std::int64_t time) const;

   // `handedLine`: the entry stands inside a line whose whole text was handed on. No zone: that of
   // the entry before it.
   void beginEntry(std::int64_t time,
                   const char* zone,
                   std::size_t zoneSize,
                   bool certain,
                   bool handedLine,
                   std::string* out);
   void beginUnstamped(std::string* out);
   // What a resumed read skips of what was handed on, by stamp (see beginRead()).
   void planReplay();
   // Text carried from the read before that this read has not told yet (see release()).
   bool carrying() const { return (carry_.held || !cut_.text.empty()) && !replay_.sawOld; }
   void endReplay();
   void takeText(const char* data, std::size_t size, std::string* out);
   void pass(const char* data, std::size_t size, std::string* out);
   // Decides how much of the read's first entry, which is new, was handed on before a rotation;
   // false while more of its text is needed and `force` is not set. `groupGoesOn`: no entry of
   // another stamp, no line without one, no end of the log came after it yet.
   bool resolveMatch(bool force, std::string* out, bool groupGoesOn = true);
   // How much of the held text was handed on as the end of the last line (npos while more of it
   // is needed and `force` is not set), and handing on the rest.
   std::size_t matchOverlap(bool force);
   void handOnMatch(std::size_t overlap, std::string* out);
   // Whether the text of the held entry that an earlier read brought goes further than `text` and
   // `rest`, this read's, which it begins with.
   bool knownGoesFurther(const std::string& text, const std::string& rest) const;
   // The held entry is handed on now: where the text that an earlier read brought of it goes
   // further than `rest` and the held text, this read's, that text is held in its place, and
   // *knownRest gets the text after it inside its line. True when it does.
   bool takeKnown(const std::string& rest, std::string* knownRest);
   // Hands on the held entry once its hold's time ran out (see release()).
   void releaseMatch(std::string* out);
   // Hands on the text held as a possible stamp inside a line: the container's.
   void releaseStampHold(std::string* out);
   // Whether the held text, from `from` on, is that of the held entry that an earlier read brought.
   bool heldAgreesWithKnown(std::size_t from) const;
   // The held entry is not the one of its stamp that an earlier read brought: that one is handed
   // on, then a mark, then the held text as a new entry.
   void handOnKnownBefore(std::string* out);
   // Hands on the text held when the read before ended (see beginEntry()); `rotatedAgain`: it did
   // not come again, so that what followed it may be missing.
   void handOnCarried(bool rotatedAgain, std::string* out);
   // Hands on the text carried from a read that ended inside a line (see beginEntry()), or drops
   // it where the next read shows that its file was rotated away.
   void handOnCarriedText(std::string* out);
   void dropCarriedText(std::string* out);
   // How much of the held text, which shares the stamp of the entries handed on last, is the end
   // of the line handed on before them or of one of them: all of it or nothing; *next (when given)
   // gets which of them comes after it.
   std::size_t groupOverlap(std::size_t* next = nullptr) const;
   // Whether the text handed on before the entry k of those (0: before them) ends with `end`, from
   // a point inside its line.
   bool lineEndsBefore(std::size_t k, const std::string& end) const;
   // The index in last_.tail of a place counted as last_.tailEnd counts (npos where the tail no
   // longer holds it).
   std::size_t tailIndex(std::uint64_t at) const;
   // The tail lets go of its oldest text (see LastHanded::head).
   void trimTail();
   // Where the text handed on under the last stamp begins (a place counted as last_.tailEnd counts).
   std::uint64_t stampTextBegin() const;
   // The text handed on under the last stamp from the place `at`, as far as it is kept in one
   // piece (*size, when given), or null where it is not kept.
   const char* handedAt(std::uint64_t at, std::size_t* size) const;
   // How many bytes of `text` are those handed on from `at`, as far as they are kept.
   std::size_t sameAsHanded(std::uint64_t at, const char* text, std::size_t size) const;
   // How many bytes of `text` are those handed on from replay_.verified, told by the bytes where
   // they are kept and by the hash of each chunk where they are not (see Replay::chunk). Where a
   // chunk is found unlike, or cannot be compared, replay_.unlike is set: the bytes counted are
   // those taken into the chunk.
   std::size_t sameAsVerified(const char* text, std::size_t size);
   // What a resumed read shows again after a mark where its text of the current entry differs at
   // `at` from what was handed on: the entry's text from its beginning where all of it is kept,
   // else from where it is known (see Replay::chunk); *fromEntry: from the entry's beginning.
   std::string unlikeText(std::uint64_t at, bool* fromEntry);
   // The read's text held in a chunk that cannot be compared (see Replay::chunk) is marked and
   // shown again.
   void showHeldChunk(std::string* out);
   // The stamp's text from its beginning and hashes of what lies between it and the tail are
   // forgotten (the tail holds the text of another stamp).
   void forgetStampBeginning();
   // The text handed on from `from` to `to`, as far as it is kept from `from` on.
   std::string handedText(std::uint64_t from, std::uint64_t to) const;
   // The entries handed on under the current entry's stamp were rotated away (it begins a new
   // file, and is none of them).
   void forgetRotatedAway();
   // Whether the read's first entry, whose text so far is not that of the entry handed on it was
   // taken for, is a later entry of its stamp (then skipped as that one).
   bool anotherOfTheGroup(char next);
   // Text may be missing after what *out holds (once for each place: not again before more text
   // is handed on).
   void markGap(std::string* out);
   void raiseFloor(std::int64_t floor);
   // `newEntry`: the bytes begin an entry (`beganLine`: at a line's beginning, by the kubelet's
   // stamp); else they go on with the last one counted.
   void countHandedOn(std::int64_t stamp, std::uint64_t bytes, bool newEntry, bool beganLine);
   // The count of what is left to skip of a stamp handed on (of the first entry of that stamp
   // with anything left, or else of its last one), or the end of replay_.skipLeft.
   std::vector<std::pair<std::int64_t, std::uint64_t>>::iterator skipLeftOf(std::int64_t stamp);

   // How the current read began and how it went (see beginRead() and finish()).
   struct Read
   {
      // it resumes after what was handed on
      bool resumed = false;
      // the read before ended without its end (cut), or there was none
      bool afterCut = true;
      // it ended cleanly between entries, so that the next read is none after a cut
      bool finished = false;
      // anything came
      bool received = false;
   };

   // The reader's time of day (see now()), and how far the node's clock is ahead of it.
   struct Clocks
   {
      Clock wall;
      Clock steady;
      // The furthest a stamp that began a line was ahead of the wall clock when it came (zero when
      // none was): the node's clock is at least that far ahead.
      std::int64_t ahead = 0;
      // The last time of day now() gave, and the monotonic clock's time then (nanoseconds).
      mutable bool haveNow = false;
      mutable std::int64_t lastNow = 0;
      mutable std::int64_t lastSteady = 0;
   };

   // What was handed on, over all reads, by stamp (the next read's sinceTime and what it skips):
   // the stamps at or above the floor with their bytes, in the order handed on, and the floor below
   // which every entry has been handed on.
   struct Resume
   {
      std::deque<std::pair<std::int64_t, std::uint64_t>> handed;
      // the last entry counted in handed, and the one before it, began a line (see countHandedOn())
      bool backBeganLine = false;
      bool beforeBackBeganLine = false;
      // entries of this stamp inside a line are counted together (see countHandedOn())
      bool inLineCounted = false;
      std::int64_t inLineStamp = 0;
      bool haveFloor = false;
      std::int64_t floor = 0;
      // the floor that the stamps which began lines give
      bool haveLineFloor = false;
      std::int64_t lineFloor = 0;
   };

   // The last entry handed on, and the text handed on under its stamp (the last 64 KiB of it at
   // least), which tell a new file after a rotation.
   struct LastHanded
   {
      bool have = false;
      std::int64_t stamp = 0;
      std::string zone;
      std::string tail;
      // the text handed on under the stamp before
      std::string tailBefore;
      // The beginning of the text handed on under the stamp, once the tail let go of it (its
      // place headAt, counted as tailEnd counts): an entry longer than the tail is still told by
      // its text from its beginning. Between the two, nothing tells.
      std::string head;
      std::uint64_t headAt = 0;
      // The text between the head and the tail, by a hash of each chunk of chunkBytes from the
      // head's end on (see chunkHash()), the last one perhaps shorter: its hash and how many
      // leaves of it there are (see kLeafBytes); power: the hash's base raised to the count of
      // leaves in a chunk.
      struct Middle
      {
         std::vector<std::uint64_t> hashes;
         std::uint64_t chunkBytes = 0;
         std::uint64_t power = 0;
         std::uint64_t partial = 0;
         std::uint64_t partialLeaves = 0;
      };
      Middle middle;
      // how many bytes the tail was ever given, and how many of them the last entry has
      std::uint64_t tailEnd = 0;
      std::uint64_t entryBytes = 0;
      // its file is known to be gone, and the loss told
      bool gone = false;
      // the reader's time of day at the piece that brought the last text handed on
      std::int64_t time = 0;
   };

   // The current answer, to tell the kubelet serving its file again (see repeatAt()): how many
   // bytes it brought, and where in it the data that process() reads begins and ends; its beginning
   // (head; headTime: its first stamp, where it began with a whole kubelet stamp), while still
   // kept; the latest stamp since it began (again).
   struct Answer
   {
      std::uint64_t bytes = 0;
      std::uint64_t dataAt = 0;
      const char* data = nullptr;
      const char* dataEnd = nullptr;
      bool dataFinal = false;
      std::string head;
      bool headOpen = true;
      std::int64_t headTime = std::numeric_limits<std::int64_t>::min();
      std::int64_t latest = 0;
   };

   // A resumed read going over what was handed on (see beginEntry()).
   struct Replay
   {
      bool active = false;
      // an entry handed on before came (the read began in the file of the last one)
      bool sawOld = false;
      // the read's sinceTime
      std::int64_t since = 0;
      // what is left to skip of each entry handed on, by stamp, in the order of the log
      std::vector<std::pair<std::int64_t, std::uint64_t>> skipLeft;
      // the entry of skipLeft that the current entry is skipped by
      std::size_t skipping = 0;
      // the skipped text is compared with the tail, from where the entry's text began there
      // (entryAt) as far as verified
      bool verifying = false;
      std::uint64_t entryAt = 0;
      std::uint64_t verified = 0;
      // the current entry is the first of the read that was handed on before, as its stamp tells
      bool entryFirst = false;
      // The read's text of a chunk of LastHanded::middle, from its place chunkAt (counted as
      // tailEnd counts) on, held until the chunk is whole and compared by its hash; `unlike`: the
      // chunk was found unlike, or could not be compared, and `shown` gets what is shown again.
      std::string chunk;
      std::uint64_t chunkAt = 0;
      bool unlike = false;
      std::string shown;
   };

   // The entries handed on last, those of the last stamp handed on, when the tail holds their text
   // (CRI-O stamps the lines of one pipe read alike): in skipLeft from `first` on, their text in
   // the tail from at[i] on (places counted as tailEnd counts them; the last element is the end).
   struct Group
   {
      bool kept = false;
      std::size_t first = 0;
      std::vector<std::uint64_t> at;
   };

   // The first entry after a rotation, held until its text tells how much of it was handed on
   // (see resolveMatch()).
   struct Match
   {
      bool active = false;
      // stamped close enough to the last entry handed on to be the rest of its line
      bool mayBeOld = false;
      // the held entry shares the stamp of the entries handed on last and is none of them: it can
      // be only the end of the line handed on before them (see groupOverlap())
      bool group = false;
      std::string text;
      // the held entry, taken for the end of a line handed on under its stamp, while the entry
      // after it tells which line
      std::string lineEnd;
      // when the text began to be held (the reader's time of day)
      std::int64_t since = 0;
      // The text, and the text after it inside its line, that an earlier read brought of the held
      // entry, which came again: kept where this read is cut before it brings as much.
      std::string known;
      std::string knownRest;
   };

   // Text held after a rotation when the read before ended, until this one brings its first entry
   // (see handOnCarried()), with the text after it inside its line that could not be told yet.
   struct Carried
   {
      bool held = false;
      std::int64_t entry = 0;
      bool group = false;
      std::string zone;
      std::string text;
      std::string rest;
   };

   // Text inside a line that could still have begun a stamp, or be the kubelet's error, when the
   // read before ended, and the stamp of its entry (see dropCarriedText()); the entry that began
   // after the last one handed on, when none of its text was handed on.
   struct CutText
   {
      std::string text;
      std::int64_t entry = 0;
      // The text that came again with this read, from the place againAt of its entry `againEntry`
      // (counted as LastHanded::tailEnd counts), while the read has not gone past it.
      std::string again;
      std::int64_t againEntry = 0;
      std::uint64_t againAt = 0;
      bool haveNextEntry = false;
      std::int64_t nextEntry = 0;
   };

   // pending_ holds text inside a line that waits to be told, since `since` (the reader's time of
   // day), from `at` of the answer (as Answer::bytes counts); `before`: it did so before the
   // current piece.
   struct Hold
   {
      bool held = false;
      bool before = false;
      std::int64_t since = 0;
      std::uint64_t at = 0;
   };

   // The current entry.
   struct Entry
   {
      bool have = false;
      std::int64_t stamp = 0;
      std::string zone;
      // its stamp began a line as the kubelet's (not text taken for one)
      bool certain = false;
      // some of its text was handed on
      bool passed = false;
   };

   Clocks clocks_;
   StampMinute stampMinute_;
   Resume resume_;
   LastHanded last_;
   // a stamp inside a line came: the kubelet stamps every entry
   bool everyEntry_ = false;
   // the reader's time of day at the last piece
   std::int64_t lastPiece_ = 0;
   // Where the current call tells that text may be missing (see gaps()), and whether text was
   // handed on since the last such place.
   std::vector<std::size_t> gaps_;
   bool textSinceMark_ = true;

   // The current read.
   Read read_;
   Answer answer_;
   Replay replay_;
   Group group_;
   // Where process() stands: the text that waits for the next piece, whether a line begins there
   // and whether the read's first line does, and what becomes of the current entry's text.
   std::string pending_;
   bool atLineStart_ = true;
   bool readStart_ = true;
   Action action_ = Action::Pass;
   Match match_;
   Carried carry_;
   CutText cut_;
   // since when the text carried to this read has been held (the reader's time of day)
   std::int64_t carriedSince_ = 0;
   // pending_ holds text inside a line that may be the kubelet's error (see finish()), or that
   // could still begin a stamp (see release())
   Hold messageHold_;
   Hold stampHold_;
   Entry entry_;
};

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
