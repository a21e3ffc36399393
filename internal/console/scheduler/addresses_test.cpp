#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/console/scheduler/scheduler.h"

namespace quorvane::scheduler {
namespace {

TEST(AddressSet, CountsAddressesOfInterfacesThatAreUpWithoutLinkLocalOnesSorted) {
  auto up = [](std::string ip) { return InterfaceAddress{.up = true, .loopback = false, .ip = std::move(ip)}; };
  struct Case {
    const char* what;
    std::vector<InterfaceAddress> list;
    const char* want;
  } cases[] = {
      {"none", {}, ""},
      {"sorted by bytes, IPv6 beside IPv4", {up("192.168.1.20"), up("10.0.0.5"), up("fd00::5")},
       "10.0.0.5,192.168.1.20,fd00::5"},
      {"an interface that is down", {InterfaceAddress{.up = false, .ip = "10.0.0.5"}, up("10.0.0.6")}, "10.0.0.6"},
      {"loopback", {InterfaceAddress{.up = true, .loopback = true, .ip = "127.0.0.1"}}, ""},
      {"link-local IPv4 and IPv6", {up("169.254.10.1"), up("fe80::1"), up("febf::1"), up("fec0::1")}, "fec0::1"},
      {"169.255 and 169.253 are no link-local addresses", {up("169.255.0.1"), up("169.253.0.1")},
       "169.253.0.1,169.255.0.1"},
      {"texts that are no address",
       {up(""), up("10.0.0"), up("10.0.0.256"), up("010.0.0.1"), up("1::2::3"), up("12345::1"), up("1:2:3:4:5:6:7"),
        up("gg::1"), up("1:2:3:4:5:6:7:8")},
       "1:2:3:4:5:6:7:8"},
      {"IPv4 in IPv6 and the unspecified address", {up("::ffff:10.0.0.1"), up("::")}, "::,::ffff:10.0.0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressSetOf(c.list), c.want) << c.what;
}

TEST(AddressSet, EqualsThePythonOracleOverIpAddr) {
  if (base::FindProgram("ip").empty()) GTEST_SKIP() << "`ip` (iproute2) is missing: apt-get install iproute2";
  std::string python = base::FindProgram("python3");
  ASSERT_FALSE(python.empty()) << "python3 is missing";
  auto py = base::RunProcess({python, QUORVANE_SCHEDULER_TESTDATA "/address_set.py"});
  ASSERT_TRUE(py) << py.error().Message();
  ASSERT_EQ(py->exitCode, 0) << py->err;
  std::string want = py->out;
  while (!want.empty() && (want.back() == '\n' || want.back() == '\r')) want.pop_back();
  EXPECT_EQ(addressSet(), want);
}

}  // namespace
}  // namespace quorvane::scheduler
