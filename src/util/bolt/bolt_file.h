// The bolt file format: a single file of fixed-size pages holding a
// copy-on-write B+tree of named buckets.
//
// Layout, all integers little-endian:
//  - page header (16 bytes): id u64, flags u16, count u16, overflow u32.
//    A page with overflow n spans n+1 consecutive page-size blocks.
//  - pages 0 and 1 are meta pages; the meta with the highest transaction id
//    that validates (magic, version, FNV-1a checksum) is the current one.
//  - the root bucket is a tree of branch and leaf pages; each of its leaf
//    elements is a top-level bucket: a 16-byte bucket header (root page id,
//    sequence), and when the root id is 0 an inline leaf page follows it.
//  - the freelist page lists page ids that are free for reuse.
//
// This layer reads files through bounds-checked page reads: a truncated or
// damaged file yields an error, never a crash, an endless loop or a read
// outside the file. Writing is in page_writer.h: a commit writes every changed
// tree anew past the high-water mark, frees the old pages in the freelist and
// then switches the meta page, so the pages of an older snapshot are never
// touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace kx::bolt {

inline constexpr uint32_t kMagic = 0xED0CDAED;
inline constexpr uint32_t kVersion = 2;
inline constexpr uint16_t kBranchPage = 0x01;
inline constexpr uint16_t kLeafPage = 0x02;
inline constexpr uint16_t kMetaPage = 0x04;
inline constexpr uint16_t kFreelistPage = 0x10;
inline constexpr uint32_t kBucketLeafFlag = 0x01;
inline constexpr uint64_t kNoFreelist = ~uint64_t{0};
inline constexpr size_t kPageHeaderSize = 16;
inline constexpr size_t kElementSize = 16;
inline constexpr size_t kMetaSize = 64;
inline constexpr size_t kBucketHeaderSize = 16;
inline constexpr uint32_t kDefaultPageSize = 4096;
inline constexpr uint32_t kMinPageSize = 512;
inline constexpr uint32_t kMaxPageSize = 65536;
inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = (size_t{1} << 31) - 2;

// Fixed errors of the store.
const Error& ErrInvalid();            // "invalid database": no valid meta page
const Error& ErrVersionMismatch();    // "version mismatch"
const Error& ErrChecksum();           // "checksum error"
const Error& ErrIncompatibleValue();  // "incompatible value": bucket vs. plain key
const Error& ErrKeyRequired();        // "key required"
const Error& ErrKeyTooLarge();        // "key too large"
const Error& ErrValueTooLarge();      // "value too large"

// A new error for a damaged file: "corrupt database: <detail>".
Error Corrupt(std::string_view detail);

uint64_t Fnv1a64(const void* data, size_t len);

struct Meta {
  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  uint32_t page_size = kDefaultPageSize;
  uint32_t flags = 0;
  uint64_t root = 0;      // root bucket's root page
  uint64_t sequence = 0;  // root bucket's sequence
  uint64_t freelist = 0;  // freelist page, or kNoFreelist
  uint64_t pgid = 0;      // high-water mark: first page id never allocated
  uint64_t txid = 0;
  uint64_t checksum = 0;
};

// Decodes the 64 meta bytes at `p` and checks magic, version and checksum.
Error DecodeMeta(const uint8_t* p, Meta* out);
// Encodes `m` with a fresh checksum into 64 bytes at `out`.
void EncodeMeta(const Meta& m, uint8_t* out);

// Random access to the bytes of a file.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads exactly `len` bytes at `off`; a short read is an error.
  virtual Error ReadAt(uint64_t off, void* dst, size_t len) const = 0;
  virtual Result<uint64_t> Size() const = 0;
};

// The bytes of an open descriptor. Close() detaches it: later reads fail
// instead of touching whatever file reuses the descriptor number.
class FdSource : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;
  Error ReadAt(uint64_t off, void* dst, size_t len) const override;
  Result<uint64_t> Size() const override;
  void Close();

 private:
  mutable std::mutex mu_;
  int fd_;
};

// Bytes held in memory (tests, fuzzing).
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string bytes) : bytes_(std::move(bytes)) {}
  Error ReadAt(uint64_t off, void* dst, size_t len) const override;
  Result<uint64_t> Size() const override { return {bytes_.size(), {}}; }

 private:
  std::string bytes_;
};

// Picks the current meta of a file: the valid meta page with the highest
// transaction id whose page size, root, freelist and high-water mark are sane
// and whose pages lie inside the file.
Result<Meta> ReadMeta(const ByteSource& src);

