/*
 * These tests drive the stick code from disk listing to written medium, partly on made-up Disk
 * values and partly on a test machine. Sticks turns a disk listing into Targets, and Find, Results
 * and the JSON forms work on those Targets. The folder tests map E: to a temporary folder, so the
 * code gets Windows paths while the checks look at the local files behind them. The last fixture
 * mounts a real FAT32 image as G: and reads it back past the mount. Drive mappings and the chosen
 * machine are state shared by the process, so fixtures undo them in TearDown.
 */
#include "internal/stickmedia/sticks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/file.h"
#include "internal/base/strings.h"
#include "internal/base/winpath.h"
#include "internal/image/win/standin/testmachine.h"

namespace quorvane::stickmedia {
namespace {

namespace testing = standin::testing;
using base::Json;

// 2^40 is 1099511627776. The cast comes before the shift because a 32-bit int cannot be shifted by
// 40.
constexpr int64_t kTiB = int64_t{1} << 40;

// Builds a disk that passes as a stick, so a test changes just the one property it is about. Name
// and serial are padded to show the trimming: number 1 gives " SER-1 ", which a Target must carry
// as "SER-1".
Disk USB(int number, int64_t size) {
  Disk d;
  d.Number = number;
  d.BusType = "USB";
  d.FriendlyName = "  Stick  ";
  d.SerialNumber = " SER-" + std::to_string(number) + " ";
  d.Size = size;
  return d;
}

// Each row goes through Sticks alone, so the result has one entry or none and the row's verdict
// cannot be blurred by another disk. The size limits are both inclusive: 1 byte and exactly 1 TiB
// count, 0 and 1 TiB plus one byte do not.
TEST(Sticks, DecidesWhichDisksMayBeWritten) {
  const std::string vhdx = "/srv/Test/Stick.vhdx";
  struct Case {
    const char* name;
    Disk disk;
    bool counts;
    // Expected Target.test; looked at only in rows that count.
    bool test;
  };
  // Takes the disk by value and hands the changed copy back, so a row can be written as one
  // expression.
  auto with = [](Disk d, auto change) {
    change(d);
    return d;
  };
  std::vector<Case> cases = {
      {"usb of exactly 1 TiB", USB(1, kTiB), true, false},
      {"usb one byte over 1 TiB", USB(1, kTiB + 1), false, false},
      {"usb of size 0", USB(1, 0), false, false},
      {"usb of 1 byte", USB(1, 1), true, false},
      {"boot disk on usb", with(USB(1, 8 << 20), [](Disk& d) { d.IsBoot = true; }), false, false},
      {"system disk on usb", with(USB(1, 8 << 20), [](Disk& d) { d.IsSystem = true; }), false, false},
      {"bus written otherwise", with(USB(1, 8 << 20), [](Disk& d) { d.BusType = "usb"; }), false, false},
      {"sata disk", with(USB(1, 8 << 20), [](Disk& d) { d.BusType = "SATA"; }), false, false},
      {"test image, other case", with(USB(1, 8 << 20),
                                      [](Disk& d) {
                                        d.BusType = "File Backed Virtual";
                                        // Differs from vhdx in case alone and must still match, as
                                        // Windows paths do. The bus name gets no such leniency:
                                        // "usb" is refused above.
                                        d.Location = "/SRV/test/stick.VHDX";
                                      }),
       true, true},
      {"other file-backed disk", with(USB(1, 8 << 20),
                                      [](Disk& d) {
                                        d.BusType = "File Backed Virtual";
                                        d.Location = "/srv/Test/Other.vhdx";
                                      }),
       false, false},
      {"test image as system disk", with(USB(1, 8 << 20),
                                         [&](Disk& d) {
                                           d.BusType = "File Backed Virtual";
                                           d.Location = vhdx;
                                           // The system flag outranks the match with the test
                                           // image's path.
                                           d.IsSystem = true;
                                         }),
       false, false},
  };
  for (const auto& c : cases) {
    auto got = Sticks({c.disk}, vhdx);
    // Has to be an ASSERT: got[0] is read below and would be out of range on an empty result.
    ASSERT_EQ(got.size(), c.counts ? 1u : 0u) << c.name;
    if (c.counts) {
      EXPECT_EQ(got[0].test, c.test) << c.name;
      EXPECT_EQ(got[0].serial, "SER-1") << c.name;
      EXPECT_EQ(got[0].model, "Stick") << c.name;
    }
  }
  // Without a test image no file-backed disk counts, even with an empty location.
  Disk fileBacked = USB(3, 8 << 20);
  fileBacked.BusType = "File Backed Virtual";
  EXPECT_TRUE(Sticks({fileBacked}, "").empty());
}

// Number 4 is listed before 2, with a fixed disk between them, so sorting by disk number or
// stopping at the first unfit disk would show.
TEST(Sticks, KeepsListingOrderAndCallerForm) {
  Disk a = USB(4, 16 << 20);
  a.Letters = {"E:", "G:"};
  Disk fixed = USB(0, 16 << 20);
  fixed.BusType = "NVMe";
  Disk b = USB(2, 32 << 20);  // no letter
  auto got = Sticks({a, fixed, b}, "");
  ASSERT_EQ(got.size(), 2u);
  // The whole object is compared, so a "test" key on an ordinary stick would fail here. The key is
  // expected only once the flag is set, as on the copy below. 16 << 20 is 16777216.
  EXPECT_EQ(ToJson(got[0]), Json::parse(R"({"disk":4,"serial":"SER-4","size_bytes":16777216,"model":"Stick",
                                         "letters":["E:","G:"]})"));
  EXPECT_EQ(ToJson(got[1]), Json::parse(R"({"disk":2,"serial":"SER-2","size_bytes":33554432,"model":"Stick",
                                         "letters":[]})"));
  Target t = got[0];
  t.test = true;
  EXPECT_EQ(ToJson(t)["test"], true);
}

// Compares the JSON of the value before and after decoding, so a field lost on the way back shows
// up as a difference.
TEST(Sticks, CallerFormsReadBack) {
  Target t{.disk = 2, .serial = "S", .size_bytes = 9, .model = "M", .letters = {"E:"}, .test = true};
  Target back;
  ASSERT_TRUE(base::DecodeValue(ToJson(t), back));
  EXPECT_EQ(ToJson(back), ToJson(t));
  EXPECT_TRUE(back.test);
  Disk d = USB(3, 8 << 20);
  d.Letters = {"F:"};
  d.IsBoot = true;
  // A Disk keeps its padding in JSON, because trimming belongs to the step from Disk to Target.
  // False flags and an empty Location are written out too, unlike the Target's test flag.
  EXPECT_EQ(ToJson(d), Json::parse(R"({"BusType":"USB","FriendlyName":"  Stick  ","IsBoot":true,"IsSystem":false,)"
                                   R"("Letters":["F:"],"Location":"","Number":3,"SerialNumber":" SER-3 ","Size":8388608})"));
  Disk dBack;
  ASSERT_TRUE(base::DecodeValue(ToJson(d), dBack));
  EXPECT_EQ(ToJson(dBack), ToJson(d));
}

// Number, serial and size must agree together; each failing row spoils one of them. The serial
// asked for is trimmed, so "  SER-2\t" finds disk 2, but its case counts, so "ser-2" finds
// nothing.
TEST(Sticks, FindsTheChosenStickOnly) {
  auto targets = Sticks({USB(1, 8 << 20), USB(2, 8 << 20)}, "");
  struct Case {
    int number;
    std::string serial;
    int64_t size;
    int want;  // -1: none
  } cases[] = {
      {2, "SER-2", 8 << 20, 2},   {2, "  SER-2\t", 8 << 20, 2}, {2, "ser-2", 8 << 20, -1},
      {2, "SER-1", 8 << 20, -1},  {2, "SER-2", 9 << 20, -1},    {3, "SER-2", 8 << 20, -1},
  };
  for (const auto& c : cases) {
    auto got = Find(targets, c.number, c.serial, c.size);
    if (c.want < 0) {
      EXPECT_FALSE(got) << c.number << " " << c.serial << " " << c.size;
    } else {
      ASSERT_TRUE(got) << c.serial;
      EXPECT_EQ(got->disk, c.want);
    }
  }
}

TEST(ListDisks, ListsTheUsbDiskOfTheMachineAndNeverTheFixedOne) {
  testing::UseMachine();
  auto disks = ListDisks();
  ASSERT_TRUE(disks) << disks.error().Message();
  ASSERT_EQ(disks->size(), 2u);
  EXPECT_EQ((*disks)[0].BusType, "NVMe");
  EXPECT_TRUE((*disks)[0].IsSystem);
  EXPECT_EQ((*disks)[0].Letters, std::vector<std::string>{"C:"});
  EXPECT_EQ((*disks)[1].BusType, "USB");
  EXPECT_FALSE((*disks)[1].IsSystem);
  // A disk of the test machine is located by its image file. That is what lets the second half
  // pass such a path as the test image.
  EXPECT_EQ((*disks)[1].Location, testing::MachineDir() + "/mbr.img");
  auto sticks = Sticks(*disks, "");
  ASSERT_EQ(sticks.size(), 1u);
  EXPECT_EQ(sticks[0].disk, 2);
  EXPECT_EQ(sticks[0].serial, "QV-USB-2");
  EXPECT_EQ(sticks[0].letters, (std::vector<std::string>{"D:", "E:", "F:"}));
  EXPECT_GT(sticks[0].size_bytes, 0);

  // The system disk stays out even when the description puts it on USB;
  // the file-backed test image counts only under its own path.
  std::string dir = testing::CopyMachine();
  // Works on a copy of the machine, so the edits below leave the shared description as it is.
  auto desc = Json::parse(*base::ReadFile(dir + "/machine.json"));
  desc["disks"][0]["bus_type"] = "usb";
  // With this the second disk is no USB disk any more, so with no test image named there is
  // nothing left to list.
  desc["disks"][1]["bus_type"] = "filebackedvirtual";
  testing::UseDescription(dir, desc);
  disks = ListDisks();
  ASSERT_TRUE(disks) << disks.error().Message();
  EXPECT_TRUE(Sticks(*disks, "").empty());
  // Spelled MBR.img while the file is mbr.img: the match ignores case here as well, now on a
  // location that came from ListDisks.
  sticks = Sticks(*disks, dir + "/MBR.img");
  ASSERT_EQ(sticks.size(), 1u);
  EXPECT_EQ(sticks[0].disk, 2);
  EXPECT_TRUE(sticks[0].test);
  // Returns to the machine chosen at the start, so the edited description does not stay in use for
  // later tests.
  testing::UseMachine();
}

// Gives each test an empty folder that stands for drive E:. Q: is left unmapped and serves as the
// drive that is not there.
class StickFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = testing::TempFolder("stick");
    base::winpath::MapRoot("E:", root_);
  }
  void TearDown() override { base::winpath::UnmapRoot("E:"); }
  // Writes a file below the root and makes its parent folders first. A failed ASSERT in here
  // leaves only Put; the calling test goes on.
  void Put(const std::string& rel, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + rel).parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(root_ + "/" + rel, data, 0600));
  }
  std::string root_;
};

