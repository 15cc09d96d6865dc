/*
 * HostTests.cpp
 *
 * UUIDs, host information and CPU affinity.
 */

#include <core/system/CpuAffinity.hpp>
#include <core/system/HostInfo.hpp>
#include <core/system/Uuid.hpp>

#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "InChild.hpp"

namespace quarvel {
namespace core {
namespace system {
namespace {

// Also true for the empty string.
bool isLowerHex(const std::string& text)
{
   return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(UuidTest, Forms)
{
   std::string withDashes = generateUuid(true);
   ASSERT_EQ(36u, withDashes.size());
   // Dashes at 8, 13, 18 and 23 split the 36 characters into groups of 8-4-4-4-12.
   for (std::size_t position : { 8u, 13u, 18u, 23u })
      EXPECT_EQ('-', withDashes[position]) << withDashes;
   EXPECT_EQ('4', withDashes[14]) << withDashes;   // version 4, random

   std::string digits = withDashes;
   digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
   EXPECT_TRUE(isLowerHex(digits)) << withDashes;

   std::set<std::string> seen;
   for (int i = 0; i < 50; ++i)
   {
      std::string bare = generateUuid(false);
      EXPECT_EQ(32u, bare.size());
      EXPECT_TRUE(isLowerHex(bare)) << bare;
      seen.insert(bare);
   }
   // A set size of 50 means no two of the 50 bare UUIDs were equal.
   EXPECT_EQ(50u, seen.size());

   for (int i = 0; i < 20; ++i)
   {
      std::string shortened = generateShortenedUuid();
      EXPECT_GE(shortened.size(), 1u);
      EXPECT_LE(shortened.size(), 8u);
      EXPECT_EQ(std::string::npos, shortened.find_first_not_of("0123456789ABCDEF")) << shortened;
      // The shortened form is 1 to 8 uppercase hex digits that never start with '0'.
      EXPECT_NE('0', shortened[0]) << shortened;
   }
}

TEST(HostInfoTest, SystemInformation)
{
   SysInfo info;
   ASSERT_FALSE(systemInformation(&info));
   EXPECT_GE(info.cores, 1u);
   EXPECT_GE(info.load1, 0.0);
   EXPECT_GE(info.load5, 0.0);
   EXPECT_GE(info.load15, 0.0);
}

TEST(HostInfoTest, IpAddressesAppendAndHonourTheIpv6Switch)
{
   // The pre-filled entry stays at index 0, showing that ipAddresses appends.
   std::vector<IpAddress> addresses(1, IpAddress{ "kept", "0.0.0.0" });
   ASSERT_FALSE(ipAddresses(&addresses, false));
   ASSERT_GE(addresses.size(), 1u);
   EXPECT_EQ("kept", addresses[0].name);

   bool loopback = false;
   // Starts at 1 to skip the pre-filled entry. With IPv6 off, no address holds ':', and the
   // loopback address must be among them.
   for (std::size_t i = 1; i < addresses.size(); ++i)
   {
      EXPECT_EQ(std::string::npos, addresses[i].addr.find(':')) << addresses[i].addr;
      EXPECT_FALSE(addresses[i].name.empty());
      loopback = loopback || addresses[i].addr == "127.0.0.1";
   }
   EXPECT_TRUE(loopback);

   std::vector<IpAddress> all;
   ASSERT_FALSE(ipAddresses(&all, true));
   // Minus one discounts the pre-filled entry, which this list lacks.
   EXPECT_GE(all.size(), addresses.size() - 1);
}

TEST(CpuAffinityTest, EmptyAffinity)
{
   EXPECT_EQ(static_cast<std::size_t>(cpuCount()), emptyCpuAffinity().size());
   EXPECT_TRUE(isCpuAffinityEmpty(emptyCpuAffinity()));
   EXPECT_TRUE(isCpuAffinityEmpty(CpuAffinity()));
   // Only the presence of a true entry matters, not the vector's size.
   EXPECT_FALSE(isCpuAffinityEmpty(CpuAffinity{ false, true }));
}

TEST(CpuAffinityTest, ReadsTheCurrentAffinity)
{
   // The pre-filled size of 3 is replaced by cpuCount() entries.
   CpuAffinity cpus(3, true);
   ASSERT_FALSE(getCpuAffinity(&cpus));
   EXPECT_EQ(static_cast<std::size_t>(cpuCount()), cpus.size());
   EXPECT_FALSE(isCpuAffinityEmpty(cpus));
}

TEST(CpuAffinityTest, RestrictsTheProcessInAChild)
{
   CpuAffinity current;
   ASSERT_FALSE(getCpuAffinity(&current));
   std::size_t last = current.size();
   // Walks back past trailing false entries, so chosen becomes the highest CPU the process may
   // use.
   while (last > 0 && !current[last - 1])
      --last;
   ASSERT_GT(last, 0u);
   const int chosen = static_cast<int>(last - 1);

   // Forked so the narrowed affinity does not stay with the test runner.
   EXPECT_EXIT(inChild([&]{
      CpuAffinity one(static_cast<std::size_t>(chosen) + 1, false);
      one[static_cast<std::size_t>(chosen)] = true;
      // Entries past the kernel's mask are ignored.
      one.resize(2000, false);
      one[1500] = true;
      if (setCpuAffinity(one)) ::_exit(4);
      CpuAffinity after;
      if (getCpuAffinity(&after)) ::_exit(5);
      for (std::size_t i = 0; i < after.size(); ++i)
      {
         // Only the chosen CPU may be set afterwards, so the entry at 1500 had no effect.
         if (after[i] != (static_cast<int>(i) == chosen)) ::_exit(6);
      }
      ::_exit(::sched_getcpu() == chosen ? 0 : 7);
   }), testing::ExitedWithCode(0), "");

   CpuAffinity before = current;
   // An all-false mask is rejected with EINVAL, and the getCpuAffinity call after it shows the
   // parent's affinity unchanged.
   Error error = setCpuAffinity(CpuAffinity(current.size(), false));
   EXPECT_EQ(EINVAL, error.code().value());
   ASSERT_FALSE(getCpuAffinity(&current));
   EXPECT_EQ(before, current);
}

} // anonymous namespace
} // namespace system
} // namespace core
} // namespace quarvel
