/*
 * LogModel.cpp
 */

#include "LogModel.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>

#include <vorlent/impls/kubernetes/TimestampedLogReader.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {

namespace {

const std::int64_t kSecond = 1000000000;
// containerd's buffer for one line; CRI-O's one read of the pipe
const std::size_t kContainerdLine = 16384;
const std::size_t kCrioRead = 8192;

// The kubelet's errors as its log code words them, with their details.
const char* const kKubeletErrors[] = {
   "unable to retrieve container logs for containerd://6a2f0c3e9b1d4e5f",
   "rpc error: code = NotFound desc = an error occurred when try to find container \"6a2f0c3e\": not found",
   "failed to create fsnotify watcher: too many open files",
   "failed to watch file \"/var/log/pods/quarvel_job-x_0f1e/main/0.log\": no space left on device",
   "failed to watch directory \"/var/log/pods/quarvel_job-x_0f1e/main\": no space left on device",
   "failed to open log file \"/var/log/pods/quarvel_job-x_0f1e/main/0.log\": no such file or directory",
   "failed to read log file \"/var/log/pods/quarvel_job-x_0f1e/main/0.log\": read /var/log/pods/quarvel_job-x_0f1e/main/0.log: input/output error",
   "failed to reset seek in log file \"/var/log/pods/quarvel_job-x_0f1e/main/0.log\": seek /var/log/pods/quarvel_job-x_0f1e/main/0.log: file already closed",
   "failed to tail 10 lines of log file \"/var/log/pods/quarvel_job-x_0f1e/main/0.log\": EOF",
   "failed to try resolving symlinks in path \"/var/log/pods/quarvel_job-x_0f1e/main/0.log\": lstat /var/log/pods: no such file or directory",
   "fsnotify queue overflow",
   "fsnotify: queue or buffer overflow",
   "container status is nil",
   "context cancelled",
};

// How the kubelet's errors begin, as its log code and its runtime word them (those that end with a
// space or a quote carry details; the others are whole): text of the container's that reads like
// one, or like the beginning of one, at the end of a read that is not the log's end cannot be told
// from it.
const char* const kKubeletMessages[] = {
   "unable to retrieve container logs for ", "rpc error: code = ", "container status is nil",
   "failed to try resolving symlinks in path \"", "failed to open log file \"", "failed to tail ", "failed to seek ",
   "failed to read log file \"", "failed to reset seek in log file \"", "failed to create fsnotify watcher: ",
   "failed to watch file \"", "failed to watch directory \"", "failed to get parse function: ",
   "unexpected stream type \"", "context cancelled", "fsnotify queue overflow", "fsnotify: queue or buffer overflow",
};

// Whether text, to its end, reads like one of the kubelet's errors, or like the beginning of one.
bool readsLikeKubeletError(const std::string& text, std::size_t at)
{
   if (at >= text.size() || text.find('\n', at) != std::string::npos)
      return false;
   // (without a copy of each message: this runs for every byte of the line that a read ends in)
   const std::size_t size = text.size() - at;
   for (const char* message : kKubeletMessages)
   {
      const std::size_t length = std::strlen(message);
      const bool whole = message[length - 1] != ' ' && message[length - 1] != '"';
      if (size < length ? text.compare(at, size, message, size) == 0
                        : text.compare(at, length, message, length) == 0 && (!whole || size == length))
         return true;
   }
   return false;
}

// Whether text, all of it, may begin one of the kubelet's stamps ("2006-01-02T15:04:05.000000000Z07:00").
bool mayBeginStamp(const char* text, std::size_t size)
{
   static const char kZ[] = "dddd-dd-ddTdd:dd:dd.dddddddddZ";
   static const char kOffset[] = "dddd-dd-ddTdd:dd:dd.ddddddddd+dd:dd";
   for (const char* form : {kZ, kOffset})
   {
      bool fits = size <= std::strlen(form);
      for (std::size_t i = 0; fits && i < size; ++i)
      {
         const char c = text[i];
         fits = form[i] == 'd' ? c >= '0' && c <= '9' : form[i] == '+' ? c == '+' || c == '-' : c == form[i];
      }
      if (fits)
         return true;
   }
   return false;
}

std::int64_t floorTo(std::int64_t value, std::int64_t step)
{
   return value / step * step;
}

} // anonymous namespace

