// A small transactional key-value store over one bolt file: named top-level
// buckets of byte keys and values.
//
// The file is opened read-write and held with an exclusive lock (flock) for
// as long as the Database is open, so no other process writes it meanwhile.
// Read transactions see the snapshot of the moment they began; a write
// transaction collects its changes and writes them on Commit, never touching
// the pages an open read transaction sees.
//
// Not safe for concurrent use: one thread drives a Database and its
// transactions at a time.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "util/bolt/bolt_file.h"

namespace kx::simplebolt {

// The key-value layer's fixed errors.
const Error& ErrBucketNotFound();  // "Bucket not found"
const Error& ErrKeyNotFound();     // "Key not found"
const Error& ErrDoesNotExist();    // "Does not exist": no bucket name or no open transaction

// The store's fixed errors.
const Error& ErrTimeout();             // "timeout": the file lock stayed taken
const Error& ErrDatabaseNotOpen();     // "database not open"
const Error& ErrTxNotWritable();       // "tx not writable"
const Error& ErrTxClosed();            // "tx closed"
const Error& ErrWriterBusy();          // "write transaction already open"
const Error& ErrBucketNameRequired();  // "bucket name required"

// How long New waits for the file lock.
inline constexpr int kLockTimeoutMs = 1000;
// Page size of newly created files.
inline constexpr uint32_t kNewFilePageSize = bolt::kDefaultPageSize;

struct DatabaseState;

// One transaction. Obtained from Database::Begin; ends with Commit or
// Rollback (or when the last reference goes). Not copyable.
class Tx {
 public:
  Tx(std::shared_ptr<DatabaseState> db, bolt::Snapshot snap, bool writable);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  bool Writable() const { return writable_; }

  // Whether the top-level bucket `name` exists in this transaction.
  Result<bool> HasBucket(const std::string& name);
  // The value of `key` in bucket `bucket` (including this transaction's own
  // changes); an empty optional when the key is absent or names a nested
  // bucket. ErrBucketNotFound() when the bucket is missing.
  Result<std::optional<std::string>> Get(const std::string& bucket, const std::string& key);
  // Stores `key` = `value` in bucket `bucket`. Fails with ErrTxNotWritable()
  // in a read transaction, ErrBucketNotFound() when the bucket is missing,
  // bolt::ErrIncompatibleValue() when `key` names a nested bucket.
  Error Put(const std::string& bucket, const std::string& key, const std::string& value);
  // Creates the top-level bucket `name` unless it exists.
  Error CreateBucketIfNotExists(const std::string& name);

  // Writes the changes of a write transaction and ends it (also on failure).
  // A read transaction answers ErrTxNotWritable() and stays open.
  Error Commit();
  // Ends the transaction, dropping its changes.
  void Rollback();

 private:
  Error CheckUsable() const;
  Result<std::optional<bolt::Bucket>> Lookup(const std::string& name);

  std::shared_ptr<DatabaseState> db_;
  bolt::Snapshot snap_;
  bool writable_;
  bool closed_ = false;
  std::map<std::string, std::optional<bolt::Bucket>> opened_;
  std::map<std::string, bolt::BucketChanges> changes_;
};

// An open database file. Close it (or drop the last reference) to release
// the file and its lock. Not copyable.
class Database {
 public:
  explicit Database(std::shared_ptr<DatabaseState> state);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Releases the lock and closes the file. Transactions still open fail with
  // ErrDatabaseNotOpen() from then on. Closing twice is harmless.
  Error Close();
  // Returns no error.
  Error Ping();
  // Begins a transaction on the current snapshot. Only one write transaction
  // may be open at a time (ErrWriterBusy() otherwise).
  Result<std::shared_ptr<Tx>> Begin(bool writable);
  const std::string& Path() const;

 private:
  std::shared_ptr<DatabaseState> state_;
};

// How New treats the file at its path.
struct OpenOptions {
  // Create the file when it is missing (else the open's error).
  bool create = true;
  // Judges the opened file by its status (of the descriptor, so a file
  // swapped in after a check by name cannot slip through) before it is
  // locked or read; an error refuses it. Empty: every regular file is taken.
  std::function<Error(const struct stat&)> accept;
};

// Opens the database file at `path`, creating it with mode 0600 when missing
// (never through a symbolic link), and takes its exclusive lock, waiting at
// most kLockTimeoutMs (then ErrTimeout()). An empty file is initialised; a
// file that is not a valid database is refused with the store's error.
Result<std::shared_ptr<Database>> New(const std::string& path, const OpenOptions& options = {});

// A view of one bucket of a database, with the transaction kept open through
// it (none until Begin). Not safe for concurrent use.
class KeyValueB {
 public:
  KeyValueB() = default;
  KeyValueB(std::shared_ptr<Database> db, std::string bucket) : db_(std::move(db)), bucket_(std::move(bucket)) {}

  // Opens a transaction, writable or read-only as asked, and keeps it. A
  // transaction kept from before is rolled back first.
  Error Begin(bool writable);
  // Commits the kept transaction, forgets it and returns the store's result
  // (ErrTxNotWritable() for a read-only one, which is ended all the same).
  // ErrDoesNotExist() without a kept transaction.
  Error Commit();
  // The value of `key` in the bucket, read in the kept transaction:
  // ErrDoesNotExist() without bucket name or transaction, ErrBucketNotFound()
  // when the bucket is missing, ErrKeyNotFound() when the key has no value.
  Result<std::string> Get(const std::string& key);
  // Stores `key` = `value` in the bucket in the kept transaction (same
  // errors as Get, then the store's, e.g. ErrTxNotWritable()).
  Error Set(const std::string& key, const std::string& value);

  const std::string& BucketName() const { return bucket_; }

 private:
  std::shared_ptr<Database> db_;
  std::string bucket_;
  std::shared_ptr<Tx> tx_;
};

// Creates bucket `bucket` when it is missing, in its own write transaction,
// and returns a view of it with no open transaction. Failure text: "Could not
// create bucket: " and the store's error.
Result<KeyValueB> NewKeyValueB(const std::shared_ptr<Database>& db, const std::string& bucket);

}  // namespace kx::simplebolt
