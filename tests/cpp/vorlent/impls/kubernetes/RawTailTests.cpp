/*
 * RawTailTests.cpp
 *
 * What is kept of a read's bytes is the read's last line (from after the last line end before the
 * bytes' very end), at most the capacity's worth of its end, whatever pieces brought it: checked
 * against the bytes kept whole, on random pieces (line ends none, rare or frequent; pieces shorter
 * and longer than what is kept) with the kept bytes asked for at random moments, which turns the
 * ring, and on the cases at the edges of what a piece can end or begin.
 */

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorlent/impls/kubernetes/RawTail.hpp>

namespace quarvel {
namespace vorlent {
namespace impls {
namespace kubernetes {
namespace {

// All the bytes brought, and what of them is to be kept.
struct BytesBrought
{
   explicit BytesBrought(std::size_t capacity) : capacity(capacity) {}

   void add(const std::string& piece)
   {
      if (piece.empty())
         return;
      starts.push_back(all.size());
      all += piece;
   }

   std::size_t lineStart() const
   {
      const std::size_t lineEnd = all.size() >= 2 ? all.rfind('\n', all.size() - 2) : std::string::npos;
      return lineEnd == std::string::npos ? 0 : lineEnd + 1;
   }
   std::string kept() const
   {
      const std::size_t line = all.size() - lineStart();
      return all.substr(all.size() - std::min(line, capacity));
   }
   bool whole() const { return all.size() - lineStart() <= capacity; }
   // the pieces that brought bytes of the last line
   unsigned pieces() const
   {
      const std::size_t start = lineStart();
      unsigned count = 0;
      for (std::size_t i = 0; i < starts.size(); ++i)
      {
         const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : all.size();
         count += end > start;
      }
      return count;
   }

