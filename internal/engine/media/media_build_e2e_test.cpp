// Building start media through the real plugin program, with this
// machine's PowerShell carrying out the build script on a stick image that
// the machine description marks as a USB disk. The stick is read back with
// mtools and wimlib, and its point copy is checked by the plugin's verify.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "imagerepo/dir.h"
#include "imagerepo/index.h"
#include "imagerepo/manifest.h"
#include "imagerepo/point.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/engine/repoaccess/point_marks.h"
#include "internal/engine/repoaccess/repo_access.h"
#include "internal/image/win/standin/testmachine.h"
#include "internal/stickmedia/builder.h"
#include "tests/support/plugin_driver.h"
#include "tests/support/repo_fixture.h"

using quorvane::base::Json;


namespace quorvane::testing {
namespace {

namespace machine = standin::testing;
namespace fs = std::filesystem;
using base::Json;

// The fixture's points are written with this key and the requests carry it, so a request with
// another one has to fail the signature check.
const std::string kKey = "the key of the media tests";
// 1610612736 bytes, the figure that also appears in the script's messages below.
constexpr int64_t kStickSize = int64_t{1536} << 20;  // room for a point beside the 1 GiB of the medium

// Goes through a shell so that pipes, redirections and || work. Paths are put in single quotes by
// the callers, because temporary paths become part of the command text.
std::string sh(const std::string& cmd, int* code = nullptr) {
  return machine::Run({"/bin/sh", "-c", cmd}, code);
}

// A computer with the WinPE kit on drive C:, a repository on T: and an
// empty 1.5 GiB stick as disk 3 (letter G: for its first partition).
struct MediaComputer {
  // The paths below are built from this one, and members are initialized in the order of their
  // declaration, so it has to stay first.
  std::string dir = machine::TempFolder("qv-media-");
  std::string c = dir + "/c";
  std::string stick = dir + "/stick.img";
  std::string description = dir + "/machine.json";
  std::string repoFolder = dir + "/t/Sicherung/image";
  // The device under which the fixture's point is stored, needed again to open the copy on the
  // stick.
  std::string device = "dev-media-1";
  // The content of the point's stream d0.p1, kept to compare with what is read back from the
  // stick.
  std::string data;
  // The machine description in memory. A change reaches the plugin only after save().
  Json desc;

