/*
 * Algorithm.hpp
 *
 * Small algorithms over texts.
 */

#ifndef QUARVEL_CORE_ALGORITHM_HPP
#define QUARVEL_CORE_ALGORITHM_HPP

#include <cstddef>
#include <string>
#include <vector>

namespace quarvel {
namespace core {
namespace algorithm {

// The pieces of `text` between the occurrences of the delimiter literal, found left to right
// without overlap; empty pieces count ("a,,b," gives "a", "", "b", ""), and an empty text gives
// one empty piece. An empty delimiter gives one piece per character.
template <std::size_t N>
std::vector<std::string> split(const std::string& text, const char (&delimiter)[N])
{
   const std::string delim(delimiter, N - 1);
   std::vector<std::string> pieces;

   if (delim.empty())
   {
      for (char c : text)
         pieces.push_back(std::string(1, c));
      return pieces;
   }

   std::string::size_type start = 0;
   for (;;)
   {
      const std::string::size_type found = text.find(delim, start);
      if (found == std::string::npos)
         break;
      pieces.push_back(text.substr(start, found - start));
      start = found + delim.size();
   }
   pieces.push_back(text.substr(start));
   return pieces;
}

}  // namespace algorithm
}  // namespace core
}  // namespace quarvel

#endif  // QUARVEL_CORE_ALGORITHM_HPP
