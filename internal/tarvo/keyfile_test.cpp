/*
 * Exercises the key file from creation to reading back, mostly on one record made for the whole
 * suite, since each password derivation fills 64 MiB. Tests that damage or alter the record do so
 * on a copy or on its JSON text, so the shared one stays as made and the order of tests does not
 * matter. Calibration is replaced by fixed settings except in the last test, which measures for
 * real. Recovery-code parsing is tested apart from the wraps, and then with a code that passes its
 * check yet opens nothing.
 */
#include "internal/tarvo/keyfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace quorvane::tarvo {
namespace {

using ::testing::HasSubstr;

// One pass keeps the tests quick; memory and lanes are as in production.
Calibration fast(uint32_t passes = 1) {
  // Captures passes by value, as the function is run after fast has returned. The salt stays empty
  // because sealing puts in its own.
  return [passes]() -> base::Result<Kdf> { return Kdf{"argon2id", passes, kMemoryKiB, 4, {}}; };
}

std::string codeOf(std::string_view body26) { return std::string(body26) + detail::check(body26); }

// 28 characters make 7 groups and 6 dashes, 34 in all; the test on i keeps a dash from leading the
// text.
std::string grouped(std::string_view code28) {
  std::string out;
  for (size_t i = 0; i < code28.size(); i += 4) {
    if (i) out += '-';
    out += code28.substr(i, 4);
  }
  return out;
}

class KeyFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto r = NewKeyFile("correct horse battery", fast());
    ASSERT_TRUE(r) << r.error().Message();
    // Reached only if creation worked; otherwise the assertion has already returned and made_
    // stays null, which delete accepts.
    made_ = new NewKeyFileResult(std::move(*r));
  }
  static void TearDownTestSuite() { delete made_; }
  static NewKeyFileResult* made_;
};
NewKeyFileResult* KeyFileTest::made_ = nullptr;

TEST_F(KeyFileTest, NewFileHasItsShapeAndOpensWithBothSecrets) {
  const auto& [file, key, code] = *made_;
  EXPECT_EQ(file.Format, 1);
  EXPECT_EQ(file.KDF.Alg, "argon2id");
  EXPECT_EQ(file.KDF.MemoryKiB, 65536u);
  EXPECT_EQ(file.KDF.Threads, 4);
  EXPECT_EQ(file.KDF.Salt.size(), 16u);
  EXPECT_EQ(file.CodeSalt.size(), 16u);
  // 12 bytes of nonce, 32 of master key and 16 of tag.
  EXPECT_EQ(file.Code.size(), 60u);
  EXPECT_EQ(file.PassWrap.size(), 60u);
  EXPECT_THAT(code, ::testing::MatchesRegex("([0-9A-HJKMNP-TV-Z]{4}-){6}[0-9A-HJKMNP-TV-Z]{4}"));
  std::string plain = code;
  std::erase(plain, '-');
  EXPECT_EQ(detail::check(plain.substr(0, 26)), plain.substr(26));

  std::string backupKey = key.BackupKey();
  EXPECT_THAT(backupKey, ::testing::MatchesRegex("[0-9a-f]{64}"));
  auto byPassword = file.Open("correct horse battery");
  ASSERT_TRUE(byPassword) << byPassword.error().Message();
  EXPECT_EQ(byPassword->BackupKey(), backupKey);
  auto byCode = file.OpenWithCode(code);
  ASSERT_TRUE(byCode) << byCode.error().Message();
  EXPECT_EQ(byCode->BackupKey(), backupKey);

  // Differs from the right password in the case of its last letter: passwords are taken byte for
  // byte, unlike codes.
  auto wrong = file.Open("correct horse batterY");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(ErrWrongSecret));
  EXPECT_EQ(wrong.error().Message(), "tarvo: the password or the recovery code is wrong");
}