// Of the result files, a, b and e must come back: c is broken JSON, d is too large, f is a link
// and andere.json lacks the name prefix. b is written before a, so the expected order shows that
// results are sorted by name and not by time of writing.
TEST_F(StickFolders, ReadsPointFoldersLeavingDamagedResultsOut) {
  Put("quorvane/punkt/stick.json", R"({"v":1,"plugin":"image","bytes":5,"request_id":"r-1",
      "restore_point":{"id":"p1"},"source":"disk0","device":{"id":"d1","name":"Büro"},"extra":[1]})");
  Put("quorvane/punkt/ergebnis-b.json", R"({"ok":true,"n":2})");
  Put("quorvane/punkt/ergebnis-a.json", "[1, 2]");
  Put("quorvane/punkt/ergebnis-c.json", "{not json");
  // The two quotes count towards the size: this file is kMaxResultFile + 2 bytes and is left out,
  // the next is exactly kMaxResultFile and is still read.
  Put("quorvane/punkt/ergebnis-d.json", "\"" + std::string(kMaxResultFile, 'x') + "\"");
  Put("quorvane/punkt/ergebnis-e.json", "\"" + std::string(kMaxResultFile - 2, 'y') + "\"");
  Put("quorvane/punkt/andere.json", "{}");
  Put("outside.json", R"({"secret":1})");
  ASSERT_EQ(::symlink((root_ + "/outside.json").c_str(), (root_ + "/quorvane/punkt/ergebnis-f.json").c_str()), 0);

  auto got = ReadPointFolder("E:\\quorvane\\punkt");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["request_id"], "r-1");
  // The object {"id":"p1"} is flattened to its id, while device keeps its object form.
  EXPECT_EQ((*got)["restore_point"], "p1");
  EXPECT_EQ((*got)["source"], "disk0");
  EXPECT_EQ((*got)["device"], Json::parse(R"({"id":"d1","name":"Büro"})"));
  ASSERT_EQ((*got)["results"].size(), 3u);
  EXPECT_EQ((*got)["results"][0], Json::parse("[1,2]"));
  EXPECT_EQ((*got)["results"][1], Json::parse(R"({"ok":true,"n":2})"));
  EXPECT_EQ((*got)["results"][2].get<std::string>().size(), kMaxResultFile - 2);
  EXPECT_FALSE(got->contains("extra"));

  Target t{.disk = 2, .serial = "S", .size_bytes = 1, .model = "M", .letters = {"E:"}};
  Target noLetter{.disk = 3, .serial = "T", .size_bytes = 1, .model = "N", .letters = {}};
  // The stick without a letter comes first, so Results must skip it and carry on, not stop there.
  // The entry for E: joins the stick's own data with what its point folder holds.
  auto all = Results({noLetter, t});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]["disk"], 2);
  EXPECT_EQ(all[0]["serial"], "S");
  EXPECT_EQ(all[0]["model"], "M");
  EXPECT_EQ(all[0]["restore_point"], "p1");
}