LogModel::LogModel(std::uint64_t seed, bool trace, bool everyRotation, bool rotationsWhileCut, bool lags)
   : random_(seed), againRandom_(seed ^ 0x5e7ed0a6a1u), stayRandom_(seed ^ 0x57a7ed0f11eu), seed_(seed), trace_(trace),
     everyRotation_(everyRotation), rotationsWhileCut_(rotationsWhileCut || lags), lags_(lags), lag_(1000000)
{
   if (lags)
   {
      // (drawn apart from the rest, so that a seed's other draws stay as they were)
      std::mt19937_64 lagRandom(seed ^ 0x1a6ed7ea11u);
      lag_ = static_cast<std::int64_t>(1 + lagRandom() % 4000) * 1000000;
   }
   runtime_ = chance(0.5) ? Runtime::Containerd : Runtime::CriO;
   kubelet_ = chance(0.5) ? Kubelet::Before126 : Kubelet::Since126;
   static const std::int64_t kTicks[] = {1, 100, 1000, 1000000, 10000000, 100000000};
   tick_ = kTicks[uniform(6)];
   static const int kZones[] = {0, 60, -300, 330};
   zoneMinutes_ = kZones[uniform(4)];
   static const std::int64_t kAhead[] = {0, 0, 300 * kSecond, -300 * kSecond};
   nodeAhead_ = kAhead[uniform(4)];
   // 2026-12-15T01:17:12Z, and up to a minute more
   start_ = 1797297432LL * kSecond + static_cast<std::int64_t>(uniform(60000)) * 1000000;
   makeWrites();
   makeEntries();
}

std::size_t LogModel::uniform(std::size_t below)
{
   return below == 0 ? 0 : static_cast<std::size_t>(random_() % below);
}

bool LogModel::chance(double p)
{
   return std::uniform_real_distribution<double>(0, 1)(random_) < p;
}

std::string LogModel::stampText(std::int64_t ns) const
{
   const std::int64_t shifted = ns + static_cast<std::int64_t>(zoneMinutes_) * 60 * kSecond;
   const std::time_t seconds = static_cast<std::time_t>(shifted / kSecond);
   std::tm tm;
   gmtime_r(&seconds, &tm);
   char text[64];
   int n = std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%09lld", tm.tm_year + 1900, tm.tm_mon + 1,
                         tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(shifted % kSecond));
   if (zoneMinutes_ == 0)
      std::snprintf(text + n, sizeof(text) - n, "Z");
   else
      std::snprintf(text + n, sizeof(text) - n, "%c%02d:%02d", zoneMinutes_ < 0 ? '-' : '+',
                    std::abs(zoneMinutes_) / 60, std::abs(zoneMinutes_) % 60);
   return text;
}

void LogModel::makeWrites()
{
   static const char* const kWords[] = {"one", "Downloading", "step", "done", "progress", "a", "x=1", "level=info"};
   const std::size_t count = 1 + uniform(30);
   std::int64_t time = start_;
   for (std::size_t w = 0; w < count; ++w)
   {
      switch (uniform(5))
      {
      case 0: break;
      case 1: time += static_cast<std::int64_t>(uniform(1000)); break;
      case 2: time += static_cast<std::int64_t>(uniform(1000000)); break;
      case 3: time += static_cast<std::int64_t>(uniform(200000000)); break;
      default: time += static_cast<std::int64_t>(uniform(3000)) * 1000000; break;
      }
      std::string text;
      const std::size_t parts = 1 + uniform(4);
      for (std::size_t p = 0; p < parts; ++p)
      {
         switch (uniform(14))
         {
         case 0:
         case 1:
         case 2: text += "\n"; break;
         case 3: text += "\r " + std::to_string(uniform(100)) + "%"; break;
         case 4: text += "h\xC3\xA9llo \xE6\x97\xA5\xE6\x9C\xAC"; break;
         case 5:
            if (chance(0.3))
               text += std::string(kContainerdLine - 2 + uniform(30000), 'x');
            else
               text += "2";
            break;
         // the container's own text like a stamp (a time of an hour ago) or like the kubelet's error
         case 6: text += "at " + stampText(time - 3600 * kSecond) + " "; break;
         case 7: text += kKubeletErrors[uniform(sizeof(kKubeletErrors) / sizeof(kKubeletErrors[0]))]; break;
         case 8: text += "2026-12-15"; break;
         default:
            text += kWords[uniform(sizeof(kWords) / sizeof(kWords[0]))];
            text += " ";
            break;
         }
      }
      writes_.emplace_back(time, text);
      text_ += text;
   }
}