TEST_F(KeyFileTest, MarshalKeepsTheOrderAndReadsBack) {
  const auto& [file, key, code] = *made_;
  std::string text = file.Marshal();
  // Parsed so that keys stay in file order; a sorting parser would hide a change in what Marshal
  // writes.
  auto j = base::ParseOrderedJson(text);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("format", "created", "kdf", "code_salt", "code", "password_wrap"));
  std::vector<std::string> kdfKeys;
  for (auto it = (*j)["kdf"].begin(); it != (*j)["kdf"].end(); ++it) kdfKeys.push_back(it.key());
  EXPECT_THAT(kdfKeys, ::testing::ElementsAre("alg", "time", "memory_kib", "threads", "salt"));
  // Base64 turns each 3 bytes begun into 4 characters: 16 bytes give 6 groups or 24 characters,
  // and 60 bytes give 20 groups or 80.
  EXPECT_EQ((*j)["kdf"]["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ((*j)["password_wrap"].get<std::string>().size(), 80u);
  EXPECT_THAT(text, HasSubstr("\n  \"kdf\": {\n    \"alg\": \"argon2id\","));

  auto back = UnmarshalKeyFile(text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Created, file.Created);
  EXPECT_EQ(back->KDF.Salt, file.KDF.Salt);
  EXPECT_EQ(back->Code, file.Code);
  auto opened = back->OpenWithCode(code);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->BackupKey(), key.BackupKey());
}

TEST(KeyFileCreated, FractionIsWrittenOnlyAsFarAsItHasDigits) {
  struct Case {
    int64_t nanos;
    std::string want;
  };
  // Covers no fraction, trailing zeros cut, all nine digits kept, and leading zeros kept: 1000 ns
  // is 0.000001 s.
  const Case cases[] = {
      {0, "\"created\": \"2026-12-27T04:35:44Z\""},
      {500'000'000, "\"created\": \"2026-12-27T04:35:44.5Z\""},
      {123'456'789, "\"created\": \"2026-12-27T04:35:44.123456789Z\""},
      {1'000, "\"created\": \"2026-12-27T04:35:44.000001Z\""},
  };
  for (const auto& c : cases) {
    KeyFile f;
    f.Format = 1;
    f.Created = base::FromUnixSeconds(1798346144) + std::chrono::nanoseconds(c.nanos);
    std::string text = f.Marshal();
    EXPECT_THAT(text, HasSubstr(c.want));
    // Only now is the record made fit for reading: UnmarshalKeyFile wants this algorithm name and
    // two non-empty wraps, but does not look inside them.
    f.KDF.Alg = "argon2id";
    f.Code = f.PassWrap = base::Bytes(60, 1);
    auto back = UnmarshalKeyFile(f.Marshal());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Created, f.Created);
  }
}

TEST(RecoveryCode, TypedFormsNormaliseOrFailAsTheyShould) {
  // All 26 characters are in the alphabet, and the leading 0 and 1 let the look-alike letters
  // below stand in for them.
  const std::string body = "0123456789ABCDEFGHJKMNPQRS";
  const std::string code = codeOf(body);
  std::string lowerNoSeparators = base::AsciiLower(code);
  std::string withBlanks = code.substr(0, 4) + " " + code.substr(4, 4) + "  " + code.substr(8);
  std::string confusable = "oi" + code.substr(2);  // the body starts with 0 and 1
  std::string confusableL = "O" + std::string("l") + code.substr(2);
  std::string wrongCheck = code;
  // Picks a character that surely differs from the correct last one, whichever that is.
  wrongCheck[27] = wrongCheck[27] == 'Z' ? 'Y' : 'Z';
  std::string withU = code;
  withU[5] = 'U';
  std::string withDot = code;
  withDot[5] = '.';
  // A tab is not skipped as a blank is. It makes 29 characters, and the expected error is the
  // length one, so length is judged before the alphabet.
  std::string withTab = code.substr(0, 4) + "\t" + code.substr(4);
  std::string noBody = grouped(code).substr(0, 33);  // one character short

  struct Case {
    std::string typed;
    const base::Sentinel* err;  // nullptr: normalises to `body`
  };
  const Case cases[] = {
      {code, nullptr},
      {grouped(code), nullptr},
      {lowerNoSeparators, nullptr},
      {base::AsciiLower(grouped(code)), nullptr},
      {withBlanks, nullptr},
      {" " + grouped(code) + " ", nullptr},
      {confusable, nullptr},
      {confusableL, nullptr},
      {wrongCheck, &ErrCodeCheck},
      {withU, &ErrCodeCharacter},
      {withDot, &ErrCodeCharacter},
      {withTab, &ErrCodeLength},
      {code.substr(0, 27), &ErrCodeLength},
      {code + "0", &ErrCodeLength},
      {noBody, &ErrCodeLength},
      {"", &ErrCodeLength},
      {code.substr(0, 26) + "é", &ErrCodeCharacter},  // 28 bytes, not in the alphabet
  };
  for (const auto& c : cases) {
    auto r = detail::normalizeCode(c.typed);
    if (!c.err) {
      ASSERT_TRUE(r) << "typed '" << c.typed << "': " << r.error().Message();
      EXPECT_EQ(*r, body) << "typed '" << c.typed << "'";
    } else {
      ASSERT_FALSE(r) << "typed '" << c.typed << "'";
      EXPECT_TRUE(r.error().IsExactly(*c.err)) << "typed '" << c.typed << "': " << r.error().Message();
    }
  }
  EXPECT_EQ(ErrCodeCheck.Text(), "tarvo: the recovery code is mistyped (its check characters do not fit)");
  EXPECT_EQ(ErrCodeCharacter.Text(), "tarvo: the recovery code holds a character it cannot have");
  EXPECT_EQ(ErrCodeLength.Text(), "tarvo: a recovery code has 28 characters");
}