// Missing keys are tolerated and a missing device becomes one with empty id and name. A key of the
// wrong type, such as a string for restore_point, makes the whole folder count as not found.
TEST_F(StickFolders, PointDescriptionShapes) {
  struct Case {
    const char* stickJSON;  // nullptr: no file
    bool found;
    const char* device;
  } cases[] = {
      {R"({"restore_point":{"id":"p2"}})", true, R"({"id":"","name":""})"},
      {R"({})", true, R"({"id":"","name":""})"},
      {R"([1])", false, nullptr},
      {R"({"restore_point":"p2"})", false, nullptr},
      {R"({"device":"d"})", false, nullptr},
      {"{broken", false, nullptr},
      {nullptr, false, nullptr},
  };
  for (const auto& c : cases) {
    // Without this the last row, which writes no file, would still find the stick.json of the row
    // before.
    std::filesystem::remove_all(root_ + "/quorvane");
    if (c.stickJSON) Put("quorvane/punkt/stick.json", c.stickJSON);
    auto got = ReadPointFolder("E:\\quorvane\\punkt");
    ASSERT_EQ(got.has_value(), c.found) << (c.stickJSON ? c.stickJSON : "(none)");
    if (c.found) {
      EXPECT_EQ((*got)["device"], Json::parse(c.device));
      EXPECT_EQ((*got)["results"], Json::array());
    }
  }
  // A stick.json that is a link is not followed.
  std::filesystem::remove_all(root_ + "/quorvane");
  // The link's target is a valid description, so only the link itself can be the reason for
  // finding nothing.
  Put("real.json", R"({"restore_point":{"id":"p3"}})");
  std::filesystem::create_directories(root_ + "/quorvane/punkt");
  ASSERT_EQ(::symlink((root_ + "/real.json").c_str(), (root_ + "/quorvane/punkt/stick.json").c_str()), 0);
  EXPECT_FALSE(ReadPointFolder("E:\\quorvane\\punkt"));
  // An unmapped letter has no folder.
  EXPECT_FALSE(ReadPointFolder("Q:\\quorvane\\punkt"));
}

