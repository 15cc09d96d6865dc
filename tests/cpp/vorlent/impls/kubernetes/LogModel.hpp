/*
 * LogModel.hpp
 *
 * A seeded model of how a container's text reaches the plugin as a log read with time stamps, for
 * a generative test of TimestampedLogReader:
 *  - the container writes lines, writes without a line feed, carriage returns, UTF-8, long lines,
 *    and text that looks like a stamp or like one of the kubelet's errors;
 *  - the runtime makes entries of them: containerd a whole line each, or parts of 16 KiB; CRI-O
 *    one stamp for each pipe read (at most 8 KiB), a line each and the rest as a partial entry;
 *    its clock ticks from 1 ns to 100 ms, in the zone Z, +01:00, -05:00 or +05:30, and the node's
 *    clock may be ahead of the reader's or behind it;
 *  - the kubelet serves each read as its ReadLogs does: from the beginning of the file current when
 *    the read is asked for, leaving out entries stamped before sinceTime, following into the files
 *    that rotation makes, or staying on its file once that is renamed (the runtime's reopen came
 *    after the read looked at the path: ReadLogs of 1.20 to 1.27 and later), where the output
 *    stream ends it once it has brought all of its file and resumes in the file after it; a kubelet
 *    before 1.26 stamps every entry, a later one only the entries that begin a line (as far as its
 *    read tells);
 *  - disturbances: reads cut, or ended cleanly, at any byte, the kubelet's error after any entry,
 *    rotations of the log while it is followed and while no read is open, and a kubelet before
 *    1.26 serving its file again from its beginning in the same answer after an entry (a change of
 *    the file's attributes; drawn apart from the rest, so that a seed's other draws stay as they
 *    were).
 *
 * The reader's output, with its marks of possible loss, is compared with the container's text:
 * where every byte of the text reached the reader in some read, and no read began in a file that
 * came after the one the last text handed on stood in, the output is the text exactly and unmarked.
 * Otherwise the log rotated text away before it could be read (or told apart): the output may miss
 * only text that no read brought, and only where it is marked, and it is marked only after such a
 * rotation.
 */

#ifndef TESTS_VORLENT_IMPLS_KUBERNETES_LOG_MODEL_HPP
#define TESTS_VORLENT_IMPLS_KUBERNETES_LOG_MODEL_HPP

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

class LogModel
{
public:
   enum class Runtime
   {
      Containerd,
      CriO
   };
   enum class Kubelet
   {
      Before126,  // 1.20's ReadLogs: every entry stamped
      Since126    // only the entries that begin a line
   };

   struct Entry
   {
      std::int64_t written;     // when the runtime took it, by the node's clock (ns)
      std::int64_t stamp;       // its stamp: that time to the runtime clock's tick
      std::string text;         // the log text (a full entry ends with its line feed)
      std::size_t textBegin;    // where it stands in the container's text
      int file;                 // the log file it was written to
   };

   // How one read ended.
   enum class Ending
   {
      Cut,         // the connection broke
      Clean,       // the server ended the answer cleanly at any byte
      KubeletError,  // the kubelet wrote its error after an entry and ended the answer
      LogEnd       // the last read of the ended container, whole
   };

   // `trace`: a failure tells every piece and what the reader made of it. `everyRotation`: the
   // log rotates also between entries that share a stamp and inside a line, which the reader does
   // not always tell apart yet (repeated text across the rotation, a line feed alone).
   // `rotationsWhileCut`: the log also rotates while no read is open, so that text may be rotated
   // away before it is read. `lags`: the reader lags the log as a real one does in the bursts that
   // make a log rotate: its clock is behind the writes by up to a few seconds (drawn per seed), the
   // log rotates between reads, inside lines and between entries of one stamp too, and reads stay
   // on the renamed file. Where a read begins in a later file whose first entry goes on with a line
   // or a stamp of the file before (bytes and stamps cannot tell whether that entry was handed on),
   // the output may mark it and show it again after the mark: a repeat under a mark, never a loss
   // without one.
   explicit LogModel(std::uint64_t seed,
                     bool trace = false,
                     bool everyRotation = false,
                     bool rotationsWhileCut = false,
                     bool lags = false);

   // Runs the reader over the model's reads; empty when its output is right, else what is wrong.
   std::string run();

   // The model's settings, for a failure's message.
   std::string describe() const;

   // For a check against the kubelet's own code: the log file's lines in the runtime's CRI form
   // ("2026-12-15T01:17:12.100000000Z stdout F text"), one file per element; and what a kubelet
   // serves of file `file` since `sinceNs` (0: all) as far as the model renders it.
   std::vector<std::string> criFiles() const;
   std::string render(int file, std::int64_t sinceNs, bool since126) const;

   const std::vector<Entry>& entries() const { return entries_; }
   const std::string& text() const { return text_; }

private:
   void makeWrites();
   void makeEntries();
   std::string stampText(std::int64_t ns) const;
   // The answer of a read that begins in `file`: its bytes, and for each byte the entry it belongs
   // to (-1 for a stamp's) and the entry's text byte.
   struct Answer
   {
      std::string bytes;
      std::vector<int> entryOf;
      std::vector<std::uint32_t> offsetOf;
      // the answer's length after each entry (index: entry), for the kubelet's error
      std::vector<std::pair<int, std::size_t>> entryEnds;
   };
   // `stays`: the read stays on `file` (the kubelet's rename came before the runtime's reopen).
   Answer answer(int file, std::int64_t sinceNs, std::size_t entryCount, bool stays) const;
   // The answer, where the kubelet served its file again after one of its entries.
   Answer servedAgain(const Answer& served);
   std::size_t uniform(std::size_t below);
   bool chance(double p);

   std::mt19937_64 random_;
   std::mt19937_64 againRandom_;
   std::mt19937_64 stayRandom_;
   std::uint64_t seed_;
   bool trace_;
   bool everyRotation_;
   bool rotationsWhileCut_;
   bool lags_;
   // how far the reader's clock is behind the writes it reads (ns)
   std::int64_t lag_;
   Runtime runtime_;
   Kubelet kubelet_;
   std::int64_t tick_;
   int zoneMinutes_;
   std::int64_t nodeAhead_;
   std::int64_t start_;
   // the container's writes: their time and text
   std::vector<std::pair<std::int64_t, std::string>> writes_;
   std::string text_;
   std::vector<Entry> entries_;
   int files_ = 1;
};

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
