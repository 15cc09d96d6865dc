/*
 * CpuAffinity.hpp
 *
 * The set of processors on which the calling process may run, as one flag per processor.
 */

#ifndef CORE_SYSTEM_CPU_AFFINITY_HPP
#define CORE_SYSTEM_CPU_AFFINITY_HPP

#include <vector>

#include <core/Error.hpp>

namespace quarvel {
namespace core {
namespace system {

// Entry i is true when the process may run on processor i.
typedef std::vector<bool> CpuAffinity;

// The number of processors online.
int cpuCount();

// cpuCount() entries, all false.
CpuAffinity emptyCpuAffinity();

// True when no entry is true (also for an empty vector).
bool isCpuAffinityEmpty(const CpuAffinity& cpus);

// Reads the calling process's affinity: cpuCount() entries. The output is unchanged on failure.
Error getCpuAffinity(CpuAffinity* pCpus);

// Restricts the calling process to the processors whose entries are true; entries from 1024 on
// are ignored. A set without any allowed processor is refused by the system (EINVAL).
Error setCpuAffinity(const CpuAffinity& cpus);

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_CPU_AFFINITY_HPP