// Text that is not JSON or not an object gets the same message as a missing id or an empty device
// list. A wrapped_key may be a string or an object; absent, null and "" are refused alike. An
// empty err marks a row that must pass.
TEST(Transport, ChecksTheDescription) {
  const std::string needsID = "the transport medium needs an id and at least one device";
  const std::string needsKey = "every device on a transport medium needs an id and wrapped_key";
  struct Case {
    const char* description;
    std::string err;
    int devices;
  } cases[] = {
      {R"({"id":"t1","devices":[{"id":"a","wrapped_key":"k"},{"id":"b","wrapped_key":{"x":1}}],"more":1})", "", 2},
      {R"({"id":"","devices":[{"id":"a","wrapped_key":"k"}]})", needsID, 0},
      {R"({"id":"t1","devices":[]})", needsID, 0},
      {R"({"id":"t1"})", needsID, 0},
      {R"([1])", needsID, 0},
      {"not json", needsID, 0},
      {R"({"id":"t1","devices":[{"id":"","wrapped_key":"k"}]})", needsKey, 0},
      {R"({"id":"t1","devices":[{"id":"a"}]})", needsKey, 0},
      {R"({"id":"t1","devices":[{"id":"a","wrapped_key":""}]})", needsKey, 0},
      {R"({"id":"t1","devices":[{"id":"a","wrapped_key":null}]})", needsKey, 0},
  };
  for (const auto& c : cases) {
    auto got = CheckTransport(c.description);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.description << ": " << got.error().Message();
      EXPECT_EQ(got->id, "t1");
      EXPECT_EQ(got->devices, c.devices);
    } else {
      ASSERT_FALSE(got) << c.description;
      EXPECT_EQ(got.error().Message(), c.err) << c.description;
    }
  }
}

