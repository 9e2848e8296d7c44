/*
 * Implements the store: New opens or creates the file, checks it is a regular file the caller
 * accepts, takes its flock with a timeout, initialises an empty file, reads the meta and wraps
 * everything in one shared DatabaseState. Database hands out Tx objects that share that state and
 * check it under its mutex. A Tx reads the snapshot built at Begin and keeps puts and bucket
 * creations in changes_ until Commit passes them to bolt::Commit, which yields the new current
 * meta. The writer_open flag allows one write Tx at a time; Rollback and Close clear it. KeyValueB
 * keeps one Tx and aims Get and Set at a single bucket.
 */
#include "util/bolt/simplebolt.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace kx::simplebolt {

// What a Database and its transactions share. The descriptor is closed by
// Database::Close; transactions that outlive it find `open` false.
struct DatabaseState {
  // Commit holds mu across bolt::Commit, so Close cannot close the descriptor in the middle of a
  // write.
  std::mutex mu;
  std::string path;
  int fd = -1;
  bool open = false;
  // Set by Begin(true); cleared by that writer's Rollback or by Close.
  bool writer_open = false;
  std::shared_ptr<bolt::FdSource> src;
  std::shared_ptr<bolt::Pager> pager;
  // The last committed meta: each Begin builds its snapshot from it, and a successful Commit
  // replaces it.
  bolt::Meta meta;
};

namespace {

Error PathErrno(std::string_view op, const std::string& path) {
  return Errorf("{} {}: {}", op, path, std::strerror(errno));
}

// Opens `path` read-write without following a final symbolic link; creates
// it exclusively (mode 0600) when missing, so a link planted meanwhile is
// never followed either.
Result<int> OpenOrCreate(const std::string& path, bool create) {
  // O_NONBLOCK keeps the open from waiting on a special file; New clears it once S_ISREG has
  // passed. O_NOFOLLOW refuses a final symbolic link.
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  // A second round exists for one case: the exclusive create lost a race (EEXIST), so the next
  // plain open should find the other process's file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), kFlags);
    if (fd >= 0) return {fd, {}};
    if (errno != ENOENT || !create) return {-1, PathErrno("open", path)};
    fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      // The process umask must not widen or narrow the file's mode.
      if (::fchmod(fd, 0600) != 0) {
        Error err = PathErrno("chmod", path);
        ::close(fd);
        return {-1, err};
      }
      return {fd, {}};
    }
    if (errno != EEXIST) return {-1, PathErrno("open", path)};
    // Another process created it between the two calls: open that one.
  }
  // Reached only when both rounds lost that race, so errno here is from the last exclusive create.
  return {-1, PathErrno("open", path)};
}

// Polls a non-blocking flock rather than blocking, so the wait can end at the deadline; EINTR
// retries at once and any error other than EWOULDBLOCK is returned.
Error LockWithTimeout(int fd) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(kLockTimeoutMs);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Errorf("lock: {}", std::strerror(errno));
    auto now = Clock::now();
    if (now >= deadline) return ErrTimeout();
    // Sleeps 50 ms, or only the time left, e.g. 30 ms when 30 ms remain, so the deadline is not
    // overshot by a whole step.
    auto wait = std::min<Clock::duration>(std::chrono::milliseconds(50), deadline - now);
    std::this_thread::sleep_for(wait);
  }
}

}  // namespace

// ---- errors ----

const Error& ErrBucketNotFound() {
  static const Error e = Error::New("Bucket not found");
  return e;
}
const Error& ErrKeyNotFound() {
  static const Error e = Error::New("Key not found");
  return e;
}
const Error& ErrDoesNotExist() {
  static const Error e = Error::New("Does not exist");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = Error::New("timeout");
  return e;
}
const Error& ErrDatabaseNotOpen() {
  static const Error e = Error::New("database not open");
  return e;
}
const Error& ErrTxNotWritable() {
  static const Error e = Error::New("tx not writable");
  return e;
}
const Error& ErrTxClosed() {
  static const Error e = Error::New("tx closed");
  return e;
}
const Error& ErrWriterBusy() {
  static const Error e = Error::New("write transaction already open");
  return e;
}
const Error& ErrBucketNameRequired() {
  static const Error e = Error::New("bucket name required");
  return e;
}

