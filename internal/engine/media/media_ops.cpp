// The start-medium operations on USB sticks: listing the sticks that may be
// written, building a start medium on the chosen one (a point stick or a
// transport stick), and reading the results and backups found on sticks.
#include <fmt/format.h>

#include <algorithm>

#include "imagerepo/copy.h"
#include "imagerepo/dir.h"
#include "imagerepo/index.h"
#include "imagerepo/manifest.h"
#include "imagerepo/mem.h"
#include "imagerepo/refs.h"
#include "imagerepo/verify.h"
#include "imagerepo/wrappers.h"
#include "internal/archive/target.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/raii.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/engine/media/media.h"
#include "internal/engine/protocol/codes.h"
#include "internal/engine/repoaccess/params.h"
#include "internal/engine/repoaccess/point_marks.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/engine/starttest/starttest.h"
#include "internal/stickmedia/builder.h"
#include "internal/stickmedia/sticks.h"

using namespace quorvane::protocol;
using namespace quorvane::repoaccess;
using quorvane::base::Json;
using quorvane::base::OrderedJson;


namespace quorvane::media {

using starttest::mediaSupported;

namespace wp = base::winpath;

namespace {

constexpr int64_t kMiB = int64_t{1} << 20;
constexpr int64_t kMediumRoom = int64_t{1} << 30;  // what the start medium itself takes
constexpr int64_t kMaxStickRoom = 32000 * kMiB;   // the largest partition the build makes

base::Error noMedia() {
  return unsupported("this device cannot build a start medium: it needs Windows x64 with the Windows ADK and its WinPE add-on");
}

// The test disk image that may stand in for a stick.
std::string testImage() { return base::GetEnv("QUORVANE_MEDIA_TEST_VHDX").value_or(""); }

struct MediaDisk {
  int64_t number = -1, size_bytes = 0;
  std::string serial;
};
inline auto JsonFieldsOf(const MediaDisk*) {
  using base::JsonField;
  using D = MediaDisk;
  return std::tuple{JsonField{"number", &D::number},
                    JsonField{"serial", &D::serial},
                    JsonField{"size_bytes", &D::size_bytes}};
}
struct MediaParams {
  MediaDisk disk;
  std::string server, recovery_program, drivers, temp_dir;
  archive::Target target;
  EncryptionParam encryption;
  Json point, transport;
};
base::Status DecodeJson(const Json& j, MediaParams& p) {
  QV_TRY(base::ObjectReader(j)
             .Get("disk", p.disk)
             .Get("server", p.server)
             .Get("recovery_program", p.recovery_program)
             .Get("drivers", p.drivers)
             .Get("temp_dir", p.temp_dir)
             .Get("target", p.target)
             .Get("encryption", p.encryption)
             .Get("point", p.point)
             .Get("transport", p.transport)
             .Done());
  // Both are kept whole later; each is an object when given.
  for (const Json* o : {&p.point, &p.transport}) {
    if (!o->is_null() && !o->is_object()) return base::Failf("json: point and transport must be objects");
  }
  return base::Ok();
}

struct StickPoint {
  std::string id, source;
  bool hasKey = false;
};
// The fields of the point that are read; none when they are not there.
std::optional<StickPoint> readStickPoint(const Json& j) {
  StickPoint p;
  auto rp = j.find("restore_point");
  if (rp == j.end() || !rp->is_object()) return std::nullopt;
  auto id = rp->find("id");
  if (id == rp->end() || !id->is_string()) return std::nullopt;
  p.id = id->get<std::string>();
  auto src = j.find("source");
  if (src == j.end() || !src->is_string()) return std::nullopt;
  p.source = src->get<std::string>();
  auto key = j.find("wrapped_key");
  p.hasKey = key != j.end() && !key->is_null() && !(key->is_string() && key->get<std::string>().empty()) &&
             !((key->is_object() || key->is_array()) && key->empty());
  return p;
}

bool wholeDisk(std::string_view source) {
  std::string s = base::AsciiLower(source);
  if (!s.starts_with("disk")) return false;
  std::string_view n = std::string_view(s).substr(4);
  return !n.empty() && n.size() <= 3 && n.find_first_not_of("0123456789") == std::string_view::npos;
}

// A path of the request that reaches the build's command lines: a
// double quote, a percent sign or a control character could change what
// they do, and no Windows path needs one.
bool safeForCommandLine(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    return c == '"' || c == '%' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

bool fileThere(const std::string& path) {
  auto local = path.starts_with("/") ? base::Result<std::string>(path) : wp::ToLocal(path);
  return local && base::PathExists(*local);
}

// The sticks of this computer that may be written.
base::Result<std::vector<stickmedia::Target>> sticksNow() {
  auto disks = stickmedia::ListDisks();
  if (!disks) return base::Fail(coded(CodeInternal, "the disks cannot be listed: " + disks.error().Message()));
  return stickmedia::Sticks(*disks, testImage());
}

// The key set of a request's key text; a point is never copied from or
// to a stick without it.
base::Result<std::shared_ptr<const imagerepo::Keys>> checkingKeys(const std::string& keyText) {
  if (keyText.empty()) return base::Fail(invalidParams("the key is needed to check a point"));
  auto keys = keysFor(keyText);
  if (!keys) return base::Fail(invalidParams(keys.error().Message()));
  return keys;
}

// Checks one point of a repository with the device's key set: the
// signature of its reference list, its structure and every block it needs.
// A point that is not there or cannot be read is an error
// (imagerepo::ErrPointNotFound and the like).
base::Result<imagerepo::VerifyResult> checkPoint(std::shared_ptr<imagerepo::Backend> b, std::shared_ptr<const imagerepo::Keys> keys,
                                       const std::string& device, const std::string& point, Output& out) {
  QV_ASSIGN(auto idx, imagerepo::LoadIndexLean(*b));
  std::shared_ptr<imagerepo::Index> index = std::move(idx);
  base::ScopeExit closeIndex([&] { index->Close(); });
  imagerepo::VerifyOptions vo;
  vo.Stop = out.cancelToken();
  vo.Progress = [&out, &point](int64_t blocks, int64_t, int64_t total) { out.progress("verify", blocks, total, point); };
  return imagerepo::VerifyPointWith(b, std::make_shared<imagerepo::Ring>(std::move(keys)), index, point, device, vo);
}

}  // namespace

Answer mediaTargets() {
  if (!mediaSupported()) return base::Fail(noMedia());
  QV_ASSIGN(auto sticks, sticksNow());
  OrderedJson targets = OrderedJson::array();
  for (const auto& t : sticks) targets.push_back(OrderedJson(stickmedia::ToJson(t)));
  return OrderedJson{{"targets", targets}};
}

base::Result<int64_t> copyPointToStick(imagerepo::Backend& source, const std::string& device, const std::string& point,
                                       const Json& pointObject, const std::string& letter,
                                       std::shared_ptr<const imagerepo::Keys> keys, Output& out) {
  if (letter.empty()) return base::Fail(coded(CodeInternal, "the stick has no drive letter"));
  const std::string folder = wp::Join({letter + "\\", "quorvane", "punkt"});
  auto local = wp::ToLocal(folder);
  if (!local) return base::Fail(coded(CodeInternal, "the folder on the stick cannot be created: " + local.error().Message()));
  if (auto s = base::MkdirAll(*local, 0700); !s)
    return base::Fail(coded(CodeInternal, "the folder on the stick cannot be created: " + s.error().Message()));
  auto dest = std::make_shared<imagerepo::PrefixBackend>(std::make_shared<imagerepo::Dir>(*local, false), "image/");

  imagerepo::CopyOptions o;
  o.Device = device;
  o.PublicKey = imagerepo::publicKeyOf(keys);
  o.Points = {point};
  o.Progress = [&](int64_t done, int64_t total) { out.progress("fetch", done, total, point); };
  o.Stop = out.cancelToken();
  auto copied = copyWithMarks(source, *dest, o);
  if (!copied) {
    if (copied.error().Is(imagerepo::ErrCopyCancelled)) return base::Fail(coded(CodeCancelled, "the operation was cancelled"));
    return base::Fail(repoFailure(copied.error()));
  }
  if (copied->Points.empty())
    return base::Fail(coded("restore_point_not_found", point + " is not at the target"));
  // The copy is read back before stick.json names it: a stick whose point
  // does not verify is never offered as a point stick.
  auto checked = checkPoint(dest, keys, device, point, out);
  if (!checked) {
    if (out.cancelToken().stop_requested()) return base::Fail(coded(CodeCancelled, "the operation was cancelled"));
    return base::Fail(coded(CodeVerifyFailed, "the copy on the stick cannot be checked: " + checked.error().Message()));
  }
  if (!checked->OK())
    return base::Fail(coded(CodeVerifyFailed, "the copy on the stick does not verify: " + describeDamage(*checked)));

  if (!pointObject.is_object()) return base::Fail(invalidParams("the point cannot be read"));
  Json desc = pointObject;
  desc["v"] = 1;
  desc["plugin"] = "image";
  desc["bytes"] = copied->Bytes;
  if (auto s = stickmedia::WriteSynced(wp::Join(folder, "stick.json"), base::JsonIndented(desc)); !s)
    return base::Fail(coded(CodeInternal, "stick.json cannot be written: " + s.error().Message()));
  if (auto s = stickmedia::FlushVolume(letter); !s)
    return base::Fail(coded(CodeInternal, "the stick cannot be flushed: " + s.error().Message()));
  return copied->Bytes;
}

namespace {

// A request for a stick, checked: what the stick becomes and what goes on it.
struct MediaRequest {
  MediaParams p;
  bool withPoint = false, withTransport = false;
  stickmedia::TransportCheck transport;
  StickPoint point;
  std::shared_ptr<const imagerepo::Keys> keys;
  std::string drivers;  // trimmed
};

// Everything of the request that can be checked before a stick is touched.
base::Result<MediaRequest> checkMediaRequest(const RawParams& raw) {
  MediaRequest m;
  MediaParams& p = m.p;
  if (auto s = decodeParams(raw, p); !s) return base::Fail(invalidParams("the parameters cannot be read"));
  m.withPoint = !p.point.is_null();
  m.withTransport = !p.transport.is_null();
  if (m.withPoint && m.withTransport)
    return base::Fail(invalidParams("a stick is either a point or a transport medium, not both"));
  if (m.withTransport) {
    auto c = stickmedia::CheckTransport(p.transport.dump());
    if (!c) return base::Fail(invalidParams(c.error().Message()));
    m.transport = *c;
  }
  if (m.withPoint) {
    auto sp = readStickPoint(p.point);
    if (!sp || !imagerepo::validPointName(sp->id) || !wholeDisk(sp->source) || !sp->hasKey)
      return base::Fail(invalidParams("the point for the stick needs restore_point, a whole disk as source and wrapped_key"));
    m.point = *sp;
    QV_ASSIGN(m.keys, checkingKeys(p.encryption.key));
  }
  if (p.disk.number < 0 || p.disk.number > INT32_MAX || p.disk.size_bytes <= 0)
    return base::Fail(invalidParams("disk with number and size_bytes is required"));
  if (p.recovery_program.empty()) return base::Fail(invalidParams("recovery_program is missing; the agent fills it in"));
  m.drivers = std::string(base::TrimSpace(p.drivers));
  for (const std::string* path : {static_cast<const std::string*>(&p.recovery_program), static_cast<const std::string*>(&m.drivers),
                                  static_cast<const std::string*>(&p.temp_dir)})
    if (!safeForCommandLine(*path))
      return base::Fail(invalidParams("a path of the request holds a character that no Windows path has: " + *path));
  if (!safeForCommandLine(p.server)) return base::Fail(invalidParams("the server address holds a control character"));
  if (!fileThere(p.recovery_program))
    return base::Fail(invalidParams("the recovery program was not found at " + p.recovery_program));
  return m;
}

// Whether the point is at the target, signed by this device, and fits the
// stick beside the medium; checked before anything is erased.
base::Status checkPointFits(imagerepo::Backend& repo, const std::string& device, const MediaRequest& m,
                            int64_t stickSize) {
  auto mem = imagerepo::NewMem();
  imagerepo::CopyOptions dry;
  dry.Device = device;
  dry.Points = {m.point.id};
  dry.DryRun = true;
  dry.PublicKey = imagerepo::publicKeyOf(m.keys);
  auto sized = imagerepo::Copy(repo, *mem, dry);
  if (!sized) return base::Fail(repoFailure(sized.error()));
  if (sized->Points.empty()) {
    // Told apart from a missing point: there, but its list is not signed
    // by this device's key.
    dry.PublicKey = nullptr;
    auto unsigned_ = imagerepo::Copy(repo, *imagerepo::NewMem(), dry);
    if (unsigned_ && !unsigned_->Points.empty())
      return base::Fail(coded(CodeVerifyFailed, "the reference list of " + m.point.id + " is not signed by this device"));
    return base::Fail(coded("restore_point_not_found", m.point.id + " is not at the target"));
  }
  int64_t room = std::min(stickSize, kMaxStickRoom) - kMediumRoom;
  if (sized->Bytes > room)
    return base::Fail(coded("stick_too_small", fmt::format("the point needs {} MB, the stick has room for {} MB",
                                                          sized->Bytes / kMiB, std::max<int64_t>(room, 0) / kMiB)));
  return base::Ok();
}

// Builds the start medium on the stick, its progress and log as lines of
// the answer.
base::Result<stickmedia::BuildResult> buildOnStick(const stickmedia::Target& stick, const MediaRequest& m,
                                                   const std::string& self, Output& out) {
  stickmedia::BuildOptions bo;
  bo.disk = stick.disk;
  bo.serial = stick.serial;
  bo.size = stick.size_bytes;
  if (stick.test) bo.testImage = testImage();
  bo.recovery = m.p.recovery_program;
  bo.imagePlugin = self;
  bo.server = m.p.server;
  bo.drivers = m.drivers;
  bo.tempDir = m.p.temp_dir;
  stickmedia::Events ev;
  ev.Progress = [&](std::string_view phase, int percent, std::string_view message) {
    OrderedJson line = {{"type", "progress"}, {"phase", phase}, {"percent", percent}};
    if (!message.empty()) line["message"] = message;
    out.send(line);
  };
  ev.Log = [&](std::string_view text) { out.log("info", text); };
  ev.Stop = out.cancelToken();
  auto built = stickmedia::Run(ev, bo);
  if (!built) {
    if (built.error().Is(stickmedia::ErrCancelled)) return base::Fail(coded(CodeCancelled, "the operation was cancelled"));
    return base::Fail(coded(CodeProviderError, built.error().Message()));
  }
  return std::move(*built);
}

// The letter the script reported must belong to the stick it was given;
// nothing is written through a letter of another disk.
base::Status letterOnStick(const stickmedia::Target& stick, const std::string& letter) {
  auto again = sticksNow();
  bool ours = false;
  if (again)
    if (auto s = stickmedia::Find(*again, stick.disk, stick.serial, stick.size_bytes))
      ours = std::find(s->letters.begin(), s->letters.end(), letter) != s->letters.end();
  if (!ours)
    return base::Fail(coded(CodeInternal, "the stick cannot be written: the drive " + letter + " is not on the chosen stick"));
  return base::Ok();
}

}  // namespace

Answer buildMedia(const RawParams& raw, Output& out) {
  if (!mediaSupported()) return base::Fail(noMedia());
  QV_ASSIGN(MediaRequest m, checkMediaRequest(raw));
  // The medium carries this plugin's own program.
  std::string self = base::ExecutablePath();
  if (self.empty()) return base::Fail(coded(CodeInternal, "the plugin does not know where it is: no path of the running program"));
  // The stick is looked for again: it may have been pulled since it was chosen.
  QV_ASSIGN(auto sticks, sticksNow());
  auto stick = stickmedia::Find(sticks, static_cast<int>(m.p.disk.number), m.p.disk.serial, m.p.disk.size_bytes);
  if (!stick) return base::Fail(invalidParams("the chosen stick is no longer there, or another one is in its place"));

  std::optional<OpenedRepo> repo;
  base::ScopeExit closeRepo([&] {
    if (repo) repo->close();
  });
  std::string device;
  if (m.withPoint) {
    auto r = openRepo("", m.p.target);
    if (!r) return base::Fail(r.error());
    repo = std::move(*r);
    auto cfg = imagerepo::ReadConfig(*repo->backend);
    if (!cfg || !*cfg) return base::Fail(coded(CodeUnreachable, "no repository at the target"));
    device = (*cfg)->Device;
    QV_TRY(checkPointFits(*repo->backend, device, m, stick->size_bytes));
  }

  QV_ASSIGN(auto built, buildOnStick(*stick, m, self, out));
  OrderedJson data = {{"disk", stick->disk},
                      {"letter", built.Letter},
                      {"size_bytes", built.SizeBytes},
                      {"warnings", built.Warnings}};
  if (m.withTransport || m.withPoint) QV_TRY(letterOnStick(*stick, built.Letter));
  auto reach = stickmedia::ReachLetters({built.Letter}, true);

  if (m.withTransport) {
    if (auto s = stickmedia::WriteTransport(m.p.transport.dump(), built.Letter, "image"); !s)
      return base::Fail(coded(CodeInternal, "transport.json cannot be written: " + s.error().Message()));
    data["transport"] = m.transport.id;
    data["devices"] = m.transport.devices;
  }
  if (m.withPoint) {
    QV_ASSIGN(int64_t bytes, copyPointToStick(*repo->backend, device, m.point.id, m.p.point, built.Letter, m.keys, out));
    data["point"] = m.point.id;
    data["point_bytes"] = bytes;
  }
  // What was written is on the stick only once its drive is let go.
  if (auto s = reach->Close(); !s)
    return base::Fail(coded(CodeInternal, "the stick cannot be written: " + s.error().Message()));
  out.send(OrderedJson{{"type", "progress"}, {"phase", "write"}, {"percent", 100}});
  return data;
}

namespace {

struct TransportImport {
  std::string device_id;
  archive::Target target;
  EncryptionParam encryption;  // the device's backup key: checks what the stick holds
  std::vector<std::string> key_tags, known;
};
inline auto JsonFieldsOf(const TransportImport*) {
  using base::JsonField;
  using T = TransportImport;
  return std::tuple{JsonField{"device_id", &T::device_id},
                    JsonField{"target", &T::target},
                    JsonField{"encryption", &T::encryption},
                    JsonField{"key_tags", &T::key_tags},
                    JsonField{"known", &T::known}};
}
struct MediaResultsParams {
  std::vector<TransportImport> imports;
};
inline auto JsonFieldsOf(const MediaResultsParams*) {
  using base::JsonField;
  using P = MediaResultsParams;
  return std::tuple{JsonField{"imports", &P::imports}};
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

OrderedJson importOne(const std::string& deviceFolder, const std::string& file, Output& out, const TransportImport& imp) {
  OrderedJson o = {{"device_id", imp.device_id}, {"file", file}};
  auto end = [&](std::string state, std::string error = "") {
    o["state"] = std::move(state);
    if (!error.empty()) o["error"] = std::move(error);
    return o;
  };
  std::optional<Json> desc;
  if (auto local = wp::ToLocal(deviceFolder)) {
    base::LocalTree tree(*local);
    if (auto f = tree.Open(file))
      if (auto bytes = f->ReadAll(stickmedia::kMaxDescription))
        if (auto j = base::ParseJson(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
          desc = std::move(*j);
  }
  if (!desc || !desc->is_object()) return end("unreadable", "the description cannot be read");
  auto text = [&](std::string_view key) {
    auto it = desc->find(key);
    return it != desc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string plugin = text("plugin");
  if (plugin != "image") return end("other_plugin", "the backup was made by the plugin " + plugin);
  o["description"] = OrderedJson(*desc);
  auto ok = desc->find("ok");
  if (ok == desc->end() || !ok->is_boolean() || !ok->get<bool>()) return end("failed_at_device");
  std::string point;
  if (auto rp = desc->find("restore_point"); rp != desc->end() && rp->is_object())
    if (auto id = rp->find("id"); id != rp->end() && id->is_string()) point = id->get<std::string>();
  if (!imagerepo::validPointName(point)) return end("unreadable", "the description names no restore point");
  o["point"] = point;
  // Only a point sealed with a key of this device, and not yet in the
  // target, is read in.
  std::string tag = text("key_tag");
  if (tag.empty() || !contains(imp.key_tags, tag)) return end("foreign_key", "the backup is not encrypted with a key of this device");
  if (contains(imp.known, point)) return end("known");
  auto repo = openRepo("", imp.target);
  if (!repo) return end("target_unreachable", repo.error().Message());
  base::ScopeExit closeRepo([&] { repo->close(); });
  auto local = wp::ToLocal(wp::Join(deviceFolder, "image"));
  if (!local) return end("missing_on_stick", point + " is not complete on the stick");
  // The stick is only read, and trusted only once the point verifies with
  // this device's key: the signature of its reference list and every
  // block. Nothing reaches the target before.
  auto source = std::make_shared<imagerepo::Dir>(*local, true);
  auto keys = keysFor(imp.encryption.key);
  if (!keys) return end("foreign_key", "the backup cannot be checked without the key of this device");
  auto checked = checkPoint(source, *keys, imp.device_id, point, out);
  if (!checked) {
    const auto& e = checked.error();
    if (out.cancelToken().stop_requested()) return end("cancelled", "the operation was cancelled");
    if (e.Is(imagerepo::ErrPointNotFound) || e.Is(imagerepo::ErrFileNotFound))
      return end("missing_on_stick", point + " is not complete on the stick");
    if (e.Is(imagerepo::ErrOtherDevice)) return end("foreign_key", "the backup on the stick belongs to another device");
    if (e.Is(imagerepo::ErrDamaged)) return end("checksum_mismatch", "a pack on the stick does not match its checksum");
    return end("missing_on_stick", point + " cannot be read on the stick: " + e.Message());
  }
  if (!checked->Bad.empty()) return end("checksum_mismatch", "a pack on the stick does not match its checksum");
  if (!checked->Missing.empty()) return end("missing_on_stick", point + " is not complete on the stick");
  if (checked->RefsMismatch)
    return end("checksum_mismatch", "the reference list of the point on the stick does not verify");
  out.log("info", "reading in " + point);
  imagerepo::CopyOptions co;
  co.Device = imp.device_id;
  co.PublicKey = imagerepo::publicKeyOf(*keys);
  co.Points = {point};
  co.Progress = [&](int64_t done, int64_t total) { out.progress("fetch", done, total, point); };
  co.Stop = out.cancelToken();
  auto copied = copyWithMarks(*source, *repo->backend, co);
  if (!copied) {
    const auto& e = copied.error();
    if (e.Is(imagerepo::ErrCopyCancelled)) return end("cancelled", "the operation was cancelled");
    if (e.Is(imagerepo::ErrOtherDevice)) return end("foreign_key", "the backup on the stick belongs to another device");
    if (e.Is(imagerepo::ErrDamaged)) return end("checksum_mismatch", "a pack on the stick does not match its checksum");
    return end("target_unreachable", e.Message());
  }
  if (!contains(copied->Points, point)) return end("missing_on_stick", point + " is not complete on the stick");
  o["bytes"] = copied->Bytes;
  return end("imported");
}

std::vector<OrderedJson> importTransport(const std::vector<TransportImport>& imports, const std::vector<std::string>& roots,
                                         Output& out) {
  std::vector<OrderedJson> found;
  for (const auto& root : roots)
    for (const auto& imp : imports) {
      std::string folder = stickmedia::BackupFolder(root, imp.device_id);
      auto local = wp::ToLocal(folder);
      if (!local) continue;
      auto entries = base::LocalTree(*local).List("");
      if (!entries) continue;
      size_t seen = 0;
      for (const auto& e : *entries) {  // sorted by name
        if (++seen > stickmedia::kMaxFolderFiles) break;
        if (!e.regular || !e.name.starts_with("sicherung-") || !e.name.ends_with(".json") || e.name.size() < 15) continue;
        found.push_back(importOne(folder, e.name, out, imp));
      }
    }
  return found;
}

Answer mediaResults(const RawParams& raw, Output& out) {
  // An empty parameter text is allowed: the listing needs nothing.
  MediaResultsParams p;
  if (raw && !base::TrimSpace(*raw).empty()) {
    if (auto s = decodeParams(raw, p); !s) return base::Fail(invalidParams("the parameters cannot be read"));
  }
  // A backup from a stick is read in only after it verifies with the key.
  for (const auto& imp : p.imports)
    if (imp.encryption.key.empty()) return base::Fail(invalidParams("the key is needed to check a point"));
  if (!mediaSupported()) return base::Fail(noMedia());
  QV_ASSIGN(auto sticks, sticksNow());
  std::vector<std::string> letters, roots;
  for (const auto& t : sticks)
    for (const auto& l : t.letters) {
      letters.push_back(l);
      roots.push_back(l + "\\");
    }
  // The sticks are only read.
  auto reach = stickmedia::ReachLetters(letters, false);
  OrderedJson found = OrderedJson::array();
  for (auto& r : stickmedia::Results(sticks)) found.push_back(OrderedJson(r));
  OrderedJson data = {{"sticks", found}};
  if (!p.imports.empty()) {
    OrderedJson backups = OrderedJson::array();
    for (auto& b : importTransport(p.imports, roots, out)) backups.push_back(std::move(b));
    data["backups"] = backups;
  }
  return data;
}

}  // namespace quorvane::media
