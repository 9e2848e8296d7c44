#include "util/bolt/verdict_cache.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kx {
namespace {

// Owned by the invoking user or root, and writable by neither group nor
// others.
bool OnlyOursToWrite(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder a file name lies in.
std::string FolderOf(const std::string& name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

}  // namespace

void SimpleBoltCacheR::Close() {
  (void)kv_.Commit();
  kv_ = simplebolt::KeyValueB();
  if (db_) {
    (void)db_->Close();
    db_.reset();
  }
}

Result<std::string> SimpleBoltCacheR::Get(const std::string& key) { return kv_.Get(key); }

Error SimpleBoltCacheR::Ping() {
  // The file lock is per open file: reopening while still open would wait
  // for ourselves.
  Close();

  simplebolt::OpenOptions options;
  struct stat st {};
  if (::lstat(name_.c_str(), &st) != 0 && errno == ENOENT) {
    struct stat folder {};
    const std::string dir = FolderOf(name_);
    if (::stat(dir.c_str(), &folder) != 0 || !OnlyOursToWrite(folder)) {
      return Errorf("{}: not created in {}, a folder others may write", name_, dir);
    }
  }
  // Checked again, and for good, on the descriptor that is read.
  options.accept = [this](const struct stat& opened) -> Error {
    if (OnlyOursToWrite(opened)) return {};
    return Errorf("{}: ignored, it is not owned by this user or root, or others may write it", name_);
  };
  auto db = simplebolt::New(name_, options);
  if (db.err) return db.err;
  auto kv = simplebolt::NewKeyValueB(db.value, kCacheBucket);
  if (kv.err) {
    (void)db.value->Close();
    return kv.err;
  }
  if (Error err = kv.value.Begin(false)) {
    (void)db.value->Close();
    return err;
  }
  db_ = std::move(db.value);
  kv_ = std::move(kv.value);
  return {};
}

Error SimpleBoltCacheR::Set(const std::string& key, const std::string& value) { return kv_.Set(key, value); }

}  // namespace kx
