// The local verdict cache: known verdicts keyed by a file's MD5 digest (32
// lower-case hex characters), with the one-byte values "b" (known black) or
// "w" (known white). The local judger consults it when the cloud service
// cannot be reached.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "util/bolt/simplebolt.h"

namespace kx {

// What the judger sees of a verdict cache. Used by one task at a time.
class Cache {
 public:
  virtual ~Cache() = default;
  // Ends the session started by Ping; the cache is closed afterwards.
  virtual void Close() = 0;
  // The value cached for `key`, or an error (simplebolt::ErrKeyNotFound()
  // when there is none).
  virtual Result<std::string> Get(const std::string& key) = 0;
  // Opens the cache for a run of lookups; an error means it is unusable.
  virtual Error Ping() = 0;
  // Stores a value; the read-only cache refuses with the store's error.
  virtual Error Set(const std::string& key, const std::string& value) = 0;
};

// The bucket that holds the verdicts.
inline constexpr char kCacheBucket[] = "main";

// A cache over one bolt file, read through a single read transaction.
//
// Ping opens (or creates, mode 0600) the file `name`, creates the bucket
// "main" when it is missing and begins one read-only transaction that stays
// open until Close, so every Get of a run reads one snapshot. While open, the
// process holds the file's exclusive lock: another process waits one second
// and then fails. Not copyable.
//
// A cached "w" hides a file from the report, so the cache is trusted only
// when no one else could have written it: Ping refuses a file that is not
// owned by the invoking user or root or that its group or others may write,
// and creates none in a folder that someone else owns or its group or others
// may write (a web root, say, where the scan is started).
class SimpleBoltCacheR : public Cache {
 public:
  explicit SimpleBoltCacheR(std::string name) : name_(std::move(name)) {}
  ~SimpleBoltCacheR() override { Close(); }
  SimpleBoltCacheR(const SimpleBoltCacheR&) = delete;
  SimpleBoltCacheR& operator=(const SimpleBoltCacheR&) = delete;

  // Ends the read transaction (its result is ignored) and closes the file.
  void Close() override;
  // Before Ping (or after Close): simplebolt::ErrDoesNotExist().
  Result<std::string> Get(const std::string& key) override;
  // A second Ping ends the session of the first before opening anew.
  Error Ping() override;
  // Always refused: the transaction is read-only (simplebolt::ErrTxNotWritable()).
  Error Set(const std::string& key, const std::string& value) override;

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<simplebolt::Database> db_;
  simplebolt::KeyValueB kv_;
};

}  // namespace kx
