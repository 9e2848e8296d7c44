// The executable replacer: what lands at the target's path, which helper
// files are left (none), what each refusal leaves untouched, and that a
// process killed in the middle of an update never leaves the path without a
// whole file.
#include "util/update/replacer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "../bsdiff/bsdiff_test_support.h"
#include "files.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
using kx::testing::FileNames;
using kx::testing::ReadFile;
using kx::testing::WriteFile;
using kx::update::ChecksumForBytes;
using kx::update::PatchType;
using kx::update::RsaPublicKey;
using kx::update::Update;

// Each test gets its own folder, named by pid and test name, holding "tool" with "old image" and
// mode 0755. remove_all runs first so leftovers of an earlier run under the same name can't skew
// FileNames checks.
class ReplacerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kx-replacer-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    target_ = dir_ / "tool";
    WriteFile(target_, "old image");
    fs::permissions(target_, fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A fresh Update aimed at the fixture's target, so each call starts with no checksum, signature
  // or patch settings.
  Update Request() {
    Update u;
    u.Target(target_.string());
    return u;
  }

  fs::path dir_, target_;
};

// Helper files live beside the target under dot-prefixed names with ".new" and ".old" suffixes.
// These are the names the leftover checks below look for.
TEST_F(ReplacerTest, HelperFileNames) {
  EXPECT_EQ(kx::update::NewFilePath("/usr/local/bin/tool"), "/usr/local/bin/.tool.new");
  EXPECT_EQ(kx::update::OldFilePath("/usr/local/bin/tool"), "/usr/local/bin/.tool.old");
}

// For each umask, a stale ".tool.old" is planted first and must be gone afterwards. The new file's
// mode is 0755 with the umask bits cleared: 022 gives 0755, 027 gives 0750.
TEST_F(ReplacerTest, WholeImageReplacesTheTargetAndNothingIsLeftBehind) {
  for (mode_t mask : {mode_t{022}, mode_t{027}}) {
    const mode_t saved = ::umask(mask);
    WriteFile(dir_ / ".tool.old", "stale from an earlier run");
    auto got = Request().FromBytes("new image");
    ::umask(saved);
    ASSERT_TRUE(got.err.ok()) << got.err.Text();
    EXPECT_TRUE(got.rollback_err.ok());
    EXPECT_EQ(ReadFile(target_), "new image");
    EXPECT_EQ(FileNames(dir_), std::set<std::string>{"tool"});
    struct stat st {};
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask);
  }
}

// Symlinks planted at both helper names point at "outside". The update must replace the links, not
// write through them, so "outside" keeps its text and both links are gone.
TEST_F(ReplacerTest, PlantedLinksUnderHelperNamesAreNotFollowed) {
  const fs::path outside = dir_ / "outside";
  WriteFile(outside, "keep me");
  fs::create_symlink(outside, dir_ / ".tool.new");
  fs::create_symlink(outside, dir_ / ".tool.old");
  auto got = Request().FromBytes("new image");
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(ReadFile(target_), "new image");
  EXPECT_EQ(ReadFile(outside), "keep me");
  EXPECT_EQ(FileNames(dir_), (std::set<std::string>{"outside", "tool"}));
}

// The bsdiff triple {3, 6, 0} adds three zero diff bytes to the old "old", so those bytes stay
// unchanged. It then takes six extra bytes " patch" and seeks 0, giving the 9-byte "old patch".
TEST_F(ReplacerTest, PatchAgainstTheCurrentContents) {
  kx::testing::PatchParts p;
  p.triples = {{3, 6, 0}};
  p.diff = std::string(3, '\0');
  p.extra = " patch";
  p.new_size = 9;
  auto got = Request().ApplyPatch(PatchType::kBsdiff).FromBytes(kx::testing::MakePatch(p));
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(ReadFile(target_), "old patch");

  // The patch type can also be named by string. A patch with only its magic fails as "corrupt
  // patch" and the target keeps its text.
  got = Request().ApplyPatch("bsdiff").FromBytes("BSDIFF40 but nothing else");
  EXPECT_EQ(got.err.Text(), "corrupt patch");
  EXPECT_EQ(ReadFile(target_), "old patch");
}