  MediaComputer() {
    // The folders follow the layout of an installed Windows ADK, below the drive C: of the
    // description.
    std::string adk = c + "/Program Files (x86)/Windows Kits/10/Assessment and Deployment Kit";
    std::string winpe = adk + "/Windows Preinstallation Environment/amd64";
    fs::create_directories(winpe + "/en-us");
    fs::create_directories(winpe + "/Media/EFI/Boot");
    fs::create_directories(adk + "/Deployment Tools/amd64/BCDBoot");
    fs::create_directories(c + "/Windows/System32/WindowsPowerShell/v1.0");
    fs::create_directories(c + "/Tools");
    fs::create_directories(dir + "/pe/Windows/System32");
    write(dir + "/pe/Windows/System32/winpeshl.ini", "[LaunchApps]\r\n");
    // A real WIM file is captured here, since the build puts its own files into this image and the
    // test later lists them with wimlib.
    sh("wimlib-imagex capture '" + dir + "/pe' '" + winpe + "/en-us/winpe.wim' WinPE >/dev/null");
    // Filled with one letter and of a known length, so that the copy on the stick can be told from
    // other files.
    write(winpe + "/Media/bootmgr", std::string(300000, 'b'));
    write(winpe + "/Media/EFI/Boot/bootx64.efi", std::string(200000, 'e'));
    write(adk + "/Deployment Tools/amd64/BCDBoot/bootsect.exe", "bootsect");
    write(c + "/Windows/System32/dism.exe", "dism");
    write(c + "/Tools/quorvane-recovery.exe", "the recovery program");
    fs::copy_file(QUORVANE_STANDIN_TOOLS, c + "/Windows/System32/WindowsPowerShell/v1.0/powershell.exe");

    std::ofstream(stick).close();
    // The file grows without being written and reads as zeros, which the later comparisons with
    // /dev/zero rely on.
    fs::resize_file(stick, kStickSize);

    desc = *base::ParseJson(*base::ReadFile(machine::MachineDir() + "/machine.json"));
    // The description is saved in another folder than the one it was read from, so its image names
    // are made absolute.
    for (auto& disk : desc["disks"]) disk["image"] = machine::MachineDir() + "/" + disk["image"].get<std::string>();
    // The stick is the USB disk of this description. Number, serial and size are what a request
    // has to name, and the letter belongs to the first partition, which the build has yet to
    // create.
    desc["disks"].push_back({{"number", 3},
                             {"image", stick},
                             {"model", "QV Rescue Stick"},
                             {"serial", "QV-STICK-3"},
                             {"bus_type", "usb"},
                             {"volumes", {{{"partition", 1}, {"letters", {"G:\\"}}}}}});
    // T:\Sicherung thus lies at t/Sicherung in the temporary folder, and the repository is the
    // folder "image" in it.
    desc["folders"] = {{"C:", c}, {"T:", dir + "/t"}};
    save();

    auto keys = repoaccess::keysFor(kKey);
    EXPECT_TRUE(keys);
    for (int i = 0; i < 5 * 65536; i++) data.push_back(static_cast<char>((i * 7919) >> 5));
    WritePoint(repoFolder, *keys, device, "p-20260101-1", data, R"({"disks":[]})");
  }
  static void write(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
  }
  // Written in one step, because a running build may read the file while the swap test exchanges
  // it.
  void save() const { EXPECT_TRUE(base::WriteFileAtomic(description, desc.dump())); }
  Json target() const {
    return {{"type", "local"}, {"path", "T:\\Sicherung"}, {"host", ""}, {"port", 0}, {"username", ""},
            {"auth", {{"password", ""}}}, {"host_key", ""}};
  }
  // The spaces around the serial are intended: the builds that succeed send it this way, so it has
  // to match without them. The size has to match to the byte.
  Json params() const {
    return {{"disk", {{"number", 3}, {"serial", " QV-STICK-3 "}, {"size_bytes", kStickSize}}},
            {"recovery_program", "C:\\Tools\\quorvane-recovery.exe"},
            {"server", "https://agent.example:8443"},
            {"temp_dir", dir}};
  }
  // A transport stick whose drive E: is the folder `e`, and the target U:
  // that its backups are read into (the folder "into").
  Json transportTarget(const std::string& e) {
    // The drive letter now leads to the folder the test has filled as a transport stick.
    desc["folders"]["E:"] = e;
    fs::create_directories(dir + "/into");
    desc["folders"]["U:"] = dir + "/into";
    save();
    Json into = target();
    into["path"] = "U:\\";
    return into;
  }
  // Each run is a request of its own to the plugin program. It finds the machine through the
  // environment variable, so two runs share only what is on disk.
  PluginAnswer run(const std::string& op, const Json& params) const {
    PluginRunOptions o;
    o.env["QUORVANE_MACHINE"] = description;
    return RunPlugin({{"type", "request"}, {"v", 1}, {"op", op}, {"params", params}}, o);
  }
  // A file of the stick's FAT volume, read with mtools.
  std::string stickFile(const std::string& path, int* code = nullptr) const {
    // The volume starts at byte 1048576 of the image, which is sector 2048 of 512 bytes; the part
    // after @@ tells mtools so.
    return sh("MTOOLS_SKIP_CHECK=1 mtype -i '" + stick + "@@1048576' '::" + path + "'", code);
  }
};

// The builds that write a stick need all three, so those tests are skipped where one is missing.
bool canMount() { return ::geteuid() == 0 && fs::exists("/dev/fuse") && fs::exists("/usr/bin/fusefat"); }

// Follows one build from the request to the finished stick: the answer, the progress, the
// partition, the medium's files, the copied point, and finally what media_results reads from it.
TEST(BuildMedia, APointStickCarriesTheMediumAndAVerifiedCopyOfThePoint) {
  if (!canMount()) GTEST_SKIP() << "needs root, /dev/fuse and fusefat (tools/install-deps.sh)";
  MediaComputer pc;
  Json params = pc.params();
  params["target"] = pc.target();
  params["encryption"] = {{"key", kKey}};
  params["point"] = {{"restore_point", {{"id", "p-20260101-1"}}},
                     {"source", "Disk0"},
                     {"wrapped_key", "d3JhcHBlZA=="},
                     {"request_id", "req-7"},
                     {"device", {{"id", "dev-1"}, {"name", "Werkstatt"}}}};
  auto a = pc.run("build_media", params);
  ASSERT_EQ(a.problem, "");
  ASSERT_EQ(a.result["ok"], true) << a.result.dump();
  const Json& d = a.result["data"];
  EXPECT_EQ(d["disk"], 3);
  EXPECT_EQ(d["letter"], "G:");
  EXPECT_EQ(d["point"], "p-20260101-1");
  EXPECT_GT(d["point_bytes"].get<int64_t>(), 0);
  EXPECT_EQ(d["warnings"], Json::array());

  // Steps became progress and log lines; the last progress is write 100.
  std::vector<std::string> phases, logs;
  // A line without a percent value becomes -1 and so matches none of the expected steps.
  for (const auto& l : a.OfType("progress")) phases.push_back(l.value("phase", "") + ":" + std::to_string(l.value("percent", -1)));
  for (const auto& l : a.OfType("log")) logs.push_back(l.value("message", ""));
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "prepare:0");
  EXPECT_EQ(phases.back(), "write:100");
  // The first and last step are fixed above; those in between only have to occur, so further steps
  // do not break the test.
  for (const char* want : {"prepare:5", "prepare:60", "write:75", "write:80", "write:95"})
    EXPECT_NE(std::find(phases.begin(), phases.end(), want), phases.end()) << want;
  // A line of the script's own output, which has to come through as a log message.
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Zeitzone UTC"), logs.end());