void LogModel::makeEntries()
{
   // (a reader that lags reads logs that rotate)
   const double rotation = std::vector<double>{0, 0, 0.05, 0.2}[uniform(4)] + (lags_ ? 0.1 : 0);
   int file = 0;
   std::size_t at = 0;
   auto add = [&](std::int64_t time, std::int64_t stamp, const std::string& text) {
      // (what the reader does not tell yet: a rotation between entries that share a stamp, or
      // inside a line)
      if (!entries_.empty() && chance(rotation) &&
          (everyRotation_ || (entries_.back().stamp != stamp && entries_.back().text.back() == '\n')))
         ++file;
      entries_.push_back(Entry{time, stamp, text, at, file});
      at += text.size();
   };
   if (runtime_ == Runtime::Containerd)
   {
      std::string buffer;
      std::int64_t time = start_;
      for (const auto& write : writes_)
      {
         time = write.first;
         buffer += write.second;
         for (;;)
         {
            const std::size_t lineFeed = buffer.find('\n');
            std::size_t size;
            if (lineFeed != std::string::npos && lineFeed < kContainerdLine)
               size = lineFeed + 1;
            else if (buffer.size() >= kContainerdLine)
               size = kContainerdLine;
            else
               break;
            add(time, floorTo(time, tick_), buffer.substr(0, size));
            buffer.erase(0, size);
         }
      }
      // the container's end: the rest of its last line
      if (!buffer.empty())
         add(time, floorTo(time, tick_), buffer);
   }
   else
   {
      for (const auto& write : writes_)
      {
         for (std::size_t read = 0; read < write.second.size(); read += kCrioRead)
         {
            const std::string piece = write.second.substr(read, kCrioRead);
            for (std::size_t line = 0; line < piece.size();)
            {
               const std::size_t lineFeed = piece.find('\n', line);
               const std::size_t end = lineFeed == std::string::npos ? piece.size() : lineFeed + 1;
               add(write.first, floorTo(write.first, tick_), piece.substr(line, end - line));
               line = end;
            }
         }
      }
   }
   files_ = file + 1;
}

std::string LogModel::describe() const
{
   return "seed " + std::to_string(seed_) + ": " + (runtime_ == Runtime::Containerd ? "containerd" : "CRI-O") +
          ", kubelet " + (kubelet_ == Kubelet::Before126 ? "before 1.26" : "1.26 or later") + ", tick " +
          std::to_string(tick_) + " ns, zone " + std::to_string(zoneMinutes_) + " min, node ahead " +
          std::to_string(nodeAhead_ / kSecond) + " s, reader " + std::to_string(lag_ / 1000000) + " ms behind, " +
          std::to_string(writes_.size()) + " writes, " +
          std::to_string(entries_.size()) + " entries in " + std::to_string(files_) + " files";
}

LogModel::Answer LogModel::answer(int file, std::int64_t sinceNs, std::size_t entryCount, bool stays) const
{
   Answer answer;
   bool newLine = true;
   for (std::size_t i = 0; i < entryCount && i < entries_.size(); ++i)
   {
      const Entry& entry = entries_[i];
      if (entry.file < file || (stays && entry.file > file))
         continue;
      if (entry.stamp >= sinceNs)
      {
         if (kubelet_ == Kubelet::Before126 || newLine)
         {
            const std::string stamp = stampText(entry.stamp) + " ";
            answer.bytes += stamp;
            answer.entryOf.insert(answer.entryOf.end(), stamp.size(), -1);
            answer.offsetOf.insert(answer.offsetOf.end(), stamp.size(), 0);
         }
         answer.bytes += entry.text;
         for (std::size_t b = 0; b < entry.text.size(); ++b)
         {
            answer.entryOf.push_back(static_cast<int>(i));
            answer.offsetOf.push_back(static_cast<std::uint32_t>(b));
         }
         answer.entryEnds.emplace_back(static_cast<int>(i), answer.bytes.size());
      }
      // (ReadLogs tells a new line by every entry it reads, also one it leaves out)
      newLine = entry.text.back() == '\n';
   }
   return answer;
}

