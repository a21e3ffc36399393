// The parameters of the start test and of the stand-ins' operations.
#pragma once

#include <cstdint>
#include <string>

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
inline base::Status DecodeJson(const Json& j, BootVM& v) {
  return base::ObjectReader(j)
      .Get("wait_minutes", v.wait_minutes)
      .Get("keep", v.keep)
      .Get("controller", v.controller)
      .Done();
}
struct BootParams : onePointParams {
  BootVM vm;
};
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
inline base::Status DecodeJson(const Json& j, InstantVM& v) {
  return base::ObjectReader(j)
      .Get("wait_minutes", v.wait_minutes)
      .Get("dir", v.dir)
      .Get("network", v.network)
      .Get("name", v.name)
      .Get("controller", v.controller)
      .Get("mirror_after_seconds", v.mirror_after_seconds)
      .Get("resume_dir", v.resume_dir)
      .Get("no_mirror", v.no_mirror)
      .Done();
}
struct InstantParams : onePointParams {
  std::string instant_run_id;
  InstantVM vm;
};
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
inline base::Status DecodeJson(const Json& j, InstantEndParams& p) {
  return base::ObjectReader(j).Get("dir", p.dir).Get("remove", p.remove).Done();
}

struct KeepParams {
  std::string dir, name, storage, network;
};
inline base::Status DecodeJson(const Json& j, KeepParams& p) {
  return base::ObjectReader(j)
      .Get("dir", p.dir)
      .Get("name", p.name)
      .Get("storage", p.storage)
      .Get("network", p.network)
      .Done();
}


}  // namespace quorvane::starttest