// Made when the program starts, so that the first use never races.
[[maybe_unused]] static const bool kErrorsMade = [] {
  ErrBucketNotFound();
  ErrKeyNotFound();
  ErrDoesNotExist();
  return true;
}();

// ---- Tx ----

Tx::Tx(std::shared_ptr<DatabaseState> db, bolt::Snapshot snap, bool writable)
    : db_(std::move(db)), snap_(std::move(snap)), writable_(writable) {}

// A dropped write transaction therefore frees the writer slot.
Tx::~Tx() { Rollback(); }

// closed_ belongs to this Tx and is read without the lock; open may be changed by Close, so it is
// read under mu.
Error Tx::CheckUsable() const {
  if (closed_) return ErrTxClosed();
  std::lock_guard<std::mutex> lock(db_->mu);
  if (!db_->open) return ErrDatabaseNotOpen();
  return {};
}

// Remembers each answer from the snapshot, including "missing", so repeated calls skip the tree
// search; the snapshot never changes, so cached answers stay right. Buckets created in this Tx are
// tracked in changes_, not here.
Result<std::optional<bolt::Bucket>> Tx::Lookup(const std::string& name) {
  auto it = opened_.find(name);
  if (it != opened_.end()) return {it->second, {}};
  auto b = snap_.OpenBucket(name);
  // Other errors are returned and not cached.
  if (b.err && b.err != bolt::ErrIncompatibleValue()) return {std::nullopt, b.err};
  // A plain key of that name is no bucket.
  std::optional<bolt::Bucket> found = b.err ? std::nullopt : b.value;
  opened_.emplace(name, found);
  return {found, {}};
}

Result<bool> Tx::HasBucket(const std::string& name) {
  if (Error err = CheckUsable()) return {false, err};
  // A bucket created in this transaction counts before the snapshot is consulted.
  auto ch = changes_.find(name);
  if (ch != changes_.end() && ch->second.create) return {true, {}};
  auto b = Lookup(name);
  if (b.err) return {false, b.err};
  return {b.value.has_value(), {}};
}

Result<std::optional<std::string>> Tx::Get(const std::string& bucket, const std::string& key) {
  if (Error err = CheckUsable()) return {std::nullopt, err};
  // This transaction's own puts win over the snapshot, even in a bucket only pending creation.
  auto ch = changes_.find(bucket);
  if (ch != changes_.end()) {
    auto put = ch->second.puts.find(key);
    if (put != ch->second.puts.end()) return {put->second, {}};
  }
  auto b = Lookup(bucket);
  if (b.err) return {std::nullopt, b.err};
  if (!b.value) {
    // A bucket pending creation holds no stored keys yet, so an unknown key there is simply
    // absent.
    if (ch != changes_.end() && ch->second.create) return {std::nullopt, {}};
    return {std::nullopt, ErrBucketNotFound()};
  }
  return snap_.Get(*b.value, key);
}

Error Tx::Put(const std::string& bucket, const std::string& key, const std::string& value) {
  if (Error err = CheckUsable()) return err;
  if (!writable_) return ErrTxNotWritable();
  if (key.empty()) return bolt::ErrKeyRequired();
  if (key.size() > bolt::kMaxKeySize) return bolt::ErrKeyTooLarge();
  if (value.size() > bolt::kMaxValueSize) return bolt::ErrValueTooLarge();
  // HasBucket counts pending creations, so a Put into a bucket created in this Tx passes; Lookup
  // then finds nothing and the nested-bucket check is skipped.
  auto has = HasBucket(bucket);
  if (has.err) return has.err;
  if (!has.value) return ErrBucketNotFound();
  auto b = Lookup(bucket);
  if (b.err) return b.err;
  if (b.value) {
    auto item = snap_.Find(*b.value, key);
    if (item.err) return item.err;
    if (item.value && item.value->IsBucket()) return bolt::ErrIncompatibleValue();
  }
  // A later put of the same key replaces the earlier one; nothing reaches the file before Commit.
  changes_[bucket].puts[key] = value;
  return {};
}