// Every refusal happens before a file is written.
TEST_F(ReplacerTest, RefusalsLeaveTheTargetUntouched) {
  const std::string right = ChecksumForBytes("new image");
  const std::string wrong = ChecksumForBytes("other image");
  // Lowercase two-digit hex of the raw checksum bytes, the form the mismatch message prints.
  auto hex = [](const std::string& b) {
    std::string s;
    for (unsigned char c : b) s += fmt::format("{:02x}", c);
    return s;
  };
  struct Case {
    const char* name;
    Update request;
    std::string text;
  };
  Update xdelta = Request();
  xdelta.ApplyPatch("xdelta");
  Update mismatch = Request();
  mismatch.VerifyChecksum(wrong);
  // No Target set at all.
  Update no_target;
  Case cases[] = {
      {"unknown patch type", xdelta, "Unrecognized patch type: xdelta"},
      {"wrong checksum", mismatch, "Updated file has wrong checksum. Expected: " + hex(wrong) + ", got: " + hex(right)},
      {"no target", no_target, "update: no target file"},
  };
  // Every refusal leaves the old text and no helper file behind.
  for (Case& c : cases) {
    auto got = c.request.FromBytes("new image");
    EXPECT_EQ(got.err.Text(), c.text) << c.name;
    EXPECT_EQ(ReadFile(target_), "old image") << c.name;
    EXPECT_EQ(FileNames(dir_), std::set<std::string>{"tool"}) << c.name;
  }
  // The matching checksum is accepted, so the refusal above came from the mismatch itself.
  Update right_sum = Request();
  EXPECT_TRUE(right_sum.VerifyChecksum(right).FromBytes("new image").err.ok());
  EXPECT_EQ(ReadFile(target_), "new image");
}

// A test key pair made with OpenSSL, and signatures made with it.
struct KeyPair {
  std::shared_ptr<EVP_PKEY> key;
  std::string public_pem;

  // Makes an RSA 2048 or EC P-256 key and writes its public half as PEM into a memory BIO. The
  // shared_ptr frees the key with EVP_PKEY_free.
  static KeyPair Make(int type) {
    KeyPair kp;
    EVP_PKEY* k = type == EVP_PKEY_RSA ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    kp.key.reset(k, EVP_PKEY_free);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, k);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    kp.public_pem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
    return kp;
  }

  // SHA-256 with PKCS#1 v1.5 padding. The first EVP_DigestSign, with a null buffer, only reports
  // the largest length. The second writes the signature and updates len to its real size, which
  // resize then keeps.
  std::string Sign(const std::string& data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(ctx, &pctx, EVP_sha256(), nullptr, key.get());
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
    size_t len = 0;
    EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(len, '\0');
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
  }
};

TEST_F(ReplacerTest, SignatureChecks) {
  const KeyPair signer = KeyPair::Make(EVP_PKEY_RSA);
  const KeyPair stranger = KeyPair::Make(EVP_PKEY_RSA);
  const std::string image = "signed image";
  auto key = RsaPublicKey::FromPEM(signer.public_pem);
  ASSERT_TRUE(key.err.ok()) << key.err.Text();

  std::string flipped = signer.Sign(image);
  // Flips one bit inside an otherwise valid signature.
  flipped[10] ^= 1;
  struct Case {
    const char* name;
    bool with_key;
    std::string signature;
    std::string text;  // empty: accepted
  } cases[] = {
      {"key, no signature", true, "", "No signature to verify!"},
      {"signature, no key", false, signer.Sign(image), "No public key specified to verify signature"},
      {"signed by another key", true, stranger.Sign(image), "rsa: verification error"},
      {"damaged signature", true, flipped, "rsa: verification error"},
      {"signature of other bytes", true, signer.Sign("other image"), "rsa: verification error"},
      {"good signature", true, signer.Sign(image), ""},
  };
  for (const Case& c : cases) {
    Update u = Request();
    // Key and signature are set independently, so each case lacking one of them reaches its own
    // message.
    if (c.with_key) u.VerifySignatureWith(key.value);
    if (!c.signature.empty()) u.VerifySignature(c.signature);
    auto got = u.FromBytes(image);
    EXPECT_EQ(got.err.Text(), c.text) << c.name;
    // The target changes only for the good signature, and no case leaves a helper file.
    EXPECT_EQ(ReadFile(target_), c.text.empty() ? image : "old image") << c.name;
    EXPECT_EQ(FileNames(dir_), std::set<std::string>{"tool"}) << c.name;
  }
}