  // The stick: one active FAT32 partition named QUORVANE with the medium's files.
  std::string table = sh("sfdisk -d '" + pc.stick + "'");
  // sfdisk pads the number, so the spaces belong to the text searched for. Sector 2048 times 512
  // bytes is the offset 1048576 used with mtools.
  EXPECT_NE(table.find("start=        2048"), std::string::npos) << table;
  // Type c is FAT32 with LBA addressing, and bootable is the active flag.
  EXPECT_NE(table.find("type=c, bootable"), std::string::npos) << table;
  EXPECT_EQ(pc.stickFile("/bootmgr"), std::string(300000, 'b'));
  EXPECT_EQ(pc.stickFile("/EFI/Boot/bootx64.efi").size(), 200000u);
  // The WinPE image carries the recovery program, this plugin and the start script.
  std::string wim = pc.dir + "/boot.wim";
  // Copied out of the stick first, because wimlib works on a file and not on a volume inside an
  // image.
  sh("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + pc.stick + "@@1048576' ::/sources/boot.wim '" + wim + "'");
  std::string listing = sh("wimlib-imagex dir '" + wim + "' 1");
  for (const char* f : {"/quorvane/quorvane-recovery.exe", "/quorvane/quorvane-plugin-image.exe", "/quorvane/server.txt",
                        "/quorvane/wpeinit.xml", "/Windows/System32/startnet.cmd", "/Windows/System32/winpeshl.ini"})
    EXPECT_NE(listing.find(f), std::string::npos) << f << " in " << listing;
  std::string startnet = sh("wimlib-imagex extract '" + wim + "' 1 /Windows/System32/startnet.cmd --to-stdout");
  // The script has Windows line ends. Its last line starts the recovery program from X:, the drive
  // on which a running WinPE finds its own files.
  EXPECT_TRUE(startnet.starts_with("@echo off\r\n")) << startnet;
  EXPECT_TRUE(startnet.ends_with("X:\\quorvane\\quorvane-recovery.exe\r\n")) << startnet;

  // stick.json: the request's point object with v, plugin and bytes.
  auto stickJson = base::ParseJson(pc.stickFile("/quorvane/punkt/stick.json"));
  ASSERT_TRUE(stickJson);
  EXPECT_EQ((*stickJson)["v"], 1);
  EXPECT_EQ((*stickJson)["plugin"], "image");
  // The size in the file on the stick and the one in the answer have to agree.
  EXPECT_EQ((*stickJson)["bytes"], d["point_bytes"]);
  EXPECT_EQ((*stickJson)["request_id"], "req-7");
  EXPECT_EQ((*stickJson)["source"], "Disk0");
  EXPECT_EQ((*stickJson)["restore_point"]["id"], "p-20260101-1");

  // The copy on the stick is a repository of its own: verify passes and the
  // point reads back byte for byte.
  std::string copy = pc.dir + "/copy";
  fs::create_directories(copy);
  // Copies the whole folder, so the repository lies at copy/image. The target below names only
  // `copy`, just as T:\Sicherung names the folder above its "image".
  sh("MTOOLS_SKIP_CHECK=1 mcopy -s -n -i '" + pc.stick + "@@1048576' ::/quorvane/punkt/image '" + copy + "/'");
  Json vt = pc.target();
  vt["path"] = copy;
  auto v = pc.run("verify", {{"target", vt}, {"encryption", {{"key", kKey}}}, {"restore_points", {{{"id", "p-20260101-1"}}}},
                             {"state_dir", pc.dir + "/state"}});
  ASSERT_EQ(v.result["ok"], true) << v.result.dump();
  // The first ok says that the request was carried out, this one that the point passed the check.
  EXPECT_EQ(v.result["data"]["ok"], true) << v.result.dump();

  // After the plugin's own verdict the copy is opened once more with the repository library, so
  // the content is compared without the plugin in between.
  auto b = std::make_shared<imagerepo::Dir>(copy + "/image");
  auto keys = repoaccess::keysFor(kKey);
  ASSERT_TRUE(keys);
  auto idx = imagerepo::LoadIndexLean(*b);
  ASSERT_TRUE(idx);
  std::shared_ptr<imagerepo::Index> index = std::move(*idx);
  auto pt = imagerepo::OpenPoint(b, std::make_shared<imagerepo::Ring>(*keys), index, pc.device, "p-20260101-1");
  ASSERT_TRUE(pt) << pt.error().Message();
  // The stream the fixture wrote its data to: disk 0, partition 1.
  auto s = (*pt)->Stream("d0.p1");
  ASSERT_TRUE(s);
  std::string back(pc.data.size(), '\0');
  auto got = s->ReadAt(std::span(reinterpret_cast<uint8_t*>(back.data()), back.size()), 0);
  // A short read would leave zeros at the end of the buffer; the count shows it apart from a
  // difference in content.
  EXPECT_EQ(got.n, back.size());
  // Compared as a bool, so a failure does not print 327680 bytes twice.
  EXPECT_TRUE(back == pc.data);
  index->Close();

  // media_results reads the point stick back.
  auto r = pc.run("media_results", Json::object());
  ASSERT_EQ(r.result["ok"], true) << r.result.dump();
  ASSERT_EQ(r.result["data"]["sticks"].size(), 1u) << r.result.dump();
  const Json& found = r.result["data"]["sticks"][0];
  EXPECT_EQ(found["restore_point"], "p-20260101-1");
  EXPECT_EQ(found["request_id"], "req-7");
  EXPECT_EQ(found["device"], Json({{"id", "dev-1"}, {"name", "Werkstatt"}}));
  EXPECT_EQ(found["disk"], 3);
  EXPECT_EQ(found["serial"], "QV-STICK-3");
  EXPECT_FALSE(r.result["data"].contains("backups"));
}

TEST(BuildMedia, ATransportStickCarriesItsDescription) {
  if (!canMount()) GTEST_SKIP() << "needs root, /dev/fuse and fusefat (tools/install-deps.sh)";
  MediaComputer pc;
  Json params = pc.params();
  // The note is a field the build has no need of. It has to reach the stick unchanged, while v and
  // plugin are added.
  params["transport"] = {{"id", "tr-1"}, {"devices", {{{"id", "dev-1"}, {"wrapped_key", "a2V5"}}}}, {"note", "kept"}};
  auto a = pc.run("build_media", params);
  ASSERT_EQ(a.result["ok"], true) << a.result.dump();
  EXPECT_EQ(a.result["data"]["transport"], "tr-1");
  EXPECT_EQ(a.result["data"]["devices"], 1);
  // A transport stick's answer has no point, the counterpart to the refusal of requests that name
  // both.
  EXPECT_FALSE(a.result["data"].contains("point"));
  auto t = base::ParseJson(pc.stickFile("/quorvane/transport/transport.json"));
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)["v"], 1);
  EXPECT_EQ((*t)["plugin"], "image");
  EXPECT_EQ((*t)["note"], "kept");
}