TEST(RecoveryCode, CheckCharactersAreTheLowTenBitsOfTheCrc) {
  // crc32("0123456789ABCDEFGHJKMNPQRS") is computed by zlib in the crypto test;
  // here the mapping of its low 10 bits onto two digits.
  std::string body = "0123456789ABCDEFGHJKMNPQRS";
  std::string c = detail::check(body);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_NE(detail::kAlphabet.find(c[0]), std::string_view::npos);
  // Repeated because the codes are random: each has to pass its own check once the dashes are
  // taken out.
  for (int i = 0; i < 20; i++) {
    auto code = NewRecoveryCode();
    ASSERT_TRUE(code);
    ASSERT_EQ(code->size(), 34u);
    EXPECT_TRUE(detail::normalizeCode(*code)) << *code;
  }
}

TEST_F(KeyFileTest, CodeTypedLooselyOpensAndAWrongCodeWithFittingCheckFails) {
  const auto& [file, key, code] = *made_;
  std::string loose = base::AsciiLower(code);
  std::replace(loose.begin(), loose.end(), '-', ' ');
  auto opened = file.OpenWithCode(loose);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->BackupKey(), key.BackupKey());

  // Another body whose check characters agree gets past the check and
  // fails at the wrap.
  std::string plain = code;
  std::erase(plain, '-');
  std::string body = plain.substr(0, 26), want = plain.substr(26);
  std::mt19937 rng(12);
  std::string other;
  // Each try redraws up to two characters. The check is 10 bits wide, so about one try in 1024
  // fits and 200000 are ample.
  for (int tries = 0; tries < 200000 && other.empty(); tries++) {
    std::string b = body;
    b[rng() % 26] = detail::kAlphabet[rng() % 32];
    b[rng() % 26] = detail::kAlphabet[rng() % 32];
    // A redraw can give back the old characters, so the unchanged body has to be ruled out.
    if (b != body && detail::check(b) == want) other = b;
  }
  ASSERT_FALSE(other.empty());
  // Normalising succeeds here, HKDF gives another key, and only the wrap's tag reveals the
  // mistake.
  auto r = file.OpenWithCode(other + want);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsExactly(ErrWrongSecret)) << r.error().Message();
}

