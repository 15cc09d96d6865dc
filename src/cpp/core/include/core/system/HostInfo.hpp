/*
 * HostInfo.hpp
 *
 * Processor count, load averages and interface addresses of the host.
 */

#ifndef CORE_SYSTEM_HOST_INFO_HPP
#define CORE_SYSTEM_HOST_INFO_HPP

#include <string>
#include <vector>

#include <core/Error.hpp>

namespace quarvel {
namespace core {
namespace system {

struct SysInfo
{
   SysInfo() : cores(0), load1(0.0), load5(0.0), load15(0.0) {}
   unsigned cores;
   double load1;
   double load5;
   double load15;
};

// The number of hardware threads, then the load averages. cores is written also when reading the
// load averages fails.
Error systemInformation(SysInfo* pSysInfo);

struct IpAddress
{
   std::string name;   // the interface name
   std::string addr;   // the numeric address text
};

// Appends one entry per IPv4 interface address (and IPv6 ones when asked); the vector is not
// cleared first. An address whose text cannot be formed is logged and skipped.
Error ipAddresses(std::vector<IpAddress>* pAddresses, bool includeIPv6 = false);

} // namespace system
} // namespace core
} // namespace quarvel

#endif // CORE_SYSTEM_HOST_INFO_HPP