LogModel::Answer LogModel::servedAgain(const Answer& served)
{
   // A kubelet before 1.26 that follows the log opens its path again after a change of the file's
   // attributes, once it has sent whole entries, and serves that file from its beginning (the
   // answer so far, while it has not followed the log into a later file), sinceTime applied again.
   // (Only after an entry stamped later than the first: entries that all share the first stamp do
   // not tell it.)
   if (kubelet_ != Kubelet::Before126 || served.entryEnds.empty() ||
       std::uniform_real_distribution<double>(0, 1)(againRandom_) >= 0.2)
      return served;
   const Entry& first = entries_[static_cast<std::size_t>(served.entryEnds.front().first)];
   std::vector<std::size_t> after;
   for (std::size_t k = 0; k < served.entryEnds.size(); ++k)
   {
      const Entry& entry = entries_[static_cast<std::size_t>(served.entryEnds[k].first)];
      if (entry.file != first.file)
         break;
      if (entry.stamp > first.stamp)
         after.push_back(k);
   }
   if (after.empty())
      return served;
   const std::size_t k = after[static_cast<std::size_t>(againRandom_() % after.size())];
   const std::size_t end = served.entryEnds[k].second;
   Answer again;
   again.bytes = served.bytes.substr(0, end) + served.bytes;
   again.entryOf.assign(served.entryOf.begin(), served.entryOf.begin() + static_cast<std::ptrdiff_t>(end));
   again.entryOf.insert(again.entryOf.end(), served.entryOf.begin(), served.entryOf.end());
   again.offsetOf.assign(served.offsetOf.begin(), served.offsetOf.begin() + static_cast<std::ptrdiff_t>(end));
   again.offsetOf.insert(again.offsetOf.end(), served.offsetOf.begin(), served.offsetOf.end());
   again.entryEnds.assign(served.entryEnds.begin(), served.entryEnds.begin() + static_cast<std::ptrdiff_t>(k) + 1);
   for (const auto& entryEnd : served.entryEnds)
      again.entryEnds.emplace_back(entryEnd.first, end + entryEnd.second);
   return again;
}

std::string LogModel::render(int file, std::int64_t sinceNs, bool since126) const
{
   LogModel copy(*this);
   copy.kubelet_ = since126 ? Kubelet::Since126 : Kubelet::Before126;
   return copy.answer(file, sinceNs, entries_.size(), false).bytes;
}

std::vector<std::string> LogModel::criFiles() const
{
   std::vector<std::string> files(static_cast<std::size_t>(files_));
   for (const Entry& entry : entries_)
   {
      const bool full = entry.text.back() == '\n';
      files[static_cast<std::size_t>(entry.file)] += stampText(entry.stamp) + " stdout " + (full ? "F " : "P ") +
                                                      (full ? entry.text : entry.text + "\n");
   }
   return files;
}

