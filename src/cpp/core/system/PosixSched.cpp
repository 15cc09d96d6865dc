/*
 * PosixSched.cpp
 *
 * CPU affinity of the calling process.
 */

#include <core/system/CpuAffinity.hpp>

#include <sched.h>
#include <unistd.h>

#include <cerrno>

namespace quarvel {
namespace core {
namespace system {

namespace {

// The processor mask handed to the kernel: 1024 bits.
constexpr std::size_t kMaxCpus = CPU_SETSIZE;

} // anonymous namespace

int cpuCount()
{
   // Counts online processors. A sysconf failure comes back as -1.
   return static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
}

CpuAffinity emptyCpuAffinity()
{
   int count = cpuCount();
   // A failed or zero count gives an empty vector rather than a negative size.
   return CpuAffinity(count > 0 ? static_cast<std::size_t>(count) : 0, false);
}

bool isCpuAffinityEmpty(const CpuAffinity& cpus)
{
   // An empty vector counts as empty too.
   for (bool cpu : cpus)
   {
      if (cpu)
         return false;
   }
   return true;
}

Error getCpuAffinity(CpuAffinity* pCpus)
{
   cpu_set_t mask;
   CPU_ZERO(&mask);
   // A pid of 0 means the calling thread.
   if (::sched_getaffinity(0, sizeof(mask), &mask) == -1)
      return systemError(errno, ERROR_LOCATION);

   int count = cpuCount();
   pCpus->clear();
   // The result has one entry per online CPU. Indices at or beyond kMaxCpus are reported as false,
   // so with 2048 online CPUs the last 1024 entries are false.
   for (int i = 0; i < count; ++i)
      pCpus->push_back(static_cast<std::size_t>(i) < kMaxCpus && CPU_ISSET(i, &mask));
   return Success();
}

Error setCpuAffinity(const CpuAffinity& cpus)
{
   cpu_set_t mask;
   CPU_ZERO(&mask);
   // Entries past CPU_SETSIZE are dropped. An all-false vector makes the mask empty, which
   // sched_setaffinity rejects with EINVAL.
   for (std::size_t i = 0; i < cpus.size() && i < kMaxCpus; ++i)
   {
      if (cpus[i])
         CPU_SET(i, &mask);
   }
   if (::sched_setaffinity(0, sizeof(mask), &mask) == -1)
      return systemError(errno, ERROR_LOCATION);
   return Success();
}

} // namespace system
} // namespace core
} // namespace quarvel