// Each request breaks one rule and keeps the rest valid, so the error can be put down to that
// rule. These refusals need neither root nor a mount, so the test is not skipped without them.
TEST(BuildMedia, RefusalsBeforeAnythingIsWritten) {
  MediaComputer pc;
  // Adds the target and the key that a request with a point needs, so a case only has to give the
  // point itself.
  auto withPoint = [&](Json point) {
    Json p = pc.params();
    p["target"] = pc.target();
    p["encryption"] = {{"key", kKey}};
    p["point"] = std::move(point);
    return p;
  };
  Json goodPoint = {{"restore_point", {{"id", "p-20260101-1"}}}, {"source", "disk0"}, {"wrapped_key", "k"}};
  struct Case {
    const char* name;
    Json params;
    const char* code;
    std::string message;
  };
  Json swapped = pc.params();
  // The number still fits, but another stick could be in its place; the serial tells them apart.
  swapped["disk"]["serial"] = "QV-STICK-9";
  Json resized = pc.params();
  // One sector of 512 bytes less than the stick has.
  resized["disk"]["size_bytes"] = kStickSize - 512;
  Json fixed = pc.params();
  // Number, serial and size belong to a disk that exists, so only its not being a USB disk is left
  // as the reason.
  fixed["disk"] = {{"number", 0}, {"serial", "QV-0001"}, {"size_bytes", 134217728}};
  Json both = withPoint(goodPoint);
  // The transport part is complete in itself; what is refused is having it beside a point.
  both["transport"] = {{"id", "t"}, {"devices", {{{"id", "d"}, {"wrapped_key", "k"}}}}};
  Json noProgram = pc.params();
  noProgram["recovery_program"] = "C:\\Tools\\missing.exe";
  Json quoted = pc.params();
  // Windows allows no double quote in a file name, so the path is refused before it is looked up.
  quoted["drivers"] = "C:\\Treiber\" & del x";
  Json unknown = withPoint({{"restore_point", {{"id", "p-nowhere"}}}, {"source", "disk0"}, {"wrapped_key", "k"}});
  Json keyless = withPoint(goodPoint);
  keyless.erase("encryption");
  Json otherKey = withPoint(goodPoint);
  // The point exists, but its reference list was signed with the fixture's key, so it has to fail
  // the check instead of being reported as missing.
  otherKey["encryption"]["key"] = "a key of another repository";
  // The code tells the kinds of refusal apart: invalid_params for the request itself,
  // restore_point_not_found for the target, verify_failed for a point that does not check out. As
  // a source only a whole disk counts: disk0p1 is a partition, and disk1234 has too many digits.
  std::vector<Case> cases = {
      {"another serial", swapped, "invalid_params", "the chosen stick is no longer there, or another one is in its place"},
      {"another size", resized, "invalid_params", "the chosen stick is no longer there, or another one is in its place"},
      {"the fixed system disk", fixed, "invalid_params", "the chosen stick is no longer there, or another one is in its place"},
      {"point and transport", both, "invalid_params", "a stick is either a point or a transport medium, not both"},
      {"partition as source", withPoint({{"restore_point", {{"id", "p-20260101-1"}}}, {"source", "disk0p1"}, {"wrapped_key", "k"}}),
       "invalid_params", "the point for the stick needs restore_point, a whole disk as source and wrapped_key"},
      {"four digits", withPoint({{"restore_point", {{"id", "p-20260101-1"}}}, {"source", "disk1234"}, {"wrapped_key", "k"}}),
       "invalid_params", "the point for the stick needs restore_point, a whole disk as source and wrapped_key"},
      {"no wrapped key", withPoint({{"restore_point", {{"id", "p-20260101-1"}}}, {"source", "disk0"}, {"wrapped_key", ""}}),
       "invalid_params", "the point for the stick needs restore_point, a whole disk as source and wrapped_key"},
      {"no recovery program", noProgram, "invalid_params", "the recovery program was not found at C:\\Tools\\missing.exe"},
      {"a quote in a path", quoted, "invalid_params",
       "a path of the request holds a character that no Windows path has: C:\\Treiber\" & del x"},
      {"unknown point", unknown, "restore_point_not_found", "p-nowhere is not at the target"},
      {"a point without the key", keyless, "invalid_params", "the key is needed to check a point"},
      {"a list not signed by the key", otherKey, "verify_failed",
       "the reference list of p-20260101-1 is not signed by this device"},
  };
  for (const auto& c : cases) {
    auto a = pc.run("build_media", c.params);
    ASSERT_EQ(a.problem, "") << c.name;
    EXPECT_EQ(a.result["error"]["code"], c.code) << c.name << ": " << a.result.dump();
    EXPECT_EQ(a.result["error"]["message"], c.message) << c.name;
    // No progress line means that the refusal came before the first step of the build.
    EXPECT_TRUE(a.OfType("progress").empty()) << c.name;
  }
  // A stick of 1 GiB has no room beside the medium: any point is too big.
  fs::resize_file(pc.stick, int64_t{1} << 30);
  Json small = withPoint(goodPoint);
  // The image was cut to the same 1073741824 bytes, so the check of the chosen stick passes and
  // the room is what fails.
  small["disk"]["size_bytes"] = int64_t{1} << 30;
  auto a = pc.run("build_media", small);
  EXPECT_EQ(a.result["error"]["code"], "stick_too_small") << a.result.dump();
  EXPECT_EQ(a.result["error"]["message"], "the point needs 0 MB, the stick has room for 0 MB") << a.result.dump();
  // Nothing reached the stick.
  std::string zeros = sh("cmp -n 1048576 '" + pc.stick + "' /dev/zero && echo same");
  // The first MiB would hold the partition table, so zeros there show that no partition was set
  // up.
  EXPECT_NE(zeros.find("same"), std::string::npos);
}