TEST_F(ReplacerTest, PublicKeyFromPEM) {
  Update u;
  // A text with no PEM block fails to parse. An EC key parses but is refused as not RSA, and
  // well-formed armor around a body that isn't a key also fails.
  EXPECT_EQ(u.VerifySignatureWithPEM("no pem here").Text(), "Couldn't parse PEM data");
  EXPECT_EQ(u.VerifySignatureWithPEM(KeyPair::Make(EVP_PKEY_EC).public_pem).Text(),
            "Public key isn't an RSA public key");
  EXPECT_FALSE(u.VerifySignatureWithPEM("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n").ok());
  EXPECT_TRUE(u.VerifySignatureWithPEM(KeyPair::Make(EVP_PKEY_RSA).public_pem).ok());
}

// CanUpdate probes the target's folder but leaves no file there. A missing folder fails. A
// read-only 0555 folder reports "permission denied", and its mode is restored before the checks so
// TearDown can remove it.
TEST_F(ReplacerTest, CanUpdateLeavesNothingBehind) {
  EXPECT_TRUE(Request().CanUpdate().ok());
  EXPECT_EQ(FileNames(dir_), std::set<std::string>{"tool"});

  Update missing;
  missing.Target((dir_ / "no-such-folder" / "tool").string());
  EXPECT_FALSE(missing.CanUpdate().ok());

  if (::geteuid() != 0) {  // root writes anywhere
    fs::permissions(dir_, fs::perms(0555));
    const kx::Error err = Request().CanUpdate();
    fs::permissions(dir_, fs::perms(0755));
    EXPECT_NE(err.Text().find("permission denied"), std::string::npos) << err.Text();
    EXPECT_EQ(FileNames(dir_), std::set<std::string>{"tool"});
  }
}

TEST_F(ReplacerTest, FromFileAndStream) {
  WriteFile(dir_ / "image", "image from a file");
  EXPECT_TRUE(Request().FromFile((dir_ / "image").string()).err.ok());
  EXPECT_EQ(ReadFile(target_), "image from a file");
  // A source file that doesn't exist is an error.
  EXPECT_FALSE(Request().FromFile((dir_ / "missing").string()).err.ok());
  std::istringstream in("image from a stream");
  EXPECT_TRUE(Request().FromStream(in).err.ok());
  EXPECT_EQ(ReadFile(target_), "image from a stream");
}

// A child process replaces the target over and over and is killed at
// random moments: whatever the moment, the target's path holds one of the
// two whole images, and a later update still works.
TEST_F(ReplacerTest, KilledAtAnyMomentTheTargetIsWhole) {
  // The seed fixes the image bytes and the sleep lengths, so each run kills the child at the same
  // offsets. Both images are 4 MiB and share one random byte every 4096; all other bytes differ,
  // so a partial write shows.
  std::mt19937 rng(42);
  std::string a(4 << 20, 'a'), b(4 << 20, 'b');
  for (size_t i = 0; i < a.size(); i += 4096) a[i] = static_cast<char>(rng()), b[i] = a[i];
  WriteFile(target_, a);
  std::set<std::string> leftovers;
  for (int round = 0; round < 12; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child alternates b, a, b, ... forever and ends only by SIGKILL.
    if (pid == 0) {
      for (int i = 0;; ++i) {
        Update u;
        u.Target(target_.string());
        u.FromBytes(i % 2 ? a : b);
      }
    }
    // Sleeps between 2 and about 32 ms before the kill.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + rng() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string now = ReadFile(target_);
    EXPECT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
    // Names left by killed runs are gathered. The final update must clear all of them.
    for (const auto& n : FileNames(dir_)) leftovers.insert(n);
  }
  // Helper files of an interrupted run are cleared by the next one.
  ASSERT_TRUE(Request().FromBytes("final").err.ok());
  EXPECT_EQ(ReadFile(target_), "final");
  EXPECT_EQ(FileNames(dir_), std::set<std::string>{"tool"});
}

}  // namespace
