// The parameters of the start test and of the stand-ins' operations.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/archive/target.h"
#include "internal/base/json.h"
#include "internal/engine/repoaccess/params.h"

namespace quorvane::starttest {

using base::Json;
using repoaccess::EncryptionParam;
using repoaccess::PointRef;
using repoaccess::onePointParams;
using repoaccess::readOnePoint;

struct BootVM {
  int64_t wait_minutes = 0;
  bool keep = false;
  std::string controller;
};
// The pointer has no name and is not read; its type alone picks the overload, so a caller needs no
// object. Each entry ties a JSON name to a member, so a new field of BootVM also needs an entry
// here.
inline auto JsonFieldsOf(const BootVM*) {
  using base::JsonField;
  using V = BootVM;
  return std::tuple{JsonField{"wait_minutes", &V::wait_minutes},
                    JsonField{"keep", &V::keep},
                    JsonField{"controller", &V::controller}};
}
struct BootParams : onePointParams {
  BootVM vm;
};
// The reader that readOnePoint returns is carried on here, so the fields of the point and vm come
// from the same object and one status covers both.
inline base::Status DecodeJson(const Json& j, BootParams& p) {
  return readOnePoint(j, p)
      .Get("vm", p.vm)
      .Done();
}

struct InstantVM {
  int64_t wait_minutes = 0, mirror_after_seconds = 0;
  std::string dir, network, name, controller, resume_dir;
  bool no_mirror = false;
};
inline auto JsonFieldsOf(const InstantVM*) {
  using base::JsonField;
  using V = InstantVM;
  return std::tuple{JsonField{"wait_minutes", &V::wait_minutes},
                    JsonField{"dir", &V::dir},
                    JsonField{"network", &V::network},
                    JsonField{"name", &V::name},
                    JsonField{"controller", &V::controller},
                    JsonField{"mirror_after_seconds", &V::mirror_after_seconds},
                    JsonField{"resume_dir", &V::resume_dir},
                    JsonField{"no_mirror", &V::no_mirror}};
}
struct InstantParams : onePointParams {
  std::string instant_run_id;
  InstantVM vm;
};
// instant_run_id stands beside vm in the request, not inside it.
inline base::Status DecodeJson(const Json& j, InstantParams& p) {
  return readOnePoint(j, p)
      .Get("instant_run_id", p.instant_run_id)
      .Get("vm", p.vm)
      .Done();
}

struct InstantEndParams {
  std::string dir;
  bool remove = false;
};
inline auto JsonFieldsOf(const InstantEndParams*) {
  using base::JsonField;
  using P = InstantEndParams;
  return std::tuple{JsonField{"dir", &P::dir},
                    JsonField{"remove", &P::remove}};
}

struct KeepParams {
  std::string dir, name, storage, network;
};
inline auto JsonFieldsOf(const KeepParams*) {
  using base::JsonField;
  using P = KeepParams;
  return std::tuple{JsonField{"dir", &P::dir},
                    JsonField{"name", &P::name},
                    JsonField{"storage", &P::storage},
                    JsonField{"network", &P::network}};
}


}  // namespace quorvane::starttest
