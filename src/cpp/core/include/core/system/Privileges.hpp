/*
 * Privileges.hpp
 *
 * Dropping and restoring the process's user and group ids, each change verified.
 */

#ifndef CORE_SYSTEM_PRIVILEGES_HPP
#define CORE_SYSTEM_PRIVILEGES_HPP

#include <string>

#include <core/Error.hpp>

namespace quarvel {
namespace core {
namespace system {

// Switches the effective ids to the user's and keeps the previous effective ids as the saved ids,
// so that restorePriv can return to them.
Error temporarilyDropPriv(const std::string& username);

// Switches real, effective and saved ids to the user's for good.
Error permanentlyDropPriv(const std::string& username);

// Returns the effective ids to the saved ones.
Error restorePriv();

// Returns the effective ids to root's.
Error restoreRoot();

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_PRIVILEGES_HPP
