/*
 * TimestampedLogReader.hpp
 *
 * Reads a pod's log asked for with time stamps ("timestamps=true"), over as many reads as it
 * takes: the kubelet begins every line with the time stamp of its first entry (RFC 3339 with up
 * to nine digits of fraction) and a space. The reader hands on the text without the stamps and
 * remembers how far what it handed on reaches: the stamp of the last line handed on and how many
 * bytes of text with exactly that stamp were handed on. A read that resumes a cut one asks for
 * the log since that stamp's whole second (sinceTime has a resolution of seconds on the way to
 * the kubelet), drops the lines before the stamp and the bytes with the stamp already handed on,
 * and goes on from there: nothing is lost or repeated however many lines share a second or a
 * stamp, and a line cut in its middle goes on where it was cut.
 *
 * The kubelet reads only the current file of a rotated log. When a resumed read no longer holds
 * all that was handed on with the last stamp, that text has been rotated away, and what followed
 * it in the old file with it: the read reports a gap before its first new text.
 *
 * A line that does not begin with a stamp (a log read without time stamps, or the rest of a line
 * whose beginning was logged before sinceTime) is handed on whole in a first read and dropped
 * while a resumed read has not yet reached new text.
 */

#ifndef VORLENT_IMPLS_KUBERNETES_TIMESTAMPED_LOG_READER_HPP
#define VORLENT_IMPLS_KUBERNETES_TIMESTAMPED_LOG_READER_HPP

#include <cstddef>
#include <cstdint>
#include <string>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

class TimestampedLogReader
{
public:
   // Begins a read of the log: the first one, or one resuming after what was handed on.
   void beginRead();

   // The sinceTime of the next read ("YYYY-MM-DDTHH:MM:SSZ", the last stamp handed on rounded
   // down to its second), or empty when no stamped text was handed on yet.
   std::string sinceTime() const;

   // Takes the next piece of the current read and appends the text to hand on to *out. True
   // when text is missing before what this call appends (see above); nothing of the read has
   // been handed on before such a gap.
   bool consume(const std::string& piece, std::string* out);

   // The log has ended: the beginning of a last line that could still have been a stamp is text.
   void finish(std::string* out);

   // Forgets everything: the next read is the first one of another log.
   void reset();

   // Reads an RFC 3339 time ("2026-12-15T01:17:12.123456789Z", "...+01:00") as nanoseconds
   // since the epoch; false for anything else.
   static bool parseTime(const std::string& text, std::int64_t* nanoseconds);
   static bool parseTime(const char* text, std::size_t size, std::int64_t* nanoseconds);

private:
   enum class LineAction
   {
      Pass,
      Drop,
      Skip
   };

   // Reads the held-back beginning of a stamp followed by these bytes.
   bool stampOf(const char* data, std::size_t size, std::int64_t* stamp) const;
   void beginLine(bool stamped, std::int64_t stamp);
   void takeText(const char* data, std::size_t size, std::string* out);
   void pass(const char* data, std::size_t size, std::string* out);

   // What was handed on, over all reads.
   bool haveStamp_ = false;
   std::int64_t lastStamp_ = 0;
   std::uint64_t passedAtLastStamp_ = 0;

   // The current read.
   bool replaying_ = false;
   bool gap_ = false;
   std::uint64_t toSkip_ = 0;
   bool atLineStart_ = true;
   std::string prefix_;
   LineAction lineAction_ = LineAction::Pass;
   bool lineStamped_ = false;
   std::int64_t lineStamp_ = 0;
};

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel

#endif
