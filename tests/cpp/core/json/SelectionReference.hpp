/*
 * SelectionReference.hpp
 *
 * Test helper: what a selective parse must give, made the slow way: the whole parse, then the
 * members that the selection does not name dropped from the value. Shared by the selection tests
 * and the selection fuzzer.
 */

#ifndef QUARVEL_TESTS_CORE_JSON_SELECTION_REFERENCE_HPP
#define QUARVEL_TESTS_CORE_JSON_SELECTION_REFERENCE_HPP

#include <string>
#include <vector>

#include <core/json/Json.hpp>

namespace quarvel {
namespace tests {

// Keeps of an object the named members (each filtered by its own selection when it has one); an
// array hands the selection on to its elements; anything else stays as it is.
inline void keepSelected(const std::vector<core::json::Selection::Member>& members,
                         core::json::Value* value)
{
   if (value->isArray())
   {
      for (core::json::Value& element : value->getArray())
         keepSelected(members, &element);
      return;
   }
   if (!value->isObject())
      return;
   core::json::Object kept;
   for (const core::json::Selection::Member& member : members)
   {
      core::json::Object::iterator found = value->getObject().find(member.name);
      if (found == value->getObject().end())
         continue;
      core::json::Value& memberValue = kept[member.name];
      memberValue = std::move(found->second);
      if (!member.members.empty())
         keepSelected(member.members, &memberValue);
   }
   *value = core::json::Value(std::move(kept));
}

// The outcome of a parse: whether it succeeded and, when it did, the value.
struct ParseOutcome
{
   bool ok = false;
   core::json::Value value;

   bool operator==(const ParseOutcome& other) const
   {
      return ok == other.ok && (!ok || value == other.value);
   }

   std::string describe() const { return ok ? core::json::write(value) : "refused"; }
};

// The whole parse of `text` with what the selection leaves out dropped: a root that is no
// object is kept whole.
inline ParseOutcome referenceSelectiveParse(const std::string& text,
                                            const core::json::Selection& selection)
{
   ParseOutcome outcome;
   outcome.ok = core::json::parse(text, &outcome.value);
   if (outcome.ok && outcome.value.isObject())
      keepSelected(selection.members, &outcome.value);
   return outcome;
}

inline ParseOutcome selectiveParse(const std::string& text, const core::json::Selection& selection)
{
   ParseOutcome outcome;
   outcome.ok = core::json::parse(text, selection, &outcome.value);
   return outcome;
}

}  // namespace tests
}  // namespace quarvel

#endif
