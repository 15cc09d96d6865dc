/*
 * StringUtils.cpp
 *
 * Small text functions.
 */

#include <core/StringUtils.hpp>

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <memory>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include <core/Algorithm.hpp>

namespace quarvel {
namespace core {
namespace string_utils {

namespace {

// An inclusive range of code points: first and last both belong to it.
struct CodePointRange
{
   wchar_t first;
   wchar_t last;
};

// Inclusive ranges that isalpha accepts. Every bound must stay below kTableSize to land in the
// table.
const CodePointRange kAlphaRanges[] = {
   {0x0041, 0x005A}, {0x0061, 0x007A}, {0x00AA, 0x00AA}, {0x00B5, 0x00B5}, {0x00BA, 0x00BA},
   {0x00C0, 0x00D6}, {0x00D8, 0x00F6}, {0x00F8, 0x02C1}, {0x02C6, 0x02D1}, {0x02E0, 0x02E4},
   {0x02EC, 0x02EC}, {0x02EE, 0x02EE}, {0x0370, 0x0374}, {0x0376, 0x037D}, {0x0386, 0x0386},
   {0x0388, 0x03F5}, {0x03F7, 0x0481}, {0x048A, 0x0559}, {0x0561, 0x0587}, {0x05D0, 0x05F2},
   {0x0620, 0x064A}, {0x066E, 0x066F}, {0x0671, 0x06D3}, {0x06D5, 0x06D5}, {0x06E5, 0x06E6},
   {0x06EE, 0x06EF}, {0x06FA, 0x06FC}, {0x06FF, 0x06FF}, {0x0710, 0x0710}, {0x0712, 0x072F},
   {0x074D, 0x07A5}, {0x07B1, 0x07B1}, {0x07CA, 0x07EA}, {0x07F4, 0x07F5}, {0x07FA, 0x0815},
   {0x081A, 0x081A}, {0x0824, 0x0824}, {0x0828, 0x0828}, {0x0840, 0x0858}, {0x0904, 0x0939},
   {0x093D, 0x093D}, {0x0950, 0x0950}, {0x0958, 0x0961}, {0x0971, 0x097F}, {0x0985, 0x09B9},
   {0x09BD, 0x09BD}, {0x09CE, 0x09CE}, {0x09DC, 0x09E1}, {0x09F0, 0x09F1}, {0x0A05, 0x0A39},
   {0x0A59, 0x0A5E}, {0x0A72, 0x0A74}, {0x0A85, 0x0AB9}, {0x0ABD, 0x0ABD}, {0x0AD0, 0x0AE1},
   {0x0B05, 0x0B39}, {0x0B3D, 0x0B3D}, {0x0B5C, 0x0B61}, {0x0B71, 0x0B71}, {0x0B83, 0x0BB9},
   {0x0BD0, 0x0BD0}, {0x0C05, 0x0C3D}, {0x0C58, 0x0C61}, {0x0C85, 0x0CB9}, {0x0CBD, 0x0CBD},
   {0x0CDE, 0x0CE1}, {0x0CF1, 0x0CF2}, {0x0D05, 0x0D3D}, {0x0D4E, 0x0D4E}, {0x0D60, 0x0D61},
   {0x0D7A, 0x0D7F}, {0x0D85, 0x0DC6}, {0x0E01, 0x0E30}, {0x0E32, 0x0E33}, {0x0E40, 0x0E46},
   {0x0E81, 0x0EB0}, {0x0EB2, 0x0EB3}, {0x0EBD, 0x0EC6}, {0x0EDC, 0x0F00}, {0x0F40, 0x0F6C},
   {0x0F88, 0x0F8C}, {0x1000, 0x102A}, {0x103F, 0x103F}, {0x1050, 0x1055}, {0x105A, 0x105D},
   {0x1061, 0x1061}, {0x1065, 0x1066}, {0x106E, 0x1070}, {0x1075, 0x1081}, {0x108E, 0x108E},
   {0x10A0, 0x10FA}, {0x10FC, 0x135A}, {0x1380, 0x138F}, {0x13A0, 0x13F4}, {0x1401, 0x166C},
   {0x166F, 0x167F}, {0x1681, 0x169A}, {0x16A0, 0x16EA}, {0x16EE, 0x1711}, {0x1720, 0x1731},
   {0x1740, 0x1751}, {0x1760, 0x1770}, {0x1780, 0x17B3}, {0x17D7, 0x17D7}, {0x17DC, 0x17DC},
   {0x1820, 0x18A8}, {0x18AA, 0x191C}, {0x1950, 0x19AB}, {0x19C1, 0x19C7}, {0x1A00, 0x1A16},
   {0x1A20, 0x1A54}, {0x1AA7, 0x1AA7}, {0x1B05, 0x1B33}, {0x1B45, 0x1B4B}, {0x1B83, 0x1BA0},
   {0x1BAE, 0x1BAF}, {0x1BC0, 0x1BE5}, {0x1C00, 0x1C23}, {0x1C4D, 0x1C4F}, {0x1C5A, 0x1C7D},
   {0x1CE9, 0x1CEC}, {0x1CEE, 0x1CF1}, {0x1D00, 0x1DBF}, {0x1E00, 0x1FBC}, {0x1FBE, 0x1FBE},
   {0x1FC2, 0x1FCC}, {0x1FD0, 0x1FDB}, {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FFC}, {0x2071, 0x2071},
   {0x207F, 0x207F}, {0x2090, 0x209C}, {0x2102, 0x2102}, {0x2107, 0x2107}, {0x210A, 0x2113},
   {0x2115, 0x2115}, {0x2119, 0x211D}, {0x2124, 0x2124}, {0x2126, 0x2126}, {0x2128, 0x2128},
   {0x212A, 0x212D}, {0x212F, 0x2139}, {0x213C, 0x213F}, {0x2145, 0x2149}, {0x214E, 0x214E},
   {0x2160, 0x2188}, {0x2C00, 0x2CE4}, {0x2CEB, 0x2CEE}, {0x2D00, 0x2D6F}, {0x2D80, 0x2DDE},
   {0x2E2F, 0x2E2F}, {0x3005, 0x3007}, {0x3021, 0x3029}, {0x3031, 0x3035}, {0x3038, 0x303C},
   {0x3041, 0x3096}, {0x309D, 0x309F}, {0x30A1, 0x30FA}, {0x30FC, 0x318E}, {0x31A0, 0x31BA},
   {0x31F0, 0x31FF}, {0x3400, 0x4DB5}, {0x4E00, 0xA48C}, {0xA4D0, 0xA4FD}, {0xA500, 0xA60C},
   {0xA610, 0xA61F}, {0xA62A, 0xA66E}, {0xA67F, 0xA6EF}, {0xA717, 0xA71F}, {0xA722, 0xA788},
   {0xA78B, 0xA801}, {0xA803, 0xA805}, {0xA807, 0xA80A}, {0xA80C, 0xA822}, {0xA840, 0xA873},
   {0xA882, 0xA8B3}, {0xA8F2, 0xA8F7}, {0xA8FB, 0xA8FB}, {0xA90A, 0xA925}, {0xA930, 0xA946},
   {0xA960, 0xA97C}, {0xA984, 0xA9B2}, {0xA9CF, 0xA9CF}, {0xAA00, 0xAA28}, {0xAA40, 0xAA42},
   {0xAA44, 0xAA4B}, {0xAA60, 0xAA76}, {0xAA7A, 0xAA7A}, {0xAA80, 0xAAAF}, {0xAAB1, 0xAAB1},
   {0xAAB5, 0xAAB6}, {0xAAB9, 0xAABD}, {0xAAC0, 0xAAC0}, {0xAAC2, 0xAADD}, {0xAB01, 0xABE2},
   {0xAC00, 0xD7FB}, {0xF900, 0xFB1D}, {0xFB1F, 0xFB28}, {0xFB2A, 0xFBB1}, {0xFBD3, 0xFD3D},
   {0xFD50, 0xFDFB}, {0xFE70, 0xFEFC}, {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}, {0xFF66, 0xFFDC}
};

// Together with kAlphaRanges.
const CodePointRange kDigitRanges[] = {
   {0x0030, 0x0039}, {0x0660, 0x0669}, {0x06F0, 0x06F9}, {0x07B2, 0x07C9}, {0x0966, 0x096F},
   {0x09E6, 0x09EF}, {0x0A5F, 0x0A6F}, {0x0AE6, 0x0AEF}, {0x0B66, 0x0B6F}, {0x0BE6, 0x0BEF},
   {0x0C66, 0x0C6F}, {0x0CE6, 0x0CF0}, {0x0D66, 0x0D6F}, {0x0E50, 0x0E59}, {0x0ED0, 0x0EDB},
   {0x0F20, 0x0F29}, {0x1040, 0x1049}, {0x1090, 0x1099}, {0x17E0, 0x17E9}, {0x1810, 0x181F},
   {0x1946, 0x194F}, {0x19D0, 0x19D9}, {0x1A80, 0x1A99}, {0x1B4C, 0x1B59}, {0x1BB0, 0x1BBF},
   {0x1C40, 0x1C4C}, {0x1C50, 0x1C59}, {0xA620, 0xA629}, {0xA8D0, 0xA8D9}, {0xA8FC, 0xA909},
   {0xA9D0, 0xA9D9}, {0xAA50, 0xAA59}, {0xABF0, 0xABFF}, {0xFF10, 0xFF19}
};

// One flag for each code point from U+0000 to U+FFFE.
constexpr std::size_t kTableSize = 0xFFFF;
// One bit for each code point below kTableSize. U+FFFF itself has no bit, so inTable rejects it.
typedef std::bitset<kTableSize> LetterTable;

// Sets the bit of every code point from first to last, both ends included.
template <std::size_t N>
void setRanges(const CodePointRange (&ranges)[N], LetterTable* table)
{
   for (const CodePointRange& range : ranges)
   {
      for (wchar_t c = range.first; c <= range.last; ++c)
         table->set(static_cast<std::size_t>(c));
   }
}

const LetterTable& alphaTable()
{
   // Built once, on first use, under the thread-safe initialisation of local statics.
   static const std::unique_ptr<LetterTable> s_table = [] {
      std::unique_ptr<LetterTable> table(new LetterTable());
      setRanges(kAlphaRanges, table.get());
      return table;
   }();
   return *s_table;
}

// The digit ranges are added on top of the alpha ranges, so everything isalpha accepts, isalnum
// accepts too.
const LetterTable& alnumTable()
{
   static const std::unique_ptr<LetterTable> s_table = [] {
      std::unique_ptr<LetterTable> table(new LetterTable());
      setRanges(kAlphaRanges, table.get());
      setRanges(kDigitRanges, table.get());
      return table;
   }();
   return *s_table;
}

// A negative value (wchar_t may be signed) or one past the table lies in no range and gives false.
bool inTable(const LetterTable& table, wchar_t c)
{
   if (c < 0 || static_cast<std::size_t>(c) >= kTableSize)
      return false;
   return table.test(static_cast<std::size_t>(c));
}

// Replaces each byte of `special` by its replacement, copying the runs between them whole.
std::string escape(const std::string& text,
                   const std::string& special,
                   const std::string (&replacements)[256])
{
   // Room is reserved for about a fifth more bytes, since replacements are longer than what they
   // replace. With special "<" and text "a<b", the run "a" is copied, "<" becomes its replacement,
   // and "b" is added after the loop.
   std::string result;
   result.reserve(text.size() + text.size() / 5);
   std::string::size_type start = 0;
   for (;;)
   {
      const std::string::size_type found = text.find_first_of(special, start);
      if (found == std::string::npos)
         break;
      result.append(text, start, found - start);
      // The byte is read as unsigned char, so bytes above 0x7F index slots 128 to 255 rather than
      // negative ones.
      result.append(replacements[static_cast<unsigned char>(text[found])]);
      start = found + 1;
   }
   result.append(text, start, std::string::npos);
   return result;
}

// Pairs the special bytes, which find_first_of searches for, with a 256-slot replacement table
// indexed by byte value. Only the listed bytes are ever looked up.
struct EscapeTable
{
   std::string special;
   std::string replacements[256];

