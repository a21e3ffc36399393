#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

#include "internal/console/scheduler/scheduler.h"

namespace quorvane::scheduler {

std::string addressSet() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return "";
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owned(head, ::freeifaddrs);
  std::vector<InterfaceAddress> list;
  for (ifaddrs* i = head; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (i->ifa_addr->sa_family == AF_INET) {
      raw = &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      raw = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    if (!::inet_ntop(i->ifa_addr->sa_family, raw, text, sizeof text)) continue;
    list.push_back({.up = (i->ifa_flags & IFF_UP) != 0, .loopback = (i->ifa_flags & IFF_LOOPBACK) != 0, .ip = text});
  }
  return addressSetOf(list);
}

}  // namespace quorvane::scheduler