std::string LogModel::run()
{
   TimestampedLogReader reader;
   std::int64_t readerNow = start_ - nodeAhead_;
   // (the reader's time goes on only as the model's does, however long a case takes to run)
   const auto clock = [&readerNow] { return readerNow; };
   reader.setClock(clock, clock);
   std::string output;
   std::vector<std::size_t> marks;
   std::vector<char> delivered(text_.size(), 0);
   const std::size_t n = entries_.size();
   // the furthest entry any read brought, and whether a read began in a file after its file
   int lastSeen = -1;
   bool rotatedAway = false;
   std::string log;
   bool logEnded = false;
   bool unmarkedEndAllowed = false;
   Ending previousEnding = Ending::Cut;
   // a read began in a later file than the read before, whose first entry goes on with a line or a
   // stamp of the file before it: where the read before followed the log into that file, nothing
   // tells whether the entry was handed on
   bool untold = false;
   int previousFile = -1;
   const auto newestFile = [&] {
      return std::max(previousFile, lastSeen < 0 ? 0 : entries_[static_cast<std::size_t>(lastSeen)].file);
   };

   auto note = [&](bool gap, const std::string& out) {
      if (gap)
      {
         for (std::size_t at : reader.gaps())
            marks.push_back(output.size() + std::min(at, out.size()));
      }
      output += out;
   };
   // One read: the answer from `file` on, as far as `entryCount` entries were written, ended so.
   // `stays`: the read stays on its file once the kubelet has renamed it (the runtime's reopen came
   // after the read looked at the path), and is ended once it has brought all of it (the output
   // stream finds the log gone on without it), as if cut.
   auto read = [&](int file, std::size_t entryCount, bool last, bool stays) {
      std::int64_t since = 0;
      const std::string sinceText = reader.sinceTime();
      if (!sinceText.empty())
         TimestampedLogReader::parseTime(sinceText, &since);
      if (lastSeen >= 0 && entries_[static_cast<std::size_t>(lastSeen)].file < file)
      {
         rotatedAway = true;
         // A last read that finds an empty file after a read that ended cleanly: the kubelet may
         // have followed the log into it and ended with the container (nothing is missing), or the
         // read ended before the container's last writes and the rotation; nothing tells which.
         if (last && file > entries_.back().file && previousEnding == Ending::Clean)
            unmarkedEndAllowed = true;
      }
      if (previousFile >= 0 && file > previousFile)
      {
         const auto first = std::find_if(entries_.begin(), entries_.end(), [file](const Entry& e) { return e.file == file; });
         if (first != entries_.begin() && first != entries_.end() &&
             ((first - 1)->text.back() != '\n' || (first - 1)->stamp == first->stamp))
            untold = true;
      }
      previousFile = file;
      const Answer plain = answer(file, since, entryCount, stays);
      const Answer served = servedAgain(plain);
      const bool again = served.bytes.size() > plain.bytes.size();
      Ending ending = Ending::LogEnd;
      if (stays)
         ending = Ending::Cut;
      else if (!last)
      {
         const std::size_t kind = uniform(3);
         ending = kind == 0 ? Ending::Cut : kind == 1 ? Ending::Clean : Ending::KubeletError;
      }
      std::size_t end = served.bytes.size();
      std::string error;
      if ((ending == Ending::Cut || ending == Ending::Clean) && !stays)
      {
         if (chance(0.7))
            end = uniform(served.bytes.size() + 1);
      }
      else if (ending == Ending::KubeletError)
      {
         const std::size_t after = uniform(served.entryEnds.size() + 1);
         end = after == 0 ? 0 : served.entryEnds[after - 1].second;
         error = kKubeletErrors[uniform(sizeof(kKubeletErrors) / sizeof(kKubeletErrors[0]))];
      }
      const std::string fed = served.bytes.substr(0, end) + error;
      log += "read of file " + std::to_string(file) + " since " + sinceText + ", " + std::to_string(end) + " of " +
             std::to_string(served.bytes.size()) + " bytes" + (again ? " (its file served again)" : "") +
             (stays ? ", stayed on its renamed file and ended" : ending == Ending::Cut ? ", cut" : ending == Ending::Clean ? ", ended cleanly" :
              ending == Ending::KubeletError ? ", the kubelet's error" : ", the log's end") + "\n";

      reader.beginRead();
      std::size_t pieceSize;
      switch (uniform(4))
      {
      case 0: pieceSize = fed.size() < 4096 ? 1 + uniform(3) : 64; break;
      case 1: pieceSize = 7 + uniform(60); break;
      case 2: pieceSize = 16384; break;
      default: pieceSize = std::max<std::size_t>(fed.size(), 1); break;
      }
      for (std::size_t at = 0; at < fed.size(); at += pieceSize)
      {
         // the reader's clock: a little after the runtime took the last entry of the piece
         const std::size_t last = std::min(fed.size(), at + pieceSize) - 1;
         if (last < end && served.entryOf[last] >= 0)
            readerNow = std::max(readerNow, entries_[static_cast<std::size_t>(served.entryOf[last])].written -
                                               nodeAhead_ + lag_);
         std::string out;
         const bool gap = reader.consume(fed.substr(at, pieceSize), &out);
         note(gap, out);
         if (trace_)
            log += "  piece [" + fed.substr(at, pieceSize) + "] -> " + (gap ? "| " : "") + "[" + out + "]\n";
      }
      // Text at the end of a read that is not the log's end that reads like the kubelet's error, or
      // like the beginning of one (before the kubelet's error too), is not told apart: a read that
      // ends there cleanly takes it for the error. It counts as brought only by a read that went on
      // after it.
      std::size_t told = end;
      if (ending != Ending::LogEnd)
      {
         const std::size_t lineFeed = fed.rfind('\n', end == 0 ? 0 : end - 1);
         for (std::size_t b = lineFeed == std::string::npos || end == 0 ? 0 : lineFeed + 1; b < end; ++b)
         {
            if (readsLikeKubeletError(fed, b))
            {
               told = b;
               break;
            }
         }
      }
      // Text inside a line at the end of a read that is not the log's end, which may still begin a
      // stamp, is told apart only by what follows it: the stamp of the next entry, lost where a
      // rotation took it away before the next read.
      std::size_t brought = told;
      if (ending == Ending::Cut || ending == Ending::Clean)
      {
         for (std::size_t b = told > 35 ? told - 35 : 0; b < told; ++b)
         {
            if (b > 0 && served.bytes[b - 1] != '\n' && served.entryOf[b] >= 0 &&
                mayBeginStamp(served.bytes.data() + b, told - b))
            {
               brought = b;
               break;
            }
         }
      }
      for (std::size_t b = 0; b < told; ++b)
      {
         if (served.entryOf[b] < 0)
            continue;
         const Entry& entry = entries_[static_cast<std::size_t>(served.entryOf[b])];
         if (b < brought)
            delivered[entry.textBegin + served.offsetOf[b]] = 1;
         lastSeen = std::max(lastSeen, served.entryOf[b]);
      }
      if (ending == Ending::Clean || ending == Ending::KubeletError || ending == Ending::LogEnd)
      {
         std::string out, kubeletError;
         const bool gap = reader.finish(&out, ending == Ending::LogEnd, &kubeletError);
         note(gap, out);
         if (trace_)
            log += "  finish -> " + std::string(gap ? "| " : "") + "[" + out + "], error [" + kubeletError + "]\n";
         if (ending == Ending::LogEnd && !kubeletError.empty())
            return "the log's end was told as the kubelet's error \"" + kubeletError + "\"";
      }
      if (ending == Ending::LogEnd)
         logEnded = true;
      previousEnding = ending;
      return std::string();
   };

   // While the container runs: followed reads, each from the file current when it was asked for.
   std::size_t written = 0;
   int stayedOn = -1;
   for (int reads = 0; written < n && reads < 12; ++reads)
   {
      // (the first read begins with the log; without rotations while no read is open, each read
      // begins in the file of the last text that came)
      int file = lastSeen < 0 ? 0 : written < n ? entries_[written].file : entries_.back().file;
      if (lastSeen >= 0 && written > 0 && written < n && entries_[written].file != entries_[written - 1].file &&
          chance(0.5))
         file = entries_[written - 1].file;  // (rotated after the read began)
      if (!rotationsWhileCut_ && lastSeen >= 0)
         file = std::min(file, entries_[static_cast<std::size_t>(lastSeen)].file + (stayedOn >= 0 ? 1 : 0));
      // (the read after one that stayed on its renamed file begins in a later file)
      if (stayedOn >= 0)
         file = std::max(file, stayedOn + 1);
      // (the kubelet serves the file current when the read is asked for: never one older than a
      // file that a read began in or followed the log into)
      file = std::max(file, newestFile());
      readerNow = std::max(readerNow, (written > 0 ? entries_[written - 1].written : start_) - nodeAhead_ + lag_);
      std::size_t until = written + uniform(n - written + 1);
      // A read of a file that the log rotates away from may stay on it (drawn apart from the rest,
      // so that a seed's other draws stay as they were): it brings the whole file, the writes up
      // to the runtime's reopen included.
      const bool stays = file < entries_.back().file && std::uniform_real_distribution<double>(0, 1)(stayRandom_) < 0.3;
      if (stays)
      {
         while (until < n && entries_[until].file <= file)
            ++until;
      }
      const std::string wrong = read(file, until, false, stays);
      if (!wrong.empty())
         return wrong + "\n" + log;
      stayedOn = stays ? file : -1;
      if (stays)
      {
         written = std::max(written, until);
         continue;
      }
      // more written while no read was open
      written = until + (lastSeen >= 0 && chance(0.3) ? uniform(n - until + 1) : 0);
   }
   // The container has ended: its log is read to the end (a rotation may have left an empty file).
   int lastFile = lastSeen < 0 ? 0 : entries_.back().file + (chance(0.05) ? 1 : 0);
   if (!rotationsWhileCut_)
      lastFile = lastSeen < 0 ? 0 : entries_[static_cast<std::size_t>(lastSeen)].file;
   lastFile = std::max(lastFile, newestFile());
   readerNow = std::max(readerNow, (n > 0 ? entries_.back().written : start_) - nodeAhead_ + std::max(kSecond, lag_));
   for (int attempt = 0; attempt < 3; ++attempt)
   {
      const std::string wrong = read(lastFile, n, attempt == 2 || chance(0.6), false);
      if (!wrong.empty())
         return wrong + "\n" + log;
      if (logEnded)
         break;
   }
   {
      std::string out;
      note(reader.abandon(&out), out);
   }

   // The output against the container's text.
   auto show = [](const std::string& text) {
      std::string shown;
      for (char c : text.substr(0, 400))
         shown += c == '\n' ? std::string("\\n") : c == '\r' ? std::string("\\r") : std::string(1, c);
      return shown + (text.size() > 400 ? "..." : "");
   };
   std::string marked;
   for (std::size_t at = 0, m = 0; at <= output.size(); ++at)
   {
      while (m < marks.size() && marks[m] == at)
      {
         marked += "|";
         ++m;
      }
      if (at < output.size())
         marked += output[at];
   }
   const std::size_t differs = static_cast<std::size_t>(
      std::mismatch(text_.begin(), text_.begin() + std::min(text_.size(), output.size()), output.begin()).first -
      text_.begin());
   const std::size_t from = differs > 100 ? differs - 100 : 0;
   std::string got = "\nexpected: " + show(text_) + "\ngot:      " + show(marked) + "\nfirst difference at " +
                           std::to_string(differs) + ": expected ..." + show(text_.substr(from, 200)) +
                           "\n                         got ..." + show(output.substr(from, 200)) + "\nmarks at";
   for (std::size_t mark : marks)
      got += " " + std::to_string(mark);
   got += "\n" + log;
   if (!rotatedAway && !untold)
   {
      if (!marks.empty() || output != text_)
         return "no read began after a rotation took text away, yet the output differs" + got;
      return std::string();
   }
   // Between marks, the output is the text; what it skips at a mark, no read brought. (A part
   // between marks may stand in the text at several places: any of them will do.)
   std::vector<std::string> parts;
   for (std::size_t segment = 0; segment <= marks.size(); ++segment)
   {
      const std::size_t begin = segment == 0 ? 0 : marks[segment - 1];
      const std::size_t end = segment == marks.size() ? output.size() : marks[segment];
      parts.push_back(output.substr(begin, end - begin));
   }
   std::string wrong = "output that is not the container's text";
   int tries = 0;
   std::function<bool(std::size_t, std::size_t)> fits = [&](std::size_t segment, std::size_t textAt) {
      if (++tries > 2000000)
         return false;
      if (segment == parts.size())
      {
         for (std::size_t b = textAt; b < text_.size(); ++b)
         {
            if (delivered[b])
            {
               wrong = "text that a read brought is missing at the end";
               return false;
            }
         }
         if (textAt < text_.size() && (marks.empty() || marks.back() != output.size()) && !unmarkedEndAllowed)
         {
            wrong = "text is missing at the end without a mark";
            return false;
         }
         return true;
      }
      const std::string& part = parts[segment];
      if (segment == 0)
         return text_.compare(0, part.size(), part) == 0 && fits(1, part.size());
      // (after a mark, the line that the text before it ended in may come again: a new file's
      // first entry that bytes and stamps do not tell from text handed on is handed on whole)
      const std::size_t lineBegin =
         textAt < 2 ? 0 : text_.rfind('\n', textAt - 2) == std::string::npos ? 0 : text_.rfind('\n', textAt - 2) + 1;
      // (what a mark skips holds no byte that a read brought)
      std::size_t brought = textAt;
      while (brought < text_.size() && !delivered[brought])
         ++brought;
      for (std::size_t found = text_.find(part, lineBegin); found != std::string::npos && found <= brought;
           found = text_.find(part, found + 1))
      {
         if (fits(segment + 1, found + part.size()))
            return true;
      }
      if (text_.find(part, textAt) != std::string::npos && wrong.find("output") == 0)
         wrong = "text that a read brought is missing at a mark";
      return false;
   };
   if (!fits(0, 0))
      return wrong + got;
   return std::string();
}

} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