Error Tx::CreateBucketIfNotExists(const std::string& name) {
  if (Error err = CheckUsable()) return err;
  if (!writable_) return ErrTxNotWritable();
  if (name.empty()) return ErrBucketNameRequired();
  if (name.size() > bolt::kMaxKeySize) return bolt::ErrKeyTooLarge();
  // Looks only at the snapshot, so a second call in the same Tx just sets create again, and an
  // existing bucket adds no change.
  auto b = snap_.OpenBucket(name);
  if (b.err) return b.err;  // includes a plain key of that name
  if (!b.value) changes_[name].create = true;
  return {};
}

Error Tx::Commit() {
  // These early returns skip Rollback: a read Tx stays open, as the header promises.
  if (Error err = CheckUsable()) return err;
  if (!writable_) return ErrTxNotWritable();
  Error result;
  {
    // On error db_->meta keeps its old value, which still matches the file's current meta.
    std::lock_guard<std::mutex> lock(db_->mu);
    if (!db_->open) {
      result = ErrDatabaseNotOpen();
    } else {
      auto meta = bolt::Commit(db_->fd, snap_, changes_);
      if (meta.err) {
        result = meta.err;
      } else {
        db_->meta = meta.value;
      }
    }
  }
  // Ends the transaction whether or not the write succeeded, freeing the writer slot.
  Rollback();
  return result;
}

void Tx::Rollback() {
  // A second call, such as the destructor after Commit, does nothing, so it cannot clear the slot
  // of a later writer.
  if (closed_) return;
  closed_ = true;
  changes_.clear();
  opened_.clear();
  if (writable_) {
    std::lock_guard<std::mutex> lock(db_->mu);
    db_->writer_open = false;
  }
}

// ---- Database ----

Database::Database(std::shared_ptr<DatabaseState> state) : state_(std::move(state)) {}

Database::~Database() { Close(); }

Error Database::Close() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Closing twice returns no error.
  if (!state_->open) return {};
  state_->open = false;
  state_->writer_open = false;
  state_->src->Close();
  // Closing the descriptor releases the lock.
  if (::close(state_->fd) != 0) {
    state_->fd = -1;
    return Errorf("close {}: {}", state_->path, std::strerror(errno));
  }
  state_->fd = -1;
  return {};
}

Error Database::Ping() { return {}; }

Result<std::shared_ptr<Tx>> Database::Begin(bool writable) {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->open) return {nullptr, ErrDatabaseNotOpen()};
  if (writable) {
    // Waiting as other stores do would deadlock a single thread here.
    if (state_->writer_open) return {nullptr, ErrWriterBusy()};
    state_->writer_open = true;
  }
  bolt::Snapshot snap(state_->pager, state_->meta);
  return {std::make_shared<Tx>(state_, std::move(snap), writable), {}};
}

const std::string& Database::Path() const { return state_->path; }

