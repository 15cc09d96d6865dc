/*
 * PosixHostInfo.cpp
 */

#include <core/system/HostInfo.hpp>

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>

#include <cerrno>

#include <boost/thread/thread.hpp>

#include <core/Log.hpp>

namespace quarvel {
namespace core {
namespace system {

Error systemInformation(SysInfo* pSysInfo)
{
   // Set before sysinfo is called, so cores is filled even when sysinfo fails.
   // hardware_concurrency gives 0 when the count is unknown.
   pSysInfo->cores = boost::thread::hardware_concurrency();

   struct sysinfo info;
   if (::sysinfo(&info) == -1)
      return systemError(errno, ERROR_LOCATION);

   // The kernel gives the load averages in fixed point with 16 fractional bits.
   const float scale = 1.0f / 65536.0f;
   // For example, a raw value of 98304 gives 98304 / 65536 = 1.5. The product is computed in
   // float, so it has float precision.
   pSysInfo->load1 = static_cast<double>(info.loads[0] * scale);
   pSysInfo->load5 = static_cast<double>(info.loads[1] * scale);
   pSysInfo->load15 = static_cast<double>(info.loads[2] * scale);
   return Success();
}

// Appends one entry per interface address that is IPv4, or IPv6 when includeIPv6 is set. Entries
// with no address or another family are skipped. An interface with several addresses appears
// several times, and pAddresses is not cleared first.
Error ipAddresses(std::vector<IpAddress>* pAddresses, bool includeIPv6)
{
   struct ifaddrs* pList = nullptr;
   if (::getifaddrs(&pList) == -1)
      return systemError(errno, ERROR_LOCATION);

   for (struct ifaddrs* pEntry = pList; pEntry != nullptr; pEntry = pEntry->ifa_next)
   {
      if (pEntry->ifa_addr == nullptr)
         continue;

      int family = pEntry->ifa_addr->sa_family;
      // getnameinfo needs the size of the family's own sockaddr type.
      socklen_t length;
      if (family == AF_INET)
         length = sizeof(struct sockaddr_in);
      else if (family == AF_INET6 && includeIPv6)
         length = sizeof(struct sockaddr_in6);
      else
         continue;

      char host[NI_MAXHOST];
      int result = ::getnameinfo(pEntry->ifa_addr, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
      if (result != 0)
      {
         // EAI_SYSTEM means errno holds the cause. Other getnameinfo codes become EINVAL carrying
         // the gai_strerror text. A failing entry is logged and skipped, not fatal.
         Error error = systemError(result == EAI_SYSTEM ? errno : EINVAL, ::gai_strerror(result), ERROR_LOCATION);
         log::logError(error, ERROR_LOCATION);
         continue;
      }

      IpAddress address;
      address.name = pEntry->ifa_name != nullptr ? pEntry->ifa_name : "";
      address.addr = host;
      pAddresses->push_back(address);
   }

   ::freeifaddrs(pList);
   return Success();
}

} // namespace system
} // namespace core
} // namespace quarvel