// Runs the build script directly, without the plugin's checks before it: the script has to find
// out for itself that the disk is not the chosen one.
TEST(BuildMedia, TheScriptRefusesAStickThatIsNotTheChosenOne) {
  MediaComputer pc;
  std::string script = pc.dir + "/build-media.ps1";
  MediaComputer::write(script, stickmedia::ScriptFile());
  // The recovery program is the same in each case; disk, serial and size are set again for each
  // round of the loop.
  stickmedia::BuildOptions o;
  o.disk = 3;
  o.serial = "QV-OTHER";
  o.size = kStickSize;
  o.recovery = "C:\\Tools\\quorvane-recovery.exe";
  struct Case {
    const char* name;
    int disk;
    std::string serial;
    int64_t size;
    std::string says;
  };
  // One value is off in each of the first two cases: 1610612736 plus 512 gives the 1610613248 of
  // the message. The fixed disk has its true serial and size, so its bus is the reason.
  std::vector<Case> cases = {
      {"another serial", 3, "QV-OTHER", kStickSize, "Datenträger 3 hat die Seriennummer 'QV-STICK-3', erwartet 'QV-OTHER'."},
      {"another size", 3, "QV-STICK-3", kStickSize + 512,
       "Datenträger 3 hat 1610612736 Bytes, erwartet 1610613248: Ist es noch derselbe Stick?"},
      {"a fixed disk", 0, "QV-0001", 134217728,
       "Datenträger 0 hängt nicht am USB (BusType NVMe); geschrieben wird nur auf USB-Sticks."},
      {"no such disk", 9, "X", kStickSize, "Datenträger 9 gibt es nicht."},
  };
  for (const auto& c : cases) {
    o.disk = c.disk;
    o.serial = c.serial;
    o.size = c.size;
    // The messages hold umlauts, so the output is set to UTF-8 to compare them. With 'Stop' an
    // error ends the command, which gives the exit code 1 checked below.
    std::string command = "[Console]::OutputEncoding = [Text.Encoding]::UTF8; $ErrorActionPreference = 'Stop'; & " +
                          stickmedia::Quote(script);
    for (const auto& a : stickmedia::Args(pc.dir + "/work", o)) command += " " + a;
    base::ProcessOptions po;
    po.env["QUORVANE_MACHINE"] = pc.description;
    auto r = base::RunProcess({pc.c + "/Windows/System32/WindowsPowerShell/v1.0/powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                               "-Command", command},
                              {}, po);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->exitCode, 1) << c.name;
    EXPECT_NE(r->err.find(c.says), std::string::npos) << c.name << ": " << r->out << r->err;
    // The script refuses before it creates its working folder.
    EXPECT_FALSE(fs::exists(pc.dir + "/work")) << c.name;
  }
  EXPECT_NE(sh("cmp -n 1048576 '" + pc.stick + "' /dev/zero && echo same || true").find("same"), std::string::npos);
  // Without a partition table sfdisk prints only an error, which is dropped, so the text is empty.
  EXPECT_EQ(sh("sfdisk -d '" + pc.stick + "' 2>/dev/null || true"), "");
}