Result<std::shared_ptr<Database>> New(const std::string& path, const OpenOptions& options) {
  auto fd = OpenOrCreate(path, options.create);
  if (fd.err) return {nullptr, fd.err};
  // Closes the descriptor on every failure before a DatabaseState owns it.
  auto fail = [&](Error err) -> Result<std::shared_ptr<Database>> {
    ::close(fd.value);
    return {nullptr, std::move(err)};
  };

  struct stat st;
  if (::fstat(fd.value, &st) != 0) return fail(PathErrno("stat", path));
  if (!S_ISREG(st.st_mode)) return fail(Errorf("open {}: not a regular file", path));
  if (options.accept) {
    if (Error err = options.accept(st)) return fail(err);
  }
  // Back to blocking mode: the descriptor is known to be a regular file.
  int fl = ::fcntl(fd.value, F_GETFL);
  // If F_GETFL fails the descriptor simply stays non-blocking.
  if (fl >= 0) ::fcntl(fd.value, F_SETFL, fl & ~O_NONBLOCK);

  if (Error err = LockWithTimeout(fd.value)) return fail(err);

  // Size again under the lock: the holder before us may have written.
  if (::fstat(fd.value, &st) != 0) return fail(PathErrno("stat", path));
  // Only an empty file is initialised; a non-empty file that is not a database fails in ReadMeta.
  if (st.st_size == 0) {
    if (Error err = bolt::InitFile(fd.value, kNewFilePageSize)) return fail(err);
  }

  auto src = std::make_shared<bolt::FdSource>(fd.value);
  auto meta = bolt::ReadMeta(*src);
  if (meta.err) return fail(meta.err);

  auto state = std::make_shared<DatabaseState>();
  state->path = path;
  state->fd = fd.value;
  state->open = true;
  state->src = src;
  // Uses the page size the file records, not kNewFilePageSize, so files made with another size
  // still open.
  state->pager = std::make_shared<bolt::Pager>(src, meta.value.page_size);
  state->meta = meta.value;
  return {std::make_shared<Database>(std::move(state)), {}};
}

// ---- KeyValueB ----

Error KeyValueB::Begin(bool writable) {
  // Rolling back first frees the writer slot, so Begin(true) twice in a row does not meet
  // ErrWriterBusy.
  if (!db_) return ErrDatabaseNotOpen();
  if (tx_) {
    tx_->Rollback();
    tx_.reset();
  }
  auto tx = db_->Begin(writable);
  if (tx.err) return tx.err;
  tx_ = std::move(tx.value);
  return {};
}

Error KeyValueB::Commit() {
  if (!tx_) return ErrDoesNotExist();
  // Tx::Commit leaves a read transaction open, so this Rollback ends it; after a write commit it
  // does nothing.
  Error err = tx_->Commit();
  tx_->Rollback();
  tx_.reset();
  return err;
}

Result<std::string> KeyValueB::Get(const std::string& key) {
  if (bucket_.empty() || !tx_) return {{}, ErrDoesNotExist()};
  auto has = tx_->HasBucket(bucket_);
  if (has.err) return {{}, has.err};
  if (!has.value) return {{}, ErrBucketNotFound()};
  auto v = tx_->Get(bucket_, key);
  if (v.err) return {{}, v.err};
  // An empty optional, an absent key or a nested bucket, becomes ErrKeyNotFound.
  if (!v.value) return {{}, ErrKeyNotFound()};
  return {std::move(*v.value), {}};
}

Error KeyValueB::Set(const std::string& key, const std::string& value) {
  if (bucket_.empty() || !tx_) return ErrDoesNotExist();
  auto has = tx_->HasBucket(bucket_);
  if (has.err) return has.err;
  if (!has.value) return ErrBucketNotFound();
  return tx_->Put(bucket_, key, value);
}

Result<KeyValueB> NewKeyValueB(const std::shared_ptr<Database>& db, const std::string& bucket) {
  if (!db) return {{}, ErrDatabaseNotOpen()};
  auto tx = db->Begin(true);
  if (tx.err) return {{}, tx.err};
  if (Error err = tx.value->CreateBucketIfNotExists(bucket)) {
    // Rolled back at once so the writer slot is free before the error is returned.
    tx.value->Rollback();
    return {{}, Errorf("Could not create bucket: {}", err)};
  }
  // Tx::Commit ends the transaction itself, on success and on failure.
  if (Error err = tx.value->Commit()) return {{}, Errorf("Could not create bucket: {}", err)};
  return {KeyValueB(db, bucket), {}};
}

}  // namespace kx::simplebolt
