// Feeds arbitrary bytes to the selective JSON parse and to the whole parse: the selective parse
// must accept exactly the texts that the whole parse accepts, and give what the whole parse gives
// with the members that the selection leaves out dropped. The first byte picks the selection.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <core/json/Json.hpp>

#include "core/json/SelectionReference.hpp"

using namespace quarvel;

namespace {

const core::json::Selection& selectionNumber(unsigned which)
{
   static const core::json::Selection selections[] = {
      // the pod watch's
      {{{"type", {}},
        {"object",
         {{"kind", {}}, {"metadata", {{"name", {}}, {"labels", {}}}}, {"status", {}}}}}},
      // nested selections under arrays, and a member kept whole beside passed-over ones
      {{{"a", {}}, {"b", {{"c", {}}, {"d", {{"e", {}}}}}}}},
      // nothing kept of the root object
      {},
   };
   return selections[which % (sizeof(selections) / sizeof(selections[0]))];
}

}  // anonymous namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
   if (size < 1)
      return 0;
   const core::json::Selection& selection = selectionNumber(data[0]);
   const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

   const tests::ParseOutcome expected = tests::referenceSelectiveParse(text, selection);
   const tests::ParseOutcome actual = tests::selectiveParse(text, selection);
   if (!(expected == actual))
   {
      std::fprintf(stderr, "selective parse differs: expected %s, got %s\n",
                   expected.describe().c_str(), actual.describe().c_str());
      std::abort();
   }
   return 0;
}