// Another stick put in while WinPE is being prepared: the build checks the
// stick again right before the first write and stops, writing neither to
// the stick that was chosen nor to the one now in its place. The recovery
// program is a named pipe, so the build waits at its copy until the swap.
TEST(BuildMedia, AStickSwappedDuringTheBuildIsNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "the build needs administrator rights (root)";
  MediaComputer pc;
  std::string pipe = pc.c + "/Tools/held-recovery.exe";
  // Opening a pipe waits for the other end. That makes the moment of the swap certain without any
  // waiting time.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  std::string other = pc.dir + "/other-stick.img";
  std::ofstream(other).close();
  // The same size as the first stick, so the check can notice the swap by the serial alone.
  fs::resize_file(other, kStickSize);
  Json params = pc.params();
  params["recovery_program"] = "C:\\Tools\\held-recovery.exe";

  PluginAnswer a;
  std::atomic<bool> ended = false;
  int release = -1;  // a build that ends before its copy opens the pipe here, so that the open below returns
  std::jthread build([&] {
    a = pc.run("build_media", params);
    // Set before the pipe is opened. If the build failed early, it is this thread's open that lets
    // the one below return, and the flag is then already true.
    ended = true;
    // O_NONBLOCK lets this open return at once even when no writer is there yet.
    release = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  });
  int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);  // returns once the build opens the pipe to copy it
  // A valid descriptor alone is not enough, since the fallback in the thread gives one too; only a
  // build still running has reached the copy.
  ASSERT_TRUE(fd >= 0 && !ended) << "the build never reached the copy of the recovery program";
  // The swap: disk 3 is now another stick of the same size.
  pc.desc["disks"].back()["image"] = other;
  pc.desc["disks"].back()["serial"] = "QV-STICK-4";
  // Saved while the copy still waits for data, so the check before the first write finds the new
  // stick.
  pc.save();
  // The text is 20 bytes long. Closing the pipe after it gives the reader its end of file, and the
  // build goes on.
  ASSERT_EQ(::write(fd, "the recovery program", 20), 20);
  ::close(fd);
  // The answer and `release` are written by the thread and may be read only after this.
  build.join();
  if (release >= 0) ::close(release);

  ASSERT_EQ(a.problem, "");
  // The first check of the request had passed, so this is the script's failure and not
  // invalid_params as for a wrong stick at the start.
  EXPECT_EQ(a.result["error"]["code"], "provider_error") << a.result.dump();
  EXPECT_NE(a.result["error"]["message"].get<std::string>().find(
                "Datenträger 3 hat die Seriennummer 'QV-STICK-4', erwartet 'QV-STICK-3'."),
            std::string::npos)
      << a.result.dump();
  std::vector<std::string> phases;
  for (const auto& l : a.OfType("progress")) phases.push_back(l.value("phase", "") + ":" + std::to_string(l.value("percent", -1)));
  EXPECT_NE(std::find(phases.begin(), phases.end(), "prepare:5"), phases.end());
  // prepare:5 shows that the build was under way, and the missing write:75 that it stopped before
  // writing.
  EXPECT_EQ(std::find(phases.begin(), phases.end(), "write:75"), phases.end());
  // Both images have to be untouched, the stick that was chosen and the one that took its place.
  for (const auto& img : {pc.stick, other}) {
    EXPECT_NE(sh("cmp -n 1048576 '" + img + "' /dev/zero && echo same || true").find("same"), std::string::npos) << img;
    EXPECT_EQ(sh("sfdisk -d '" + img + "' 2>/dev/null || true"), "") << img;
  }
  // The file would hold the commands given to diskpart; its absence shows that no partitioning was
  // started.
  std::ifstream diskpart(pc.dir + "/recorded/diskpart.txt");
  EXPECT_FALSE(diskpart.good()) << "diskpart ran";
}