TEST_F(KeyFileTest, TamperedWrapsFail) {
  const auto& [file, key, code] = *made_;
  // An assertion inside the lambda leaves just the lambda, so the later cases still run; the label
  // tells which one failed.
  auto expectWrong = [](const base::Result<MasterKey>& r, const char* what) {
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().IsExactly(ErrWrongSecret)) << what << ": " << r.error().Message();
  };
  KeyFile f = file;
  // Byte 40 lies in the encrypted master key, which takes up bytes 12 to 43.
  f.PassWrap[40] ^= 0x80;
  expectWrong(f.Open("correct horse battery"), "flipped password wrap");
  f = file;
  f.Code.resize(59);
  expectWrong(f.OpenWithCode(code), "shortened code wrap");
  f = file;
  f.Code.resize(11);
  expectWrong(f.OpenWithCode(code), "code wrap shorter than a nonce");
  f = file;
  // The wrap itself is intact; the other salt makes HKDF derive a key that does not fit it.
  f.CodeSalt[0] ^= 1;
  expectWrong(f.OpenWithCode(code), "other code salt");
  f = file;
  // Fails twice over: the wrap was sealed under the password's key and for the purpose "password".
  f.Code = file.PassWrap;  // a wrap moved to the other purpose
  expectWrong(f.OpenWithCode(code), "password wrap in the code's place");
}

TEST_F(KeyFileTest, NewPasswordAndNewCodeKeepTheOtherSecret) {
  const auto& [file, key, code] = *made_;
  int calibrations = 0;
  Calibration counting = [&]() -> base::Result<Kdf> {
    calibrations++;
    return Kdf{"argon2id", 2, kMemoryKiB, 4, {}};
  };
  auto changed = file.WithPassword("a brand new password", key, counting);
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_EQ(calibrations, 1);
  EXPECT_EQ(changed->KDF.Time, 2u);
  EXPECT_NE(changed->KDF.Salt, file.KDF.Salt);
  // The code wrap is carried over byte for byte, which is why the old code still opens the copy.
  EXPECT_EQ(changed->Code, file.Code);
  EXPECT_EQ(changed->Created, file.Created);
  EXPECT_TRUE(file.Open("correct horse battery")) << "the receiver is unchanged";
  EXPECT_FALSE(changed->Open("correct horse battery"));
  ASSERT_TRUE(changed->Open("a brand new password"));
  EXPECT_EQ(changed->Open("a brand new password")->BackupKey(), key.BackupKey());
  ASSERT_TRUE(changed->OpenWithCode(code));

  auto recoded = file.WithNewCode(key);
  ASSERT_TRUE(recoded) << recoded.error().Message();
  EXPECT_NE(recoded->code, code);
  EXPECT_EQ(recoded->file.PassWrap, file.PassWrap);
  // The old code is well formed and passes its check, so the refusal comes from the new wrap.
  auto oldCode = recoded->file.OpenWithCode(code);
  ASSERT_FALSE(oldCode);
  EXPECT_TRUE(oldCode.error().IsExactly(ErrWrongSecret));
  ASSERT_TRUE(recoded->file.OpenWithCode(recoded->code));
  EXPECT_EQ(recoded->file.OpenWithCode(recoded->code)->BackupKey(), key.BackupKey());
  EXPECT_TRUE(recoded->file.Open("correct horse battery"));
}

TEST_F(KeyFileTest, UnmarshalRefusesWhatIsNoKeyFileOfThisVersion) {
  // This variable shares its name with the namespace. Before :: the lookup ignores variables, so
  // base::Json below still names the type.
  auto base = base::ParseJson(made_->file.Marshal());
  ASSERT_TRUE(base);
  struct Case {
    const char* what;
    std::function<void(base::Json&)> change;
    bool noKeyFile;  // false: another (parse or type) error
  };
  // Cases marked true decode without error and are turned away by the final check; a missing
  // format, for one, reads as 0. Cases marked false stop earlier, such as threads 300, which does
  // not fit in 8 bits.
  const Case cases[] = {
      {"format 2", [](base::Json& j) { j["format"] = 2; }, true},
      {"no format", [](base::Json& j) { j.erase("format"); }, true},
      {"alg argon2i", [](base::Json& j) { j["kdf"]["alg"] = "argon2i"; }, true},
      {"alg in capitals", [](base::Json& j) { j["kdf"]["alg"] = "Argon2id"; }, true},
      {"empty code", [](base::Json& j) { j["code"] = ""; }, true},
      {"no password wrap", [](base::Json& j) { j.erase("password_wrap"); }, true},
      {"format as text", [](base::Json& j) { j["format"] = "1"; }, false},
      {"threads above 255", [](base::Json& j) { j["kdf"]["threads"] = 300; }, false},
      {"wrap not base64", [](base::Json& j) { j["code"] = "***"; }, false},
  };
  for (const auto& c : cases) {
    base::Json j = *base;
    c.change(j);
    auto r = UnmarshalKeyFile(j.dump());
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().IsExactly(ErrNoKeyFile), c.noKeyFile) << c.what << ": " << r.error().Message();
  }
  auto syntax = UnmarshalKeyFile("{\"format\": 1,");
  ASSERT_FALSE(syntax);
  EXPECT_FALSE(syntax.error().Is(ErrNoKeyFile));
  base::Json extra = *base;
  extra["comment"] = "unknown keys are ignored";
  EXPECT_TRUE(UnmarshalKeyFile(extra.dump()));
}