   EscapeTable(std::initializer_list<std::pair<char, const char*>> entries)
   {
      for (const auto& entry : entries)
      {
         special.push_back(entry.first);
         replacements[static_cast<unsigned char>(entry.first)] = entry.second;
      }
   }

   std::string operator()(const std::string& text) const
   {
      return escape(text, special, replacements);
   }
};

enum class Utf8Sequence
{
   Whole,      // a well-formed sequence of *pLength bytes
   CutShort,   // a well-formed beginning that the end of the text cuts off
   Invalid     // no multi-byte sequence begins here
};

// The lead byte sets the length: C2 to DF gives two bytes, E0 to EF three, F0 to F4 four. ASCII,
// continuation bytes, C0, C1 and F5 upward are Invalid. *pLength is written only for Whole.
Utf8Sequence utf8SequenceAt(const std::string& text, std::size_t i, std::size_t* pLength)
{
   const unsigned c = static_cast<unsigned char>(text[i]);
   unsigned low = 0x80, high = 0xBF;
   std::size_t length;
   if (c >= 0xC2 && c <= 0xDF)
      length = 2;
   else if (c >= 0xE0 && c <= 0xEF)
      length = 3;
   else if (c >= 0xF0 && c <= 0xF4)
      length = 4;
   else
      return Utf8Sequence::Invalid;

   // No overlong forms, no surrogates, nothing above U+10FFFF: the second byte's range depends
   // on the first.
   if (c == 0xE0)
      low = 0xA0;
   else if (c == 0xED)
      high = 0x9F;
   else if (c == 0xF0)
      low = 0x90;
   else if (c == 0xF4)
      high = 0x8F;

   // Only the second byte has the narrowed range; later bytes must lie in 80 to BF. Text ending
   // before a bad byte gives CutShort: a final E2 82 is CutShort, while E2 41 is Invalid.
   for (std::size_t k = 1; k < length; ++k)
   {
      if (i + k >= text.size())
         return Utf8Sequence::CutShort;
      const unsigned next = static_cast<unsigned char>(text[i + k]);
      if (k == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xBF))
         return Utf8Sequence::Invalid;
   }
   *pLength = length;
   return Utf8Sequence::Whole;
}

}  // anonymous namespace

// Gives 0 for an index past the end, an ASCII byte, or any sequence that is not whole.
std::size_t utf8SequenceLength(const std::string& text, std::size_t i)
{
   std::size_t length = 0;
   if (i >= text.size() || utf8SequenceAt(text, i, &length) != Utf8Sequence::Whole)
      return 0;
   return length;
}

// Bytes below C0 cannot begin a sequence, so they are passed over. For "ab" followed by E2 82
// (size 4), the scan starts at index 1. It finds E2 at index 2 to be CutShort and returns 4 − 2 =
// 2.
std::size_t utf8IncompleteTailLength(const std::string& text)
{
   // A cut-short sequence has at most three bytes, so it begins in one of the last three.
   const std::size_t first = text.size() > 3 ? text.size() - 3 : 0;
   for (std::size_t i = first; i < text.size(); ++i)
   {
      std::size_t length = 0;
      if (static_cast<unsigned char>(text[i]) >= 0xC0 &&
          utf8SequenceAt(text, i, &length) == Utf8Sequence::CutShort)
         return text.size() - i;
   }
   return 0;
}

namespace {

// The index of the first byte from i on that is not ASCII, or the size of the text: eight bytes
// at a time, since output is mostly ASCII.
std::size_t skipAscii(const std::string& text, std::size_t i)
{
   const char* data = text.data();
   const std::size_t size = text.size();
   // memcpy reads eight bytes into a word without an unaligned access. Any byte with its top bit
   // set ends the fast loop, and the byte loop then finds its exact index.
   for (; i + 8 <= size; i += 8)
   {
      std::uint64_t word;
      std::memcpy(&word, data + i, sizeof(word));
      if ((word & 0x8080808080808080ULL) != 0)
         break;
   }
   while (i < size && static_cast<unsigned char>(data[i]) < 0x80)
      ++i;
   return i;
}

// The index of the first byte from i on that belongs to no well-formed sequence, or the size of
// the text.
std::size_t firstInvalidUtf8(const std::string& text, std::size_t i)
{
   // Alternates between skipping ASCII runs and stepping over whole multi-byte sequences. A
   // CutShort tail counts as invalid here.
   while ((i = skipAscii(text, i)) < text.size())
   {
      std::size_t length = 0;
      if (utf8SequenceAt(text, i, &length) != Utf8Sequence::Whole)
         return i;
      i += length;
   }
   return i;
}

}  // anonymous namespace

void appendValidUtf8(const std::string& text, std::string* pOut)
{
   static const char kReplacement[] = "\xEF\xBF\xBD";

   pOut->reserve(pOut->size() + text.size());
   std::size_t copiedUpTo = 0;
   // Each invalid byte alone becomes U+FFFD, and the scan resumes right after it. "a", FF, "b"
   // gives "a", EF BF BD, "b". A final E2 82 gives two replacements, since 82 on its own is also
   // invalid. The result is appended to *pOut, which is not cleared.
   for (std::size_t i = firstInvalidUtf8(text, 0); i < text.size(); i = firstInvalidUtf8(text, i))
   {
      pOut->append(text, copiedUpTo, i - copiedUpTo);
      pOut->append(kReplacement, 3);
      copiedUpTo = ++i;
   }
   pOut->append(text, copiedUpTo, std::string::npos);
}

void makeValidUtf8(std::string* pText)
{
   // Valid text is left untouched, with no copy. Otherwise a repaired copy is built and swapped
   // in.
   if (firstInvalidUtf8(*pText, 0) == pText->size())
      return;
   std::string valid;
   appendValidUtf8(*pText, &valid);
   pText->swap(valid);
}

// These three conversions return the text unchanged and ignore their extra argument.
std::string utf8ToSystem(const std::string& text, bool)
{
   return text;
}

std::string systemToUtf8(const std::string& text, int)
{
   return text;
}

std::string systemToUtf8(const std::string& text)
{
   return text;
}

// Conversion goes byte by byte through std::toupper under the current C locale. The cast to
// unsigned char keeps bytes above 0x7F from being passed as negative values.
std::string toUpper(const std::string& text)
{
   std::string result(text);
   for (char& c : result)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
   return result;
}

std::string toLower(const std::string& text)
{
   std::string result(text);
   for (char& c : result)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
   return result;
}

bool isalpha(wchar_t c)
{
   return inTable(alphaTable(), c);
}

bool isalnum(wchar_t c)
{
   return inTable(alnumTable(), c);
}

// Returns the text from the last dot on, dot included, so "a.tar.gz" gives ".gz". The dot may sit
// in a directory name: "dir.d/file" gives ".d/file". Text without a dot gives an empty string.
std::string getExtension(const std::string& text)
{
   const std::string::size_type dot = text.rfind('.');
   return dot == std::string::npos ? std::string() : text.substr(dot);
}

// Line feeds are counted from the end. The one that makes the count exceed maxLines marks the cut,
// and everything before it is erased; that line feed itself stays. With maxLines 1, "a\nb\nc"
// becomes "\nb\nc". Text of at most 2 * maxLines bytes, or a negative maxLines, is left alone and
// gives false.
bool trimLeadingLines(int maxLines, std::string* pText)
{
   if (maxLines < 0 || pText->size() <= 2 * static_cast<std::size_t>(maxLines))
      return false;

   int lineFeeds = 0;
   for (std::string::size_type i = pText->size(); i > 0; --i)
   {
      if ((*pText)[i - 1] == '\n' && ++lineFeeds > maxLines)
      {
         pText->erase(0, i - 1);
         return true;
      }
   }
   return false;
}

std::string strippedOfBackQuotes(const std::string& text)
{
   if (text.size() < 2)
      return text;
   // Each end loses a back quote on its own, so "`a" gives "a". Text shorter than two bytes comes
   // back unchanged, even a lone back quote.
   const std::string::size_type begin = text.front() == '`' ? 1 : 0;
   const std::string::size_type end = text.back() == '`' ? text.size() - 1 : text.size();
   return text.substr(begin, end - begin);
}

// A single or double quote is removed from each end on its own, with no matching pair needed: 'a"
// becomes a.
void stripQuotes(std::string* pText)
{
   if (pText->empty())
      return;
   if (pText->front() == '\'' || pText->front() == '"')
      pText->erase(0, 1);
   if (!pText->empty() && (pText->back() == '\'' || pText->back() == '"'))
      pText->erase(pText->size() - 1);
}

std::string strippedOfQuotes(const std::string& text)
{
   // Unlike stripQuotes, this removes only a matching pair of the same quote, back quote included.
   // A lone quote is shorter than two bytes and is kept.
   if (text.size() >= 2 && text.front() == text.back() &&
       (text.front() == '\'' || text.front() == '"' || text.front() == '`'))
   {
      return text.substr(1, text.size() - 2);
   }
   return text;
}

std::size_t countNewlines(const std::string& text)
{
   return countNewlines(text.begin(), text.end());
}

std::size_t countNewlines(const std::wstring& text)
{
   return countNewlines(text.begin(), text.end());
}

// The length check comes first, so std::equal never reads past the text. An empty prefix always
// matches.
bool isPrefixOf(const std::string& text, const std::string& prefix)
{
   return prefix.size() <= text.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

// Each byte is std::rand() % 255, a value from 0 to 254, so 0xFF never occurs. The bytes follow
// the seed given to srand.
std::string makeRandomByteString(std::uint64_t length)
{
   std::string bytes;
   bytes.reserve(length);
   for (std::uint64_t i = 0; i < length; ++i)
      bytes.push_back(static_cast<char>(std::rand() % 255));
   return bytes;
}

// Greedy: each sought byte takes its earliest occurrence after the previous match. Text "abcabc"
// with sought "ac" gives {0, 2}. On false, *pIndices keeps the indices found so far.
bool subsequenceIndices(const std::string& text,
                        const std::string& sought,
                        std::vector<int>* pIndices)
{
   pIndices->clear();
   pIndices->reserve(sought.size());
   std::string::size_type next = 0;
   for (char c : sought)
   {
      const std::string::size_type found = text.find(c, next);
      if (found == std::string::npos)
         return false;
      pIndices->push_back(static_cast<int>(found));
      next = found + 1;
   }
   return true;
}

// Unlike the bool form, a byte that cannot be found is skipped, and matching goes on from the same
// place. Text "abc" with sought "axc" gives {0, 2}.
std::vector<int> subsequenceIndices(const std::string& text, const std::string& sought)
{
   std::vector<int> indices;
   indices.reserve(sought.size());
   std::string::size_type next = 0;
   for (char c : sought)
   {
      const std::string::size_type found = text.find(c, next);
      if (found == std::string::npos)
         continue;
      indices.push_back(static_cast<int>(found));
      next = found + 1;
   }
   return indices;
}

// Checks whether the first min(length, sought.size()) bytes of sought occur in order in text,
// matched greedily. Text "xaybz" with sought "abq" and length 2: wanted is 2, 'a' matches at 1 and
// 'b' at 3, so the result is true.
bool isSubsequence(const std::string& text, const std::string& sought, std::uint64_t length)
{
   if (length == 0)
      return true;
   const std::uint64_t wanted = std::min<std::uint64_t>(length, sought.size());
   if (wanted == 0)
      return true;
   // More wanted bytes than the text holds can never all be found.
   if (wanted > text.size())
      return false;

   std::uint64_t index = 0;
   for (char c : text)
   {
      if (c == sought[index] && ++index == wanted)
         return true;
   }
   return false;
}

bool isSubsequence(const std::string& text, const std::string& sought)
{
   return isSubsequence(text, sought, static_cast<std::uint64_t>(sought.size()));
}

bool isSubsequence(const std::string& text,
                   const std::string& sought,
                   std::uint64_t length,
                   bool caseInsensitive)
{
   if (!caseInsensitive)
      return isSubsequence(text, sought, length);
   // Both strings are lowered with boost's to_lower_copy under the default locale before the plain
   // comparison.
   return isSubsequence(boost::algorithm::to_lower_copy(text),
                        boost::algorithm::to_lower_copy(sought), length);
}

bool isSubsequence(const std::string& text, const std::string& sought, bool caseInsensitive)
{
   return isSubsequence(text, sought, static_cast<std::uint64_t>(sought.size()), caseInsensitive);
}

// Attribute values also turn CR and LF into numeric references. Each table is built once, as a
// local static.
std::string htmlEscape(const std::string& text, bool isAttributeValue)
{
   static const EscapeTable s_text = {{'<', "&lt;"},    {'>', "&gt;"},    {'&', "&amp;"},
                                      {'\'', "&#x27;"}, {'"', "&quot;"},  {'/', "&#x2F;"}};
   static const EscapeTable s_attribute = {{'<', "&lt;"},    {'>', "&gt;"},   {'&', "&amp;"},
                                           {'\'', "&#x27;"}, {'"', "&quot;"}, {'/', "&#x2F;"},
                                           {'\r', "&#13;"},  {'\n', "&#10;"}};
   return isAttributeValue ? s_attribute(text) : s_text(text);
}

std::string jsLiteralEscape(const std::string& text)
{
   static const EscapeTable s_table = {
      {'\\', "\\\\"}, {'\'', "\\'"}, {'"', "\\\""}, {'\r', "\\r"}, {'\n', "\\n"}};
   return s_table(text);
}

// Differs from jsLiteralEscape only in leaving the single quote as it is.
std::string jsonLiteralEscape(const std::string& text)
{
   static const EscapeTable s_table = {{'\\', "\\\\"}, {'"', "\\\""}, {'\r', "\\r"}, {'\n', "\\n"}};
   return s_table(text);
}

std::string singleQuotedStrEscape(const std::string& text)
{
   static const EscapeTable s_table = {{'\\', "\\\\"}, {'\'', "\\'"}};
   return s_table(text);
}

// Only & and < are escaped. Order does not matter, since each byte is replaced once in a single
// pass, so "&lt;" comes out as "&amp;lt;".
std::string textToHtml(const std::string& text)
{
   static const EscapeTable s_table = {{'&', "&amp;"}, {'<', "&lt;"}};
   return s_table(text);
}

// Drops bytes 0x00 to 0x08 and 0x0E to 0x1F. Tab, LF, VT, FF and CR (0x09 to 0x0D) are kept, and
// so is every byte from 0x20 up, DEL included.
std::string filterControlChars(const std::string& text)
{
   std::string result;
   result.reserve(text.size());
   for (char c : text)
   {
      const unsigned char byte = static_cast<unsigned char>(c);
      if (byte <= 0x08 || (byte >= 0x0E && byte <= 0x1F))
         continue;
      result.push_back(c);
   }
   return result;
}

// Every line break becomes the target break: CR LF, a lone CR, a lone LF, or the UTF-8 form of
// U+2028 or U+2029. With LineEndingCrLf, "a\rb\nc\r\n" becomes "a\r\nb\r\nc\r\n".
// LineEndingPlatform gives LF; any other value leaves the text untouched.
void convertLineEndings(std::string* pText, LineEnding type)
{
   const char* lineBreak;
   switch (type)
   {
      case LineEndingCrLf:
         lineBreak = "\r\n";
         break;
      case LineEndingLf:
      case LineEndingPlatform:
         lineBreak = "\n";
         break;
      default:
         return;
   }

   const std::string& text = *pText;
   std::string result;
   result.reserve(text.size() + text.size() / 10);
   for (std::string::size_type i = 0; i < text.size(); ++i)
   {
      const char c = text[i];
      if (c == '\r')
      {
         // A CR followed by LF is one break, not two.
         if (i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
         result.append(lineBreak);
      }
      else if (c == '\n')
      {
         result.append(lineBreak);
      }
      else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9'))
      {
         // U+2028 LINE SEPARATOR and U+2029 PARAGRAPH SEPARATOR
         i += 2;
         result.append(lineBreak);
      }
      else
      {
         result.push_back(c);
      }
   }
   pText->swap(result);
}

// Leading blank lines are skipped. The header is the run of consecutive lines, from the first
// non-blank one, in which prefixPattern finds a match; the match's length is cut from the start of
// each line. With prefix "^#\s?", lines "# a", "# b", "x" give "a\nb\n". The result is appended to
// *pHeader, and the function returns false when all lines are blank or the first non-blank one
// does not match.
bool extractCommentHeader(const std::string& contents,
                          const std::string& prefixPattern,
                          std::string* pHeader)
{
   // The lines, split at each CR LF or LF.
   std::vector<std::string> lines = algorithm::split(contents, "\n");
   for (std::string& line : lines)
   {
      if (!line.empty() && line.back() == '\r')
         line.pop_back();
   }

   static const boost::regex s_blank("^\\s*$");
   std::vector<std::string>::const_iterator it = lines.begin();
   while (it != lines.end() && boost::regex_match(*it, s_blank))
      ++it;
   if (it == lines.end())
      return false;

   const boost::regex prefix(prefixPattern);
   boost::smatch match;
   if (!boost::regex_search(*it, match, prefix))
      return false;

   for (; it != lines.end(); ++it)
   {
      if (!boost::regex_search(*it, match, prefix))
         break;
      const std::string::size_type length = static_cast<std::string::size_type>(match.length());
      pHeader->append(it->substr(std::min(length, it->size())));
      pHeader->append("\n");
   }
   return true;
}

// Packs up to four dot-separated numbers, each from 0 to 65535, into 16-bit fields from the top:
// "1.2.3" gives (1 << 48) + (2 << 32) + (3 << 16). Parts after the fourth are ignored. A part that
// is not a number, or is too large, gives false and leaves *pVersion unchanged.
bool parseVersion(const std::string& text, std::uint64_t* pVersion)
{
   const std::vector<std::string> pieces = algorithm::split(text, ".");
   std::uint64_t version = 0;
   for (std::size_t i = 0; i < pieces.size() && i < 4; ++i)
   {
      std::uint16_t part;
      try
      {
         part = boost::lexical_cast<std::uint16_t>(pieces[i]);
      }
      catch (const boost::bad_lexical_cast&)
      {
         return false;
      }
      version += static_cast<std::uint64_t>(part) << (48 - 16 * i);
   }
   if (pVersion)
      *pVersion = version;
   return true;
}

}  // namespace string_utils
}  // namespace core
}  // namespace quarvel