// Transport backups read in from a stick whose drive E: is a folder here.
TEST(MediaResults, ReadsTransportBackupsIntoTheTargetByTheirDescriptions) {
  MediaComputer pc;
  std::string e = pc.dir + "/e";
  // The folder name is the device id with other characters replaced by '-': "PC 01/Büro" becomes
  // PC-01-B-ro, with one dash for the ü.
  std::string device = e + "/quorvane/transport/sicherungen/PC-01-B-ro";
  fs::create_directories(device);
  auto keys = repoaccess::keysFor(kKey);
  ASSERT_TRUE(keys);
  // Inside the repository the point belongs to the id as it is, not to the folder name.
  WritePoint(device + "/image", *keys, "PC 01/Büro", "p-stick-1", pc.data, R"({"disks":[]})");
  // The point differed from its source when it was backed up: the copy
  // read in carries that, and a mark of a point not read in stays out.
  {
    imagerepo::Dir onStick(device + "/image", false);
    ASSERT_TRUE(repoaccess::markDiffering(onStick, "p-stick-1"));
    // A mark for a point that is not on the stick. It must not turn up in the target later.
    ASSERT_TRUE(repoaccess::markDiffering(onStick, "p-gone"));
  }
  auto describe = [&](const std::string& name, Json j) { MediaComputer::write(device + "/" + name, j.dump()); };
  // The extra field has to come back in the answer as it stands.
  Json good = {{"ok", true}, {"plugin", "image"}, {"key_tag", "k1"}, {"restore_point", {{"id", "p-stick-1"}}}, {"extra", 7}};
  // From here on each description leads to one outcome, and the number in the file name gives its
  // place in the answer. Only the first has all it takes: made by this plugin, successful, a key
  // tag of the request, not known yet, and present on the stick.
  describe("sicherung-1.json", good);
  describe("sicherung-2.json", {{"ok", true}, {"plugin", "files"}, {"key_tag", "k1"}, {"restore_point", {{"id", "x"}}}});
  describe("sicherung-3.json", {{"ok", false}, {"plugin", "image"}, {"key_tag", "k1"}});
  // The tag k9 is not among the key_tags of the import, so the backup belongs to another key.
  describe("sicherung-4.json", {{"ok", true}, {"plugin", "image"}, {"key_tag", "k9"}, {"restore_point", {{"id", "p-x"}}}});
  describe("sicherung-5.json", {{"ok", true}, {"plugin", "image"}, {"key_tag", "k1"}, {"restore_point", {{"id", "p-old"}}}});
  describe("sicherung-6.json", {{"ok", true}, {"plugin", "image"}, {"key_tag", "k1"}, {"restore_point", {{"id", "p-gone"}}}});
  // Valid JSON, yet unreadable as a description: the key tag is missing and the id holds parts of
  // a path.
  describe("sicherung-7.json", {{"ok", true}, {"plugin", "image"}, {"restore_point", {{"id", "../x"}}}});
  MediaComputer::write(device + "/sicherung-8.json", "{broken");
  Json into = pc.transportTarget(e);
  // key_tags says which backups the given key fits, and known lists the points that need not be
  // read in again.
  Json params = {{"imports", {{{"device_id", "PC 01/Büro"}, {"target", into}, {"encryption", {{"key", kKey}}},
                               {"key_tags", {"k1"}}, {"known", {"p-old"}}}}}};
  auto r = pc.run("media_results", params);
  ASSERT_EQ(r.result["ok"], true) << r.result.dump();
  EXPECT_EQ(r.result["data"]["sticks"], Json::array());
  const Json& b = r.result["data"]["backups"];
  // Stops here on another count, because the checks below go by position.
  ASSERT_EQ(b.size(), 8u) << b.dump();
  std::vector<std::string> states;
  for (const auto& x : b) states.push_back(x["file"].get<std::string>() + " " + x["state"].get<std::string>());
  EXPECT_EQ(states, (std::vector<std::string>{"sicherung-1.json imported", "sicherung-2.json other_plugin",
                                              "sicherung-3.json failed_at_device", "sicherung-4.json foreign_key",
                                              "sicherung-5.json known", "sicherung-6.json missing_on_stick",
                                              "sicherung-7.json unreadable", "sicherung-8.json unreadable"}));
  EXPECT_EQ(b[0]["description"], good);
  EXPECT_EQ(b[0]["point"], "p-stick-1");
  EXPECT_GT(b[0]["bytes"].get<int64_t>(), 0);
  // For a backup of another plugin only the error is given, not the description.
  EXPECT_FALSE(b[1].contains("description"));
  EXPECT_EQ(b[1]["error"], "the backup was made by the plugin files");
  // A backup that already failed at the device is reported with its description and without an
  // error, since reading the stick went well.
  EXPECT_TRUE(b[2].contains("description"));
  EXPECT_FALSE(b[2].contains("error"));
  EXPECT_EQ(b[5]["error"], "p-gone is not complete on the stick");
  EXPECT_EQ(b[7]["error"], "the description cannot be read");

  // The point is in the target now, and a second run reads it in again
  // without a pack to copy.
  Json listed = pc.run("list", {{"target", into}, {"encryption", {{"key", kKey}}}, {"state_dir", pc.dir + "/state"}}).result;
  ASSERT_EQ(listed["ok"], true) << listed.dump();
  EXPECT_TRUE(fs::exists(pc.dir + "/into/image"));
  // The list is run once more to look at its log lines: the warning about the point has to appear
  // for the copy in the target as well.
  auto warned = pc.run("list", {{"target", into}, {"encryption", {{"key", kKey}}}, {"state_dir", pc.dir + "/state"}});
  std::vector<std::string> lines;
  for (const auto& l : warned.OfType("log")) lines.push_back(l["message"]);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "point p-stick-1: the point differed from its source when it was read back"),
            lines.end())
      << Json(lines).dump();
  {
    imagerepo::Dir target(pc.dir + "/into/image", false);
    // Exactly one mark: that of the point read in came along, and that of p-gone stayed on the
    // stick.
    EXPECT_EQ(repoaccess::differingPoints(target), std::set<std::string>{"p-stick-1"});
  }
  auto again = pc.run("media_results", params);
  EXPECT_EQ(again.result["data"]["backups"][0]["state"], "imported");
  // The state is "imported" again because the request's known list does not name the point, but
  // the target already has its packs, so there was nothing to copy.
  EXPECT_EQ(again.result["data"]["backups"][0]["bytes"], 0);
}

