#include "util/bolt/verdict_cache.h"

namespace kx {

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

  auto db = simplebolt::New(name_);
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
