// The start-medium operations on USB sticks.
#include "cmd/quorvane-plugin-image/codes.h"
#include "cmd/quorvane-plugin-image/operations.h"
#include "internal/base/process.h"
#include "internal/stickmedia/sticks.h"

namespace quorvane::pluginimage {

namespace {
base::Error noMedia() {
  return unsupported("this device cannot build a start medium: it needs Windows x64 with the Windows ADK and its WinPE add-on");
}

// The test disk image that may stand in for a stick.
std::string testImage() { return base::GetEnv("QUORVANE_MEDIA_TEST_VHDX").value_or(""); }
}  // namespace

Answer mediaTargets() {
  if (!mediaSupported()) return base::Fail(noMedia());
  auto disks = stickmedia::ListDisks();
  if (!disks)
    return base::Fail(base::Error::Coded(CodeInternal, "the disks cannot be listed: " + disks.error().Message(), false));
  OrderedJson targets = OrderedJson::array();
  for (const auto& t : stickmedia::Sticks(*disks, testImage())) targets.push_back(OrderedJson(stickmedia::ToJson(t)));
  return OrderedJson{{"targets", targets}};
}

}  // namespace quorvane::pluginimage