   std::size_t capacity;
   std::string all;
   std::vector<std::size_t> starts;
};

void expectKeptAsBrought(RawTail& tail, const BytesBrought& model)
{
   EXPECT_EQ(model.kept(), std::string(tail.view()));
   EXPECT_EQ(model.kept().size(), tail.size());
   EXPECT_EQ(model.whole(), tail.whole());
   if (model.whole())
   {
      EXPECT_EQ(model.pieces(), tail.pieces());
   }
}

TEST(RawTailTest, KeepsTheReadsLastLineEndWhateverItsPieces)
{
   struct Case
   {
      std::size_t capacity;
      std::size_t longestPiece;
      // one byte in this many is a line end (0: none)
      unsigned lineEvery;
      int runs;
   };
   std::mt19937 random(58);
   for (const Case& c : {Case{16, 40, 0, 500}, Case{16, 40, 30, 500}, Case{16, 40, 4, 500}, Case{16, 3, 20, 500},
                         Case{1, 4, 3, 200}, Case{16640, 40000, 0, 10}, Case{16640, 5000, 20000, 10},
                         Case{16640, 40000, 200, 10}})
   {
      SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", pieces up to " + std::to_string(c.longestPiece) +
                   ", a line end in " + std::to_string(c.lineEvery));
      for (int run = 0; run < c.runs; ++run)
      {
         RawTail tail(c.capacity);
         // (every other run: a read before, whose end is forgotten, else a new ring that grows)
         std::size_t longestKept = 0;
         if (run % 2)
         {
            tail.add(std::string(c.capacity + 3, 'x'));
            tail.view();
            tail.clear();
            longestKept = c.capacity;
         }
         EXPECT_EQ(0u, tail.size());
         BytesBrought model(c.capacity);
         const int pieces = 1 + random() % 12;
         for (int p = 0; p < pieces; ++p)
         {
            std::string piece(1 + random() % c.longestPiece, ' ');
            for (std::size_t i = 0; i < piece.size(); ++i)
               piece[i] = static_cast<char>('a' + (model.all.size() + i) % 26);
            for (std::size_t ends = c.lineEvery ? piece.size() / c.lineEvery + random() % 2 : 0; ends > 0; --ends)
               piece[random() % piece.size()] = '\n';
            tail.add(piece);
            model.add(piece);
            longestKept = std::max(longestKept, model.kept().size());
            EXPECT_LE(tail.ringBytes(), 2 * longestKept);
            if (random() % 3 == 0)
            {
               ASSERT_NO_FATAL_FAILURE(expectKeptAsBrought(tail, model));
            }
            if (::testing::Test::HasFailure())
               return;
         }
         expectKeptAsBrought(tail, model);
         // (asked for twice: what the first turned stays the same)
         expectKeptAsBrought(tail, model);
         if (::testing::Test::HasFailure())
            return;
      }
   }
}

TEST(RawTailTest, KeepsTheLastLineAtThePiecesEdges)
{
   struct Case
   {
      const char* name;
      std::vector<std::string> pieces;
      std::string kept;
      bool whole;
      unsigned pieces_;
   };
   // (capacity 8)
   const std::vector<Case> cases = {
      {"a line end at a piece's end belongs to its line", {"ab\n"}, "ab\n", true, 1},
      {"the next piece begins a line", {"ab\n", "cd"}, "cd", true, 1},
      {"a lone line end ends the kept line", {"ab", "cd", "\n"}, "abcd\n", true, 3},
      {"a line end inside the piece", {"abc", "d\nef"}, "ef", true, 1},
      {"the line's end over several pieces", {"a\nb", "c", "d"}, "bcd", true, 3},
      {"as long as what is kept", {"\nabcd", "efgh"}, "abcdefgh", true, 2},
      {"one byte longer: cut", {"\nabcd", "efghi"}, "bcdefghi", false, 0},
      {"a piece longer than what is kept", {"abcdefghijkl"}, "efghijkl", false, 0},
      {"a line end just before what a long piece keeps", {"abc\nefghijkl"}, "efghijkl", true, 1},
      {"a line end one byte farther back", {"ab\ndefghijkl"}, "efghijkl", false, 0},
      {"a cut line goes on", {"abcdefghijkl", "mn"}, "ghijklmn", false, 0},
      {"a cut line ends, a new one is whole", {"abcdefghijkl", "m\nn"}, "n", true, 1},
      {"empty pieces change nothing", {"ab", "", "c"}, "abc", true, 2},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      RawTail tail(8);
      for (const std::string& piece : c.pieces)
         tail.add(piece);
      EXPECT_EQ(c.kept, std::string(tail.view()));
      EXPECT_EQ(c.whole, tail.whole());
      if (c.whole)
      {
         EXPECT_EQ(c.pieces_, tail.pieces());
      }
   }
}

TEST(RawTailTest, HoldsNoMoreThanTheLinesItKeepsNeed)
{
   struct Case
   {
      const char* name;
      std::size_t lineBytes;
      std::size_t pieceBytes;
      std::size_t most;
   };
   const std::size_t capacity = 16640;
   const std::vector<Case> cases = {
      {"short lines, each handed on in two pieces", 40, 25, 80},
      {"short lines, each in one piece", 40, 40, 80},
      {"lines of 1,000 bytes in pieces of 100", 1000, 100, 2000},
      {"lines longer than what is kept, in small pieces", 40000, 4096, capacity},
      {"lines longer than what is kept, in large pieces", 40000, 32768, capacity},
   };
   for (const Case& c : cases)
   {
      SCOPED_TRACE(c.name);
      RawTail tail(capacity);
      std::string line(c.lineBytes - 1, 'a');
      line += '\n';
      std::string text;
      for (int i = 0; i < 50; ++i)
         text += line;
      for (std::size_t at = 0; at < text.size(); at += c.pieceBytes)
      {
         tail.add(text.substr(at, c.pieceBytes));
         tail.view();
      }
      EXPECT_EQ(std::min(line.size(), capacity), tail.size());
      EXPECT_LE(tail.ringBytes(), c.most);
   }
}

} // namespace
} // namespace kubernetes
} // namespace impls
} // namespace vorlent
} // namespace quarvel
