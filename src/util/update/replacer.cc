/*
 * Replaces an executable on disk with a new image taken from bytes, a stream, a file or a URL.
 * Update collects its settings through chained setters. FromBytes then builds the image (applying
 * a bsdiff patch to the current target when asked), checks its SHA-256 and RSA signature, and
 * installs it. Installing works through one descriptor of the target's folder: the image is
 * written and synced under a dot-prefixed .new name, the current file is kept under a .old name,
 * and one rename swaps them. If the rename fails and the target name is gone, the old file is put
 * back.
 */
#include "util/update/replacer.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <sstream>

#include "base/fd_io.h"
#include "util/bsdiff/bspatch.h"
#include "util/paths.h"
#include "util/update/download.h"

namespace kx::update {
namespace {

// Images are whole executables held in memory; anything larger is not one.
constexpr size_t kMaxImageBytes = size_t{1} << 30;

// Lowercase hex, two characters per byte: byte 0x3a gives "3a". Used only in checksum messages.
std::string Hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reads errno, so it must run before any later call such as close or unlink can overwrite it.
// Callers therefore build the error first and clean up after.
Error SysError(const char* op, const std::string& path) { return Errorf("{} {}: {}", op, path, std::strerror(errno)); }

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and reports whether the close worked (write errors may only
  // show here on some file systems).
  bool Close() {
    const int fd = fd_;
    // Cleared before closing, so the destructor never closes the same number twice, even when
    // close fails.
    fd_ = -1;
    return fd < 0 || ::close(fd) == 0;
  }
  // Closes any held descriptor before taking `fd`; Reset() with no argument just closes.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The target's folder, opened once, and the names inside it: every later
// step works relative to this descriptor, so a folder swapped meanwhile or a
// link planted under a helper name is never followed.
struct Place {
  std::string target;  // as given
  std::string folder;
  std::string name;  // target's base name
  // Helper names: a base name tool gives .tool.new and .tool.old, in the target's folder.
  std::string new_name;
  std::string old_name;
  Fd dir;
};

Error OpenPlace(const std::string& target, Place& place) {
  if (target.empty()) return Error::New("update: no target file");
  place.target = target;
  place.folder = DirName(target);
  place.name = BaseName(target);
  place.new_name = "." + place.name + ".new";
  place.old_name = "." + place.name + ".old";
  // O_DIRECTORY makes a path that is not a folder fail here rather than at a later openat.
  place.dir.Reset(::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!place.dir.ok()) return SysError("open", place.folder);
  return {};
}

// Builds a path for error texts only; no file is opened through it.
std::string InFolder(const Place& place, const std::string& name) { return JoinPath(place.folder, name); }

// Creates `name` exclusively, without following a link. A leftover file of
// that name (an interrupted earlier run) is removed once and the creation
// tried again.
Result<int> CreateFresh(const Place& place, const std::string& name, mode_t mode) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(place.dir.get(), name.c_str(), flags, mode);
  // Only one removal and retry is made; a second failure is returned as an error.
  if (fd < 0 && errno == EEXIST && ::unlinkat(place.dir.get(), name.c_str(), 0) == 0) {
    fd = ::openat(place.dir.get(), name.c_str(), flags, mode);
  }
  if (fd < 0) return {-1, SysError("open", InFolder(place, name))};
  return {fd, {}};
}

void RemoveQuietly(const Place& place, const std::string& name) { ::unlinkat(place.dir.get(), name.c_str(), 0); }

// Keeps the current target under the old name: a hard link costs nothing and
// is atomic; a copy serves file systems without hard links.
Error KeepOld(const Place& place) {
  // linkat refuses an existing destination, so a stale .old is cleared first.
  RemoveQuietly(place, place.old_name);
  if (::linkat(place.dir.get(), place.name.c_str(), place.dir.get(), place.old_name.c_str(), 0) == 0) return {};
  // A missing target is an error; any other link failure falls through to copying.
  if (errno == ENOENT) return SysError("link", place.target);

  Fd in(::openat(place.dir.get(), place.name.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!in.ok() || ::fstat(in.get(), &st) != 0) return SysError("open", place.target);
  // The copy keeps the permission bits of the current file, so 0755 stays 0755.
  auto out = CreateFresh(place, place.old_name, st.st_mode & 0777);
  if (out.err) return out.err;
  Fd out_fd(out.value);
  std::string image;
  if (!ReadAll(in.get(), image, kMaxImageBytes)) {
    Error err = SysError("read", place.target);
    // Closes the half-written copy before its name is removed.
    out_fd.Reset();
    RemoveQuietly(place, place.old_name);
    return err;
  }
  // fsync and a checked close make write errors show here rather than after the swap.
  if (!WriteAll(out_fd.get(), image) || ::fsync(out_fd.get()) != 0 || !out_fd.Close()) {
    Error err = SysError("write", InFolder(place, place.old_name));
    RemoveQuietly(place, place.old_name);
    return err;
  }
  return {};
}

// Reads the rest of `fd` into `out`, up to kMaxImageBytes.
Error ReadWhole(int fd, const std::string& path, std::string& out) {
  if (!ReadAll(fd, out, kMaxImageBytes)) return SysError("read", path);
  return {};
}

bool ExistsIn(const Place& place, const std::string& name) {
  struct stat st {};
  return ::fstatat(place.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

// Reads 64 KiB at a time until the stream stops. End of input sets failbit as well as eofbit, so
// only bad() marks a read error. The result is the raw 32-byte digest, not hex.
Result<std::string> ChecksumForReader(std::istream& in) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return {{}, Error::New("read error")};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return {std::string(reinterpret_cast<char*>(md), len), {}};
}

// Returns raw digest bytes, the form that Verify compares checksum_ against.
std::string ChecksumForBytes(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

// Must give the same names as OpenPlace, which Install and CanUpdate use.
std::string NewFilePath(const std::string& target) {
  return JoinPath(DirName(target), "." + BaseName(target) + ".new");
}
std::string OldFilePath(const std::string& target) {
  return JoinPath(DirName(target), "." + BaseName(target) + ".old");
}

Update& Update::Target(std::string path) {
  target_path_ = std::move(path);
  return *this;
}

Update& Update::ApplyPatch(PatchType type) {
  patch_type_ = type;
  unknown_patch_type_.clear();
  return *this;
}

// An unknown name is kept and reported by BuildImage; patch_type_ keeps its earlier value.
Update& Update::ApplyPatch(std::string_view name) {
  if (name.empty()) return ApplyPatch(PatchType::kNone);
  if (name == "bsdiff") return ApplyPatch(PatchType::kBsdiff);
  unknown_patch_type_ = std::string(name);
  return *this;
}

Update& Update::VerifyChecksum(std::string sha256) {
  checksum_ = std::move(sha256);
  return *this;
}

Update& Update::VerifySignature(std::string signature) {
  signature_ = std::move(signature);
  return *this;
}

Update& Update::VerifySignatureWith(RsaPublicKey key) {
  public_key_ = std::move(key);
  return *this;
}

// On a bad PEM, the key already set stays unchanged.
Error Update::VerifySignatureWithPEM(std::string_view pem) {
  auto key = RsaPublicKey::FromPEM(pem);
  if (key.err) return key.err;
  public_key_ = key.value;
  return {};
}

Update& Update::HTTPClient(http::ClientOptions options) {
  http_client_ = std::move(options);
  return *this;
}

Error Update::BuildImage(std::string_view data, std::string& image) const {
  // Checked before anything else, so an unknown name fails even when patch_type_ is kNone.
  if (!unknown_patch_type_.empty()) return Errorf("Unrecognized patch type: {}", unknown_patch_type_);
  if (patch_type_ == PatchType::kNone) {
    image.assign(data);
    return {};
  }
  Place place;
  if (Error err = OpenPlace(target_path_, place)) return err;
  // The current file is opened through the folder descriptor, the same file that Install will
  // replace.
  Fd in(::openat(place.dir.get(), place.name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return SysError("open", target_path_);
  std::string old_image;
  if (Error err = ReadWhole(in.get(), target_path_, old_image)) return err;
  auto patched = bsdiff::ApplyPatch(old_image, data, kMaxImageBytes);
  if (patched.err) return patched.err;
  image = std::move(patched.value);
  return {};
}

Error Update::Verify(std::string_view image) const {
  if (!checksum_.empty()) {
    const std::string got = ChecksumForBytes(image);
    // checksum_ must hold raw digest bytes, since a hex string here never matches. Hex only
    // formats the message.
    if (got != checksum_) {
      return Errorf("Updated file has wrong checksum. Expected: {}, got: {}", Hex(checksum_), Hex(got));
    }
  }
  // Setting either a signature or a key demands both. The RSA check runs over the image's SHA-256
  // digest.
  if (!signature_.empty() || !public_key_.empty()) {
    if (signature_.empty()) return Error::New("No signature to verify!");
    if (public_key_.empty()) return Error::New("No public key specified to verify signature");
    if (Error err = public_key_.VerifySHA256(ChecksumForBytes(image), signature_)) return err;
  }
  return {};
}

UpdateErrors Update::Install(std::string_view image) const {
  Place place;
  if (Error err = OpenPlace(target_path_, place)) return {err, {}};

  // 1. The new image, whole and on disk, under the helper name.
  auto created = CreateFresh(place, place.new_name, 0755);
  if (created.err) return {created.err, {}};
  Fd out(created.value);
  if (!WriteAll(out.get(), image) || ::fsync(out.get()) != 0 || !out.Close()) {
    Error err = SysError("write", InFolder(place, place.new_name));
    // Closed before the unlink, so no descriptor of the removed file is left open.
    out.Reset();
    RemoveQuietly(place, place.new_name);
    return {err, {}};
  }

  // 2. The old image stays reachable until the new one is in place.
  if (Error err = KeepOld(place)) {
    RemoveQuietly(place, place.new_name);
    return {err, {}};
  }

  // 3. One rename: the target's path names the old file or the new one, and
  // never nothing.
  if (::renameat(place.dir.get(), place.new_name.c_str(), place.dir.get(), place.name.c_str()) != 0) {
    Error err = SysError("rename", InFolder(place, place.new_name));
    Error rollback;
    // The old file is moved back only when the target name is gone. If the failed rename left the
    // target in place, nothing is restored.
    if (!ExistsIn(place, place.name) &&
        ::renameat(place.dir.get(), place.old_name.c_str(), place.dir.get(), place.name.c_str()) != 0) {
      rollback = SysError("rename", InFolder(place, place.old_name));
    }
    RemoveQuietly(place, place.new_name);
    // When the restore failed, .old is the only copy of the previous image, so it is kept.
    if (!rollback) RemoveQuietly(place, place.old_name);
    return {err, rollback};
  }

  // 4. Done: the old image is no longer needed.
  RemoveQuietly(place, place.old_name);
  ::fsync(place.dir.get());
  // The directory fsync just before makes the renames durable. Its result is ignored, so success
  // does not depend on it.
  return {};
}

UpdateErrors Update::FromBytes(std::string_view data) {
  // Checked first, so no work is done without a target; OpenPlace in BuildImage and Install also
  // refuses an empty one.
  if (target_path_.empty()) return {Error::New("update: no target file"), {}};
  std::string image;
  if (Error err = BuildImage(data, image)) return {err, {}};
  // Verification covers the built image, so with bsdiff the checksum and signature are of the
  // patched result, not of the patch.
  if (Error err = Verify(image)) return {err, {}};
  return Install(image);
}

UpdateErrors Update::FromStream(std::istream& in) {
  std::string data;
  char buf[1 << 16];
  while (in) {
    in.read(buf, sizeof buf);
    data.append(buf, static_cast<size_t>(in.gcount()));
    // Checked after each append, so up to one 64 KiB read past the cap can be held before
    // refusing.
    if (data.size() > kMaxImageBytes) return {Error::New("update: image too large"), {}};
  }
  if (in.bad()) return {Error::New("update: read error"), {}};
  return FromBytes(data);
}

UpdateErrors Update::FromFile(const std::string& path) {
  Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return {SysError("open", path), {}};
  std::string data;
  if (Error err = ReadWhole(in.get(), path, data)) return {err, {}};
  return FromBytes(data);
}

UpdateErrors Update::FromUrl(const std::string& url) {
  // A fresh MemoryTarget holds nothing, so Get sends no Range header.
  MemoryTarget target;
  // Capacity 1 with no reader: Download offers ticks without waiting, so they are dropped.
  BoundedQueue<int> progress(1);  // nobody reads it: ticks are dropped
  Download download;
  download.HttpClient = http_client_;
  download.Target = &target;
  download.Progress = &progress;
  download.Method = "GET";
  download.Url = url;
  if (Error err = download.Get()) return {err, {}};
  return FromBytes(target.Bytes());
}

Error Update::CanUpdate() const {
  Place place;
  if (Error err = OpenPlace(target_path_, place)) return err;
  // Probes write access by creating and removing the .new helper, the first step Install takes;
  // the target itself is not opened.
  auto created = CreateFresh(place, place.new_name, 0755);
  if (created.err) return created.err;
  ::close(created.value);
  RemoveQuietly(place, place.new_name);
  return {};
}

}  // namespace kx::update
