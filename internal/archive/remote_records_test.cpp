// Record handling of the remote stores that needs no server.
#include <gtest/gtest.h>

#include "internal/archive/s3.h"
#include "internal/archive/sftp_store.h"
#include "internal/base/encoding.h"
#include "tests/support/env_guard.h"

namespace quorvane::archive {
namespace {


// Port 0 stands for 22, and a host with colons gets brackets so that its port can be told apart.
// In paths, a base of "." adds nothing, a slash at the end of the base is not doubled, a backslash
// becomes a slash, and a path that climbs out with ".." is refused.
TEST(SftpRecord, AddressesAndPaths) {
  EXPECT_EQ(JoinHostPort("nas", 0), "nas:22");
  EXPECT_EQ(JoinHostPort("fe80::1", 0), "[fe80::1]:22");
  EXPECT_EQ(JoinHostPort("10.1.2.3", 2222), "10.1.2.3:2222");
  EXPECT_EQ(SftpPath(".", "a/b").value_or(""), "a/b");
  EXPECT_EQ(SftpPath("/srv/backup/", "a\\b").value_or(""), "/srv/backup/a/b");
  EXPECT_EQ(SftpPath("/", "x").value_or(""), "/x");
  EXPECT_FALSE(SftpPath("/srv", "../etc"));
}

TEST(SftpRecord, HostKeyLines) {
  // A real Ed25519 public key blob: type string, then 32 key bytes.
  std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, '\x07');
  // The blob has 51 bytes: a 4-byte length of 11, the type name, a 4-byte length of 32, and the
  // key. The explicit 19 above is needed because the literal holds zero bytes, at which a plain C
  // string would end.
  std::string b64 = base::Base64Encode(base::AsBytes(blob));
  // Options may stand before the type, even with a quoted space inside, and a comment with spaces
  // may follow the key.
  for (std::string line : {"ssh-ed25519 " + b64, "ssh-ed25519 " + b64 + " root@nas",
                           "from=\"10.0.0.1\",no-pty ssh-ed25519 " + b64 + " comment with spaces",
                           "command=\"echo a b\" ssh-ed25519 " + b64}) {
    auto k = ParseAuthorizedKey(line);
    ASSERT_TRUE(k) << line;
    EXPECT_EQ(k->type, "ssh-ed25519");
    EXPECT_EQ(k->blob, blob);
  }
  // Nothing at all, a type without a key, and a key that is not Base64 are refused too.
  for (std::string line : {std::string(), std::string("ssh-ed25519"), std::string("ssh-ed25519 !!!"),
                           "ssh-rsa " + b64 /* type differs from blob */}) {
    EXPECT_FALSE(ParseAuthorizedKey(line)) << line;
  }
  // The form that OpenSSH prints: Base64 without the padding.
  EXPECT_TRUE(Fingerprint(blob).starts_with("SHA256:"));
  EXPECT_EQ(Fingerprint(blob).find('='), std::string::npos);
}

TEST(SftpRecord, OnlyOneSelectsTheMinimalClient) {
  struct Case {
    const char* value;
    bool mini;
  };
  quorvane::testing::EnvGuard env;
  // nullptr leaves the variable unset, which is a different case from an empty value.
  for (auto c : {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{"", false}, Case{nullptr, false}}) {
    env.Put("QUORVANE_SFTP_MINI", c.value ? std::optional<std::string>(c.value) : std::nullopt);
    EXPECT_EQ(UseMiniSftp(), c.mini) << (c.value ? c.value : "unset");
  }
}

TEST(SftpRecord, IncompleteRecords) {
  Target t;
  t.Type = "sftp";
  t.Username = "u";
  // Host and host key are still empty here. Below, both are filled, so the key that cannot be
  // parsed is what fails; trying again would not change that, hence not retryable.
  auto r = OpenSFTP(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "invalid_params");
  EXPECT_EQ(r.error().Message(), "the SFTP target is incomplete");
  t.Host = "h";
  t.HostKey = "not a key";
  r = OpenSFTP(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the host key of the SFTP target cannot be read");
  EXPECT_FALSE(r.error().Retryable());
}

TEST(S3Record, BucketAndPrefix) {
  struct Case {
    std::string path, bucket, prefix;
  };
  // The first part of the path is the bucket and the rest the prefix, with slashes around both
  // dropped: "b//deep/er//" gives "b" and "deep/er". A path of slashes alone names no bucket.
  for (const auto& c : std::vector<Case>{{"/backups/pc1/", "backups", "pc1"},
                                         {"backups", "backups", ""},
                                         {"b//deep/er//", "b", "deep/er"},
                                         {"", "", ""},
                                         {"///", "", ""}}) {
    auto l = SplitS3Path(c.path);
    EXPECT_EQ(l.bucket, c.bucket) << c.path;
    EXPECT_EQ(l.prefix, c.prefix) << c.path;
  }
  Target t;
  t.Type = "s3";
  t.Host = "127.0.0.1";
  t.Username = "AK";
  t.Path = "//";
  auto r = OpenS3(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "invalid_params");
  EXPECT_EQ(r.error().Message(), "the S3 target needs endpoint, access key and bucket");
  // With a bucket named, the host is the odd part: a whole URL with a path of its own.
  t.Path = "b";
  t.Host = "http://s3.example.test/x";
  r = OpenS3(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), "invalid_params");
}

TEST(S3Record, ListPages) {
  const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>b</Name><Prefix>pc1%2Fimage%2F</Prefix><EncodingType>url</EncodingType>
  <Contents><Key>pc1%2Fimage%2Fa+b%25.bin</Key><LastModified>2026-12-31T09:00:00.000Z</LastModified><Size>42</Size></Contents>
  <CommonPrefixes><Prefix>pc1%2Fimage%2Fpacks%2F</Prefix></CommonPrefixes>
  <IsTruncated>true</IsTruncated><NextContinuationToken>tok/+=</NextContinuationToken>
</ListBucketResult>)";
  // Keys and prefixes come URL-encoded, as EncodingType says: "+" turns into a space and "%25"
  // into a percent sign. The continuation token is no key and must come through unchanged, or the
  // next page could not be asked for.
  auto p = ParseListPage(xml);
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->objects.size(), 1u);
  EXPECT_EQ(p->objects[0].key, "pc1/image/a b%.bin");
  EXPECT_EQ(p->objects[0].size, 42);
  EXPECT_EQ(base::UnixSeconds(p->objects[0].modTime), 1'798'707'600);
  ASSERT_EQ(p->prefixes.size(), 1u);
  EXPECT_EQ(p->prefixes[0], "pc1/image/packs/");
  EXPECT_TRUE(p->truncated);
  EXPECT_EQ(p->nextToken, "tok/+=");
  // Has to be an error, since an empty page would look like an empty folder.
  EXPECT_FALSE(ParseListPage("not xml <"));
}

}  // namespace
}  // namespace quorvane::archive
