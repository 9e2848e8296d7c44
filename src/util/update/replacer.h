// Replacing an executable file with a new image: the whole image, or a bsdiff
// 4 patch against the file's current contents, optionally checked against a
// SHA-256 and an RSA signature before anything is written.
//
// How the file is swapped, so that its path always names a whole, working
// file, even when the process is killed at any moment:
//  1. the image is written to ".<name>.new" in the target's folder (created
//     without following links, exclusively, mode 0755 less the umask; a stale
//     one from an interrupted run is removed first) and synced;
//  2. the current file is kept as ".<name>.old" (a hard link, or a copy where
//     the file system has none);
//  3. ".<name>.new" is renamed over the target in one step;
//  4. ".<name>.old" is removed.
// A failure leaves the target as it was and removes both helper files; only
// a failed rename is followed by a rollback, which puts ".<name>.old" back
// when the target has gone missing. A running executable can be replaced
// this way: the process keeps its old image.
//
// An Update is used by one task at a time; two processes updating the same
// target at once are not guarded against.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "base/error.h"
#include "util/http/http_client.h"
#include "util/update/rsa_key.h"

namespace kx::update {

// Kinds of image a stream may hold.
enum class PatchType { kNone, kBsdiff };

// Both outcomes of an update: the update's error, and the error of the
// rollback that followed it (none when no rollback ran or it worked).
struct UpdateErrors {
  Error err;
  Error rollback_err;
};

// SHA-256 of everything `in` holds (32 bytes), or the read error.
Result<std::string> ChecksumForReader(std::istream& in);
std::string ChecksumForBytes(std::string_view data);

// The helper files beside `target`: ".<base name>.new" and ".<base name>.old".
std::string NewFilePath(const std::string& target);
std::string OldFilePath(const std::string& target);

class Update {
 public:
  // Builders; each returns this request.
  Update& Target(std::string path);
  Update& ApplyPatch(PatchType type);
  // Unknown names ("xdelta") fail every later update with
  // "Unrecognized patch type: <name>"; "" is a whole image, "bsdiff" a patch.
  Update& ApplyPatch(std::string_view name);
  Update& VerifyChecksum(std::string sha256);
  Update& VerifySignature(std::string signature);
  Update& VerifySignatureWith(RsaPublicKey key);
  // Sets the key from PEM text; on error the key stays unset (see
  // RsaPublicKey::FromPEM for the texts).
  Error VerifySignatureWithPEM(std::string_view pem);
  // Client settings for FromUrl (time-outs, extra certificate authority).
  Update& HTTPClient(http::ClientOptions options);

  // Replaces the target with the image or patch read from `in`. Errors before
  // anything is written: no target ("update: no target file"), a read or
  // patch failure ("corrupt patch" ...), "Updated file has wrong checksum.
  // Expected: <hex>, got: <hex>", "No signature to verify!", "No public key
  // specified to verify signature", the verifier's error. Later errors are
  // the file system's; a rename failure may come with a rollback error.
  UpdateErrors FromStream(std::istream& in);
  // Bytes already in memory; the same as FromStream.
  UpdateErrors FromBytes(std::string_view data);
  // The image or patch in the file at `path`.
  UpdateErrors FromFile(const std::string& path);
  // The image or patch downloaded from `url` (see Download).
  UpdateErrors FromUrl(const std::string& url);

  // Whether a replacement file can be created beside the target: creates
  // ".<name>.new" and removes it again; the creation's error, if any.
  Error CanUpdate() const;

  const std::string& target_path() const { return target_path_; }

 private:
  Error BuildImage(std::string_view data, std::string& image) const;
  Error Verify(std::string_view image) const;
  UpdateErrors Install(std::string_view image) const;

  std::string target_path_;
  PatchType patch_type_ = PatchType::kNone;
  std::string unknown_patch_type_;
  std::string checksum_;
  RsaPublicKey public_key_;
  std::string signature_;
  http::ClientOptions http_client_;
};

}  // namespace kx::update