// A backup on a transport stick is read in only once it verifies with the
// device's key: a reference list whose signature was changed, or a block
// changed on the stick, is refused and nothing reaches the target.
TEST(MediaResults, ABackupThatDoesNotVerifyIsNotReadIn) {
  MediaComputer pc;
  std::string e = pc.dir + "/e";
  std::string device = e + "/quorvane/transport/sicherungen/dev-7";
  auto keys = repoaccess::keysFor(kKey);
  ASSERT_TRUE(keys);
  WritePoint(device + "/image", *keys, "dev-7", "p-stick-1", pc.data, R"({"disks":[]})");
  MediaComputer::write(device + "/sicherung-1.json",
                       Json({{"ok", true}, {"plugin", "image"}, {"key_tag", "k1"}, {"restore_point", {{"id", "p-stick-1"}}}})
                           .dump());
  Json into = pc.transportTarget(e);
  Json params = {{"imports", {{{"device_id", "dev-7"}, {"target", into}, {"encryption", {{"key", kKey}}}, {"key_tags", {"k1"}}}}}};
  // A folder that does not exist gives an empty list through the error code instead of an
  // exception, so "nothing there" also holds when the repository was never created.
  auto filesIn = [](const std::string& dir, const std::string& sub) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir + "/" + sub, ec); !ec && it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) out.push_back(it->path());
    // Sorted, because the order of a directory walk is not fixed.
    std::sort(out.begin(), out.end());
    return out;
  };
  // Exclusive or with the same value undoes itself: the first call changes the byte, and the
  // second brings it back.
  auto flipLastByte = [](const fs::path& f) {
    std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
    io.seekg(-1, std::ios::end);
    char c = 0;
    io.get(c);
    // Reading moved the position on, and a stream used both ways needs a seek between reading and
    // writing.
    io.seekp(-1, std::ios::end);
    io.put(static_cast<char>(c ^ 0x40));
  };
  auto flipMiddleByte = [](const fs::path& f) {
    std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
    io.seekg(0, std::ios::end);
    // Half the length lies inside the content, away from both ends of the file.
    auto mid = static_cast<std::streamoff>(io.tellg()) / 2;
    io.seekg(mid);
    char c = 0;
    io.get(c);
    io.seekp(mid);
    io.put(static_cast<char>(c ^ 0x40));
  };

  // The request as a whole succeeds; the refusal stands in the entry of the one backup. The error
  // text tells a bad signature from a bad pack, while the state is the same.
  auto refused = [&](const char* what, const char* error) {
    auto r = pc.run("media_results", params);
    ASSERT_EQ(r.result["ok"], true) << what << ": " << r.result.dump();
    const Json& b = r.result["data"]["backups"];
    ASSERT_EQ(b.size(), 1u) << what << ": " << b.dump();
    EXPECT_EQ(b[0]["state"], "checksum_mismatch") << what << ": " << b.dump();
    EXPECT_EQ(b[0]["error"], error) << what;
    // Looks through the whole target folder, so even a pack copied before the refusal would be
    // noticed.
    EXPECT_TRUE(filesIn(pc.dir + "/into", "").empty()) << what << ": something reached the target";
  };

  // The reference list's signature is its last 64 bytes.
  auto refs = filesIn(device + "/image", "refs");
  ASSERT_EQ(refs.size(), 1u);
  flipLastByte(refs[0]);
  refused("a changed signature", "the reference list of the point on the stick does not verify");
  // The signature is whole again, so the next refusal can come only from the packs.
  flipLastByte(refs[0]);

  // One byte of a pack changed on the stick.
  auto packs = filesIn(device + "/image", "packs");
  ASSERT_FALSE(packs.empty());
  // Every pack is changed, so it does not matter which of them holds the point's data.
  for (const auto& pack : packs) flipMiddleByte(pack);
  refused("a changed pack", "a pack on the stick does not match its checksum");
  for (const auto& pack : packs) flipMiddleByte(pack);

  // Without the key nothing is read in at all; once sound, the backup is.
  Json keyless = params;
  // Unlike a damaged backup, a missing key fails the whole request.
  keyless["imports"][0].erase("encryption");
  auto keyNeeded = pc.run("media_results", keyless);
  EXPECT_EQ(keyNeeded.result["error"]["code"], "invalid_params") << keyNeeded.result.dump();
  EXPECT_EQ(keyNeeded.result["error"]["message"], "the key is needed to check a point");
  auto r = pc.run("media_results", params);
  ASSERT_EQ(r.result["ok"], true) << r.result.dump();
  // The same request that was refused twice now goes through, so the refusals left nothing behind
  // that stands in its way.
  EXPECT_EQ(r.result["data"]["backups"][0]["state"], "imported") << r.result.dump();
}

}  // namespace
}  // namespace quorvane::testing