// One page (with its overflow blocks) or an inline bucket's page.
class Page {
 public:
  explicit Page(std::string bytes) : bytes_(std::move(bytes)) {}
  uint64_t Id() const;
  uint16_t Flags() const;
  uint16_t Count() const;
  uint32_t Overflow() const;
  const std::string& Bytes() const { return bytes_; }

  // Checks that the header and the element table lie inside the page.
  Error CheckElements() const;

  struct LeafElement {
    uint32_t flags = 0;
    std::string_view key;
    std::string_view value;
  };
  struct BranchElement {
    std::string_view key;
    uint64_t child = 0;
  };
  // Element `i` (< Count()) with its key and value checked to lie inside the
  // page. CheckElements() must have succeeded.
  Result<LeafElement> Leaf(size_t i) const;
  Result<BranchElement> Branch(size_t i) const;

 private:
  std::string bytes_;
};
using PagePtr = std::shared_ptr<const Page>;

// Bounds-checked page reads with a small cache. Pages below the high-water
// mark of a committed meta never change while the file lock is held (commits
// only append), so cached pages stay valid. Safe to share between threads.
class Pager {
 public:
  Pager(std::shared_ptr<const ByteSource> src, uint32_t page_size) : src_(std::move(src)), page_size_(page_size) {}
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

  uint32_t PageSize() const { return page_size_; }
  // Reads page `id` with its overflow blocks. Fails unless 2 <= id and
  // id + overflow < high_water, and the page's own id field says `id`.
  Result<PagePtr> Read(uint64_t id, uint64_t high_water) const;

 private:
  std::shared_ptr<const ByteSource> src_;
  uint32_t page_size_;
  mutable std::mutex mu_;
  mutable std::unordered_map<uint64_t, PagePtr> cache_;
  mutable size_t cached_bytes_ = 0;
};

// A bucket as stored in its parent: the header, and the inline page of an
// inline bucket (header root 0).
struct Bucket {
  uint64_t root = 0;
  uint64_t sequence = 0;
  std::shared_ptr<const Page> inline_page;  // set only when root == 0

  bool IsInline() const { return root == 0; }
};

// Parses a bucket value (header and, for inline buckets, the inline page).
Result<Bucket> ParseBucket(std::string_view value);

// One key of a bucket during a walk. The views are valid for the callback.
struct Entry {
  uint32_t flags = 0;
  std::string_view key;
  std::string_view value;
  bool IsBucket() const { return (flags & kBucketLeafFlag) != 0; }
};

// A consistent view of the file at one meta.
class Snapshot {
 public:
  Snapshot(std::shared_ptr<const Pager> pager, Meta meta) : pager_(std::move(pager)), meta_(meta) {}

  const Meta& GetMeta() const { return meta_; }
  const std::shared_ptr<const Pager>& GetPager() const { return pager_; }
  Bucket Root() const { return Bucket{meta_.root, meta_.sequence, nullptr}; }

  // Looks `key` up in bucket `b`: its flags and value, or an empty optional
  // when the key is absent.
  struct Item {
    uint32_t flags = 0;
    std::string value;
    bool IsBucket() const { return (flags & kBucketLeafFlag) != 0; }
  };
  Result<std::optional<Item>> Find(const Bucket& b, std::string_view key) const;
  // The value of a plain key in `b`; a missing key or a nested bucket gives
  // an empty optional.
  Result<std::optional<std::string>> Get(const Bucket& b, std::string_view key) const;
  // The top-level bucket `name`; empty when missing. A plain key of that name
  // is ErrIncompatibleValue().
  Result<std::optional<Bucket>> OpenBucket(std::string_view name) const;

  // Calls `on_entry` for every key of `b` in page order and `on_page` for
  // every page of its tree (first id and overflow). A page reached twice, a
  // tree deeper than any real one, a damaged page or a page whose elements
  // share bytes stops the walk with an error, so what a walk yields is never
  // more than the file holds.
  Error Walk(const Bucket& b, const std::function<void(const Entry&)>& on_entry,
             const std::function<void(uint64_t id, uint32_t overflow)>& on_page) const;

  // The free page ids recorded in the freelist page, sorted; empty for a file
  // without a stored freelist.
  Result<std::vector<uint64_t>> FreePages() const;

 private:
  std::shared_ptr<const Pager> pager_;
  Meta meta_;
};

}  // namespace kx::bolt
