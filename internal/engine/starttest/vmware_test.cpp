// The texts the start test and the stand-ins write and pass on: machine
// files, disk descriptors, the initiator's scripts and their values.
#include <gtest/gtest.h>

#include <set>

#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/strings.h"
#include "internal/engine/starttest/boot_test.h"
#include "internal/engine/starttest/iscsi_attach.h"
#include "internal/engine/starttest/vmware.h"

using namespace quorvane::protocol;


namespace quorvane::starttest {
namespace {

// Compares the whole text for one machine, so a setting added, dropped or moved in vmx has to be
// changed here as well; the later cases check only the parts that differ.
TEST(Vmx, SettingsBecomeLinesInOrder) {
  WsVM vm;
  // The quotes and the line break vanish without a space in their place, which is why the expected
  // name reads "starttest".
  vm.displayName = "quorvane \"start\"\r\ntest p1";
  vm.uefi = true;
  // Setting legacy together with uefi shows which lines each one decides: the guest system,
  // memory, processor, disk and network card follow legacy, the firmware follows uefi.
  vm.legacy = true;
  vm.network = "vmnet12";
  vm.vncPort = 5991;
  std::string want =
      ".encoding = \"UTF-8\"\r\nconfig.version = \"8\"\r\nvirtualHW.version = \"16\"\r\n"
      "displayName = \"quorvane starttest p1\"\r\nguestOS = \"winxppro\"\r\nfirmware = \"efi\"\r\n"
      "uefi.secureBoot.enabled = \"FALSE\"\r\nmemsize = \"1024\"\r\nnumvcpus = \"1\"\r\n"
      "ide0:0.present = \"TRUE\"\r\nide0:0.fileName = \"disk.vmdk\"\r\n"
      "ethernet0.present = \"TRUE\"\r\nethernet0.virtualDev = \"vlance\"\r\nethernet0.addressType = \"generated\"\r\n"
      "ethernet0.startConnected = \"TRUE\"\r\nethernet0.connectionType = \"custom\"\r\nethernet0.vnet = \"VMnet12\"\r\n"
      "RemoteDisplay.vnc.enabled = \"TRUE\"\r\nRemoteDisplay.vnc.ip = \"127.0.0.1\"\r\nRemoteDisplay.vnc.port = \"5991\"\r\n"
      "msg.autoAnswer = \"TRUE\"\r\ntools.syncTime = \"FALSE\"\r\n";
  // No password is set in this case, so the expected text has no password line between the port
  // and msg.autoAnswer.
  EXPECT_EQ(vmx(vm), want);

  WsVM sata;
  sata.vncPort = 6000;
  sata.vncPassword = "Ab3dEf7h";
  // An empty network and "none" must both give a machine without a network card, and no other
  // ethernet0 line may stand before the RemoteDisplay settings.
  for (const char* net : {"", "none"}) {
    sata.network = net;
    std::string t = vmx(sata);
    EXPECT_NE(t.find("guestOS = \"windows7-64\"\r\nfirmware = \"bios\""), std::string::npos);
    EXPECT_NE(t.find("sata0.present = \"TRUE\"\r\nsata0:0.present = \"TRUE\"\r\nsata0:0.fileName = \"disk.vmdk\"\r\n"
                     "ethernet0.present = \"FALSE\"\r\nRemoteDisplay"),
              std::string::npos)
        << t;
    // Reads the password back from the text vmx has just made, which ties the key in vncPasswordOf
    // to the format vmx writes.
    EXPECT_EQ(vncPasswordOf(t), "Ab3dEf7h");
  }
  sata.network = "bridged";
  sata.uefi = true;
  std::string t = vmx(sata);
  EXPECT_NE(t.find("guestOS = \"windows9-64\""), std::string::npos);
  EXPECT_NE(t.find("ethernet0.virtualDev = \"e1000\""), std::string::npos);
  EXPECT_NE(t.find("ethernet0.connectionType = \"bridged\"\r\n"), std::string::npos);
  // Two line ends in a row would mean that a setting came out as an empty line.
  EXPECT_EQ(t.find("\r\n\r\n"), std::string::npos);
}

TEST(Vmdk, DescriptorsOfADeviceAndAFile) {
  // 1000 bytes hold one whole sector of 512, so the extent says 1; the remaining 488 bytes are not
  // counted.
  EXPECT_EQ(rawVMDK(3, 1000, false),
            "# Disk DescriptorFile\r\nversion=1\r\nencoding=\"UTF-8\"\r\nCID=fffffffe\r\nparentCID=ffffffff\r\n"
            "createType=\"fullDevice\"\r\n\r\nRW 1 FLAT \"\\\\.\\PhysicalDrive3\" 0\r\n\r\n"
            "ddb.adapterType = \"lsilogic\"\r\nddb.virtualHWVersion = \"16\"\r\n");
  // 1 << 20 bytes divided by 512 are 2048 sectors, and ide set to true changes the adapter type
  // from lsilogic to ide.
  std::string f = flatVMDK("disk-flat.vmdk", 1 << 20, true);
  EXPECT_NE(f.find("createType=\"monolithicFlat\"\r\n\r\nRW 2048 FLAT \"disk-flat.vmdk\" 0\r\n\r\nddb.adapterType = \"ide\""),
            std::string::npos);
}

TEST(VmwareLog, TheLastEightLines) {
  std::string dir = *base::MakeTempDir("qv-vmlog-");
  // No log has been written yet, and the result is empty, without even the "vmware.log" label.
  EXPECT_EQ(vmwareLogTail(dir), "");
  std::string text;
  for (int i = 1; i <= 10; ++i) text += "line " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/vmware.log", text + "\n\n"));
  EXPECT_EQ(vmwareLogTail(dir), " | vmware.log: line 3 / line 4 / line 5 / line 6 / line 7 / line 8 / line 9 / line 10");
  // With fewer than eight lines the tail starts at the first one and has no separator.
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/vmware.log", "only\n"));
  EXPECT_EQ(vmwareLogTail(dir), " | vmware.log: only");
  (void)base::RemoveAll(dir);
}

TEST(Attach, ValuesOfTheScripts) {
  // Inside a single-quoted PowerShell string a quote is written twice; the names and the secret
  // below carry one to show that attachScript quotes them as well.
  EXPECT_EQ(psQuote("it's"), "'it''s'");
  std::string s = attachScript("iqn.2026-01.net.quorvane:bo'ot-00", 3260, "Sec'ret", "QOR00");
  EXPECT_NE(s.find("-NodeAddress 'iqn.2026-01.net.quorvane:bo''ot-00'"), std::string::npos);
  EXPECT_NE(s.find("-TargetPortalPortNumber 3260 -AuthenticationType ONEWAYCHAP -ChapUsername 'quorvane' -ChapSecret 'Sec''ret'"),
            std::string::npos);
  EXPECT_NE(s.find("$_.SerialNumber -eq 'QOR00'"), std::string::npos);
  // The disk policy is put back in the finally block, so it is restored even when the attach fails
  // part way.
  EXPECT_NE(s.find("} finally {\n  Set-StorageSetting -NewDiskPolicy $policy\n}"), std::string::npos);
  std::string d = detachScript("iqn.x:y", 4000);
  EXPECT_NE(d.find("RemoveTargetPortal 127.0.0.1 4000"), std::string::npos);
  EXPECT_NE(sweepScript().find("-like 'iqn.2026-01.net.quorvane:*'"), std::string::npos);
  // The last line that is not blank is taken, with the spaces and line ends around it removed.
  EXPECT_EQ(lastLine("a\r\nb \r\n  last one \r\n\r\n"), "last one");
  EXPECT_EQ(lastLine(""), "");
  // Each byte gives two hex digits, so 6 bytes make 12 characters.
  EXPECT_EQ(randomHex(6).size(), 12u);
}

TEST(Attach, SecretsUseTheWholeAlphabetEvenly) {
  const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::map<char, int> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string s = randomSecret();
    ASSERT_EQ(s.size(), 16u);
    for (char c : s) {
      ASSERT_NE(alphabet.find(c), std::string::npos) << c;
      seen[c]++;
    }
  }
  // Each character was checked against the alphabet above, so equal counts mean that every one of
  // its characters was drawn at least once.
  EXPECT_EQ(seen.size(), alphabet.size());
  // 32000 draws: about 561 each; rejection keeps the first 28 from being
  // favoured (without it they would come about 5/4 as often).
  for (auto [c, n] : seen) EXPECT_LT(n, 700) << c;
}

TEST(Sweep, RemovesOnlyOldLeftoversOfStartTests) {
  std::string dir = *base::MakeTempDir("qv-sweep-");
  // Builds one folder as a start test might have left it; delta and marker choose which of the two
  // files it holds.
  auto make = [&](const std::string& name, const std::string& age, bool delta, bool marker) {
    ASSERT_TRUE(base::MkdirAll(dir + "/" + name));
    if (delta) {
      ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + name + "/delta", "x"));
    }
    if (marker) {
      ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + name + "/quorvane-instant", "\n"));
    }
    // Setting the age comes last, because creating a file in the folder would renew its
    // modification time.
    auto r = base::RunProcess({"/usr/bin/touch", "-d", age, dir + "/" + name});
    ASSERT_TRUE(r && r->exitCode == 0);
  };
  // The two p1 folders differ only in age, which places the limit between 9 minutes and 10 minutes
  // 5 seconds.
  make("p1_old", "-10 minutes -5 seconds", true, false);
  make("p1_young", "-9 minutes", true, false);
  // Old enough and with a delta, but the quorvane-instant file in it keeps it from being removed.
  make("quorvane-instant-kept", "-1 hour", true, true);
  // Old as well, but without a delta, so it is not taken for the remains of a start test.
  make("other", "-1 hour", false, false);
  std::vector<std::string> logs;
  Output out([&](std::string_view l) { logs.emplace_back(l); });
  sweepWSBootTests("/nonexistent/vmrun.exe", dir, out);
  EXPECT_FALSE(base::PathExists(dir + "/p1_old"));
  EXPECT_TRUE(base::PathExists(dir + "/p1_young"));
  EXPECT_TRUE(base::PathExists(dir + "/quorvane-instant-kept"));
  EXPECT_TRUE(base::PathExists(dir + "/other"));
  // One folder is removed, so there is one message; the folders that are kept are passed over
  // silently.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("removing what an interrupted start test left: "), std::string::npos);
  (void)base::RemoveAll(dir);
}

}  // namespace
}  // namespace quorvane::starttest