TEST_F(StickFolders, WritesTheTransportDescriptionWithItsExtraKeys) {
  ASSERT_TRUE(WriteTransport(R"({"id":"t1","devices":[{"id":"a","wrapped_key":"k"}],"note":"x"})", "E:", "image"));
  std::string path = root_ + "/quorvane/transport/transport.json";
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  // The caller's keys, including the unknown "note", are kept, and v and plugin are added to them.
  EXPECT_EQ(Json::parse(*text), Json::parse(R"({"id":"t1","devices":[{"id":"a","wrapped_key":"k"}],"note":"x",
                                                "v":1,"plugin":"image"})"));
  // Formatting the parsed text again must give the same bytes, which pins the layout without
  // spelling it out.
  EXPECT_EQ(*text, base::JsonIndented(Json::parse(*text)));  // two-space indentation, keys sorted
  // Folder 0700 and file 0600: only the owner gets in. The mask drops bits outside the nine
  // permission bits before comparing.
  EXPECT_EQ(std::filesystem::status(root_ + "/quorvane/transport").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Written again without a plugin name: the old file is replaced whole.
  ASSERT_TRUE(WriteTransport(R"({"id":"t2","devices":[]})", "E:", ""));
  // "note" and "plugin" are gone, so nothing is merged from the old file. The empty device list is
  // accepted here although CheckTransport refuses it: writing does not repeat that check.
  EXPECT_EQ(Json::parse(*base::ReadFile(path)), Json::parse(R"({"id":"t2","devices":[],"v":1})"));

  struct Case {
    const char* description;
    const char* letter;
    const char* err;
  } cases[] = {
      {R"({"id":"t"})", "", "the stick has no drive letter"},
      {"[1]", "E:", "the transport medium cannot be read"},
      {"{", "E:", "the transport medium cannot be read"},
  };
  for (const auto& c : cases) {
    auto s = WriteTransport(c.description, c.letter, "image");
    ASSERT_FALSE(s) << c.description;
    EXPECT_EQ(s.error().Message(), c.err);
  }
}

// A run of characters outside letters, digits, '_' and '-' becomes a single '-'. So the two bytes
// of "ü" give one dash, and the four characters between a and b in "a\..\b" give one as well. ".."
// turns into "-", which keeps an id from naming a parent folder.
TEST(Transport, BackupFolderOfADevice) {
  struct Case {
    const char* id;
    const char* folder;
  } cases[] = {
      {"PC 01/Büro", "PC-01-B-ro"}, {"host_1-a", "host_1-a"}, {"..", "-"}, {"a\\..\\b", "a-b"}, {"  x  ", "-x-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanDeviceID(c.id), c.folder) << c.id;
    // The letter is given with its backslash, and the path must not end up with two.
    EXPECT_EQ(BackupFolder("E:\\", c.id), std::string("E:\\quorvane\\transport\\sicherungen\\") + c.folder) << c.id;
  }
}

TEST_F(StickFolders, DurableWrites) {
  // The old content is longer than the new, so a write that did not cut the file would leave a
  // tail behind.
  Put("f.txt", "a much longer old content");
  ASSERT_TRUE(WriteSynced("E:\\f.txt", "new"));
  EXPECT_EQ(*base::ReadFile(root_ + "/f.txt"), "new");
  // A link planted at the name is not written through.
  Put("target.txt", "keep");
  ASSERT_EQ(::symlink((root_ + "/target.txt").c_str(), (root_ + "/link.txt").c_str()), 0);
  EXPECT_FALSE(WriteSynced("E:\\link.txt", "x"));
  EXPECT_EQ(*base::ReadFile(root_ + "/target.txt"), "keep");
  EXPECT_FALSE(WriteSynced("Q:\\f.txt", "x"));

  // None of these is one letter and a colon; they count as nothing to flush and succeed. Q: below
  // is well formed but unmapped, and that is an error.
  for (const char* letter : {"", "E:\\", "E", "EE:"}) EXPECT_TRUE(FlushVolume(letter)) << letter;
  EXPECT_TRUE(FlushVolume("E:"));
  EXPECT_FALSE(FlushVolume("Q:"));
}

// A machine whose disk 3 is a USB stick of one FAT32 partition (drive G:),
// mounted for real: root, /dev/fuse and fusefat are needed.
class MountedStick : public ::testing::Test {
 protected:
  // Builds the stick from nothing: an empty 64 MiB file, one partition, a FAT32 file system inside
  // it, then an entry in a copied machine description. A skip here keeps the test body from
  // running, while TearDown still does its part.
  void SetUp() override {
    if (::geteuid() != 0 || !base::PathExists("/dev/fuse") || !base::PathExists("/usr/bin/fusefat"))
      GTEST_SKIP() << "needs root, /dev/fuse and fusefat (tools/install-deps.sh)";
    std::string dir = testing::CopyMachine();
    image_ = dir + "/stick.img";
    testing::Run({"truncate", "-s", "64M", image_});
    // The partition starts at sector 2048; with 512-byte sectors that is byte 1048576, the offset
    // onImage reads at. mkfs.fat takes the same start in sectors, so the three numbers must change
    // together.
    testing::Run({"/bin/sh", "-c", "echo 'start=2048, type=c' | /usr/sbin/sfdisk -q '" + image_ + "'"});
    testing::Run({"/usr/sbin/mkfs.fat", "-F", "32", "--offset", "2048", image_});
    auto desc = Json::parse(*base::ReadFile(dir + "/machine.json"));
    desc["disks"].push_back({{"number", 3},
                             {"image", image_},
                             {"model", "QV Stick"},
                             {"serial", "QV-STICK-3"},
                             {"bus_type", "usb"},
                             {"volumes", {{{"partition", 1}, {"letters", {"G:\\"}}}}}});
    testing::UseDescription(dir, desc);
  }
  void TearDown() override { testing::UseMachine(); }
  // A file of the image's FAT volume, read with mtools.
  std::string onImage(const std::string& path, int* code) const {
    // Reads the image file directly, not through the mount, so it sees only what has really
    // arrived there. Error text goes into the returned string and thus into the failure message.
    return testing::Run({"/bin/sh", "-c", "MTOOLS_SKIP_CHECK=1 mtype -i '" + image_ + "@@1048576' '::" + path + "' 2>&1"},
                        code);
  }
  std::string image_;
};

// Close answers only once the image holds what was written, also while
// another process has the loop device open (as a prober or a losetup
// looking for a free device may at any moment): that process's close would
// otherwise write the blocks back after the build had answered.
TEST_F(MountedStick, WhatWasWrittenIsOnTheImageOnceClosed) {
  auto reach = ReachLetters({"G:"}, true);
  ASSERT_TRUE(base::winpath::ToLocal("G:\\")) << "G: was not mounted";
  ASSERT_TRUE(WriteSynced("G:\\a.txt", "what the stick must keep"));
  // Asks which loop device is backed by the image. The output ends in a newline, which would spoil
  // the path for open.
  std::string loop(base::TrimSpace(testing::Run({"/usr/sbin/losetup", "-n", "-O", "NAME", "-j", image_})));
  ASSERT_TRUE(loop.starts_with("/dev/loop")) << loop;
  int held = ::open(loop.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  auto st = reach->Close();
  int code = -1;
  // Read while the loop device is still held open. Closing it first could write the blocks back
  // and hide a Close that answered too early.
  std::string back = onImage("/a.txt", &code);
  ::close(held);
  // Checked only now, so that a failed Close does not leave the loop device held open by this
  // test.
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(code, 0) << back;
  EXPECT_EQ(back, "what the stick must keep");
  EXPECT_FALSE(base::winpath::ToLocal("G:\\"));
}

// A drive whose file system stays busy cannot be let go: an error, never
// success, and the mount stays until a later Close can end it.
TEST_F(MountedStick, ABusyDriveIsAnError) {
  auto reach = ReachLetters({"G:"}, true);
  auto root = base::winpath::ToLocal("G:\\");
  ASSERT_TRUE(root) << "G: was not mounted";
  // An open descriptor on the mounted file system is what keeps it busy.
  int open = ::open((*root + "/open.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(open, 0);
  ASSERT_EQ(::write(open, "x", 1), 1);
  auto st = reach->Close();
  ASSERT_FALSE(st);
  // rfind with position 0 tests for a prefix; the reason after it is left open.
  EXPECT_EQ(st.error().Message().rfind("the drive G: cannot be unmounted: ", 0), 0u) << st.error().Message();
  EXPECT_TRUE(base::winpath::ToLocal("G:\\"));
  ::close(open);
  // The same object is closed a second time: after a failure it must still know the drive it has
  // to let go.
  auto again = reach->Close();
  ASSERT_TRUE(again) << again.error().Message();
  int code = -1;
  EXPECT_EQ(onImage("/open.txt", &code), "x");
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace quorvane::stickmedia
