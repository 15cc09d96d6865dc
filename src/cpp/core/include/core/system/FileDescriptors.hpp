/*
 * FileDescriptors.hpp
 *
 * Descriptor housekeeping: listing and closing the open descriptors of a process, the descriptor
 * list that a parent sends to a freshly forked child so that the child can close what it inherited
 * with async-signal-safe calls only, and pointing the standard streams at /dev/null.
 */

#ifndef CORE_SYSTEM_FILE_DESCRIPTORS_HPP
#define CORE_SYSTEM_FILE_DESCRIPTORS_HPP

#include <vector>

#include <core/Error.hpp>
#include <core/system/ProcessSettings.hpp>

namespace quarvel {
namespace core {
namespace system {

// The entries of /proc/<pid>/fd as numbers, appended in listing order (the vector is not
// cleared). An entry whose name is not a number is logged and skipped.
Error getOpenFds(PidType pid, std::vector<unsigned int>* pFds);
Error getOpenFds(std::vector<unsigned int>* pFds);

// Close every open descriptor of the current process from 0 (all) or from 3 (all but the
// standard streams) upward. EBADF is ignored; another failure stops and is returned.
Error closeAllFileDescriptors();
Error closeNonStdFileDescriptors();

// Closes 0, 1 and 2, ignoring failures.
void closeStdFileDescriptors();

// The parent's side of the descriptor list: writes every open descriptor of the child to the
// pipe as a 4-byte integer in host byte order, then the end marker -1. fdStart does not filter
// the list; the child's reader applies its own lower bound. A failed listing is returned after
// the end marker has been written.
Error closeChildFileDescriptorsFrom(PidType childPid, int pipeFd, unsigned int fdStart);

// Opens /dev/null for reading and writing and duplicates it twice, so that with 0, 1 and 2
// closed beforehand they all refer to /dev/null. Each failing step is logged.
void attachStdFileDescriptorsToDevNull();

// closeStdFileDescriptors(), attachStdFileDescriptorsToDevNull(), then stdio synchronisation.
void setStandardStreamsToDevNull();

// Safe in a child forked from a multi-threaded process: these allocate nothing and make only
// read and close calls.
namespace signal_safe {

// The child's side of the descriptor list: reads values from the pipe until the end marker, the
// end of the pipe or a failed read, closing each value v with fdStart <= v < fdLimit. When no
// value came, every descriptor from fdStart to fdLimit - 1 is closed instead, with an unlimited
// fdLimit capped at 1024 as in closeNonStdFileDescriptors.
void closeFileDescriptorsFromParent(int pipeFd, unsigned int fdStart, RLimitType fdLimit);

// Closes every descriptor from 3 to fdLimit - 1, ignoring failures. An unlimited fdLimit
// (RLIM_INFINITY) is capped at 1024, so descriptors from 1024 upward stay open: closing up to the
// unlimited value would take 2^64 calls. Callers that may hold such descriptors pass the real
// limit, or send the child the list of what it holds (closeFileDescriptorsFromParent).
void closeNonStdFileDescriptors(RLimitType fdLimit);

} // namespace signal_safe

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_FILE_DESCRIPTORS_HPP
