/*
 * InChild.hpp
 */

#ifndef TESTS_CORE_SYSTEM_IN_CHILD_HPP
#define TESTS_CORE_SYSTEM_IN_CHILD_HPP

namespace quarvel {
namespace core {
namespace system {

// Runs the body as the statement of a gtest exit test, which runs it in a forked child:
// EXPECT_EXIT(inChild([&] { ...; ::_exit(0); }), testing::ExitedWithCode(0), "").
// The parentheses keep the commas of the body out of the macro's argument list.
template <typename Body>
void inChild(Body body)
{
   body();
}

} // namespace system
} // namespace core
} // namespace quarvel

#endif // TESTS_CORE_SYSTEM_IN_CHILD_HPP