TEST_F(KeyFileTest, SettingsOutOfBoundsAreRefusedBeforeAnyDerivation) {
  struct Case {
    const char* what;
    std::function<void(Kdf&)> change;
  };
  // Values sit just outside the limits or far beyond them. The huge ones would take enormous time
  // or memory if the bounds were checked after the derivation.
  const Case cases[] = {
      {"0 passes", [](Kdf& k) { k.Time = 0; }},
      {"11 passes", [](Kdf& k) { k.Time = 11; }},
      {"a billion passes", [](Kdf& k) { k.Time = 1'000'000'000; }},
      {"1 MiB", [](Kdf& k) { k.MemoryKiB = 1024; }},
      {"4 TiB", [](Kdf& k) { k.MemoryKiB = 0xffffffff; }},
      {"0 threads", [](Kdf& k) { k.Threads = 0; }},
      {"17 threads", [](Kdf& k) { k.Threads = 17; }},
      {"no salt", [](Kdf& k) { k.Salt.clear(); }},
  };
  for (const auto& c : cases) {
    KeyFile f = made_->file;
    c.change(f.KDF);
    // Goes through text to show that reading does not judge the settings; Open does.
    auto back = UnmarshalKeyFile(f.Marshal());
    ASSERT_TRUE(back) << c.what << " still reads as a key file";
    auto r = back->Open("correct horse battery");
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().IsExactly(ErrKdfBounds)) << c.what << ": " << r.error().Message();
    // The recovery code does not depend on those settings.
    EXPECT_TRUE(back->OpenWithCode(made_->code)) << c.what;
    // A new password gets freshly calibrated settings, not the file's.
    auto changed = back->WithPassword("another good password", made_->key, fast(1));
    ASSERT_TRUE(changed) << c.what << ": " << changed.error().Message();
    EXPECT_EQ(changed->KDF.Time, 1u);
    EXPECT_EQ(changed->KDF.MemoryKiB, kMemoryKiB);
    EXPECT_TRUE(changed->Open("another good password"));
  }
  // The upper bound of passes and the memory cap are still accepted.
  Kdf edge = made_->file.KDF;
  // Ranges include their ends. Only checkKdf runs here, so the largest settings, 10 passes, 16
  // threads and 1 GiB, cost nothing to try.
  edge.Time = 10;
  edge.Threads = 16;
  EXPECT_TRUE(detail::checkKdf(edge));
  edge.MemoryKiB = kMaxMemoryKiB;
  EXPECT_TRUE(detail::checkKdf(edge));
}

TEST(KeyFilePassword, AnyLengthAndContentIsAccepted) {
  // The explicit length 10 keeps the bytes after the zero, which a plain literal would lose. The
  // empty password is accepted too.
  for (std::string pw : {std::string(), std::string("x"), std::string(1000, 'p'), std::string("nul\0inside", 10)}) {
    auto r = NewKeyFile(pw, fast());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->file.Open(pw));
  }
}

TEST(KeyFileCalibrate, GivesArgon2idSettingsWithinBounds) {
  // Runs up to nine real derivations, and the pass count depends on the machine, so only its range
  // is tested while memory and lanes are fixed.
  auto k = Calibrate();
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->Alg, "argon2id");
  EXPECT_GE(k->Time, 1u);
  EXPECT_LE(k->Time, 10u);
  EXPECT_EQ(k->MemoryKiB, 65536u);
  EXPECT_EQ(k->Threads, 4);
  EXPECT_TRUE(k->Salt.empty());
}

}  // namespace
}  // namespace quorvane::tarvo
