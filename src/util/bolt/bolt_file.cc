/*
 * Reads a page-based key/value file. ReadMeta picks the newer of the two meta pages, Pager loads
 * pages through a ByteSource and caches them, and Snapshot searches and walks bucket trees against
 * one meta's high-water mark. Page ids are range-checked against that mark, and elements against
 * their page, before their bytes are used, so damage shows as Corrupt errors. Branch pages route a
 * key to one child by binary search. Leaves hold keys and values, and a bucket value either names
 * a root page or carries a small leaf inline.
 */
#include "util/bolt/bolt_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "bolt_bytes.h"

// The reading side of the page format: meta pages, byte sources, pages, the
// page cache and snapshots. The writing side is in page_writer.cc.

namespace kx::bolt {
using namespace detail;
namespace {

// A real tree of this depth would need more keys than fit in any file; a
// deeper descent means the branch pages form a cycle.
constexpr int kMaxDepth = 64;
// Upper bound of the page cache; when it is reached the cache starts over.
constexpr size_t kMaxCachedBytes = size_t{16} << 20;

bool PageSizeOk(uint64_t ps) { return ps >= kMinPageSize && ps <= kMaxPageSize; }

// Semantic checks of a meta whose checksum is valid.
Error CheckMeta(const Meta& m, uint64_t file_size) {
  if (!PageSizeOk(m.page_size)) return Corrupt(fmt::format("page size {}", m.page_size));
  // Pages 0 and 1 hold the metas, so the root and any freelist must be at 2 or above and below
  // pgid, the first id not yet used; pgid must therefore be at least 3.
  if (m.pgid < 3 || m.root < 2 || m.root >= m.pgid)
    return Corrupt(fmt::format("root page {} with high-water mark {}", m.root, m.pgid));
  if (m.freelist != kNoFreelist && (m.freelist < 2 || m.freelist >= m.pgid))
    return Corrupt(fmt::format("freelist page {} with high-water mark {}", m.freelist, m.pgid));
  // Dividing avoids overflow in pgid * page_size. For example, with pages of 4096 bytes and pgid
  // 10, the file needs at least 40960 bytes.
  if (m.pgid > file_size / m.page_size)
    return Corrupt(
        fmt::format("file of {} bytes is shorter than its {} pages of {} bytes", file_size, m.pgid, m.page_size));
  return {};
}

// Lower bound over the leaf elements of `p`: first index whose key >= `key`.
Result<size_t> LeafLowerBound(const Page& p, std::string_view key) {
  // Relies on the page's keys being sorted. For keys b, d, f: "d" gives 1, "e" gives 2, and "z"
  // gives 3, which equals Count.
  size_t lo = 0, hi = p.Count();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    auto e = p.Leaf(mid);
    if (e.err) return {0, e.err};
    if (e.value.key < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {lo, {}};
}

// The child of branch page `p` that covers `key`: the last element whose key
// is <= `key`, or the first one when `key` sorts before all of them.
Result<uint64_t> BranchChild(const Page& p, std::string_view key) {
  size_t lo = 0, hi = p.Count();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    auto e = p.Branch(mid);
    if (e.err) return {0, e.err};
    if (e.value.key < key) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // With keys b, d, f: "d" matches index 1 exactly; "e" lands on f at 2 and steps back to d; "a"
  // stays on b; "z" lands on 3 and steps back to f. An empty branch never gets here, since
  // CheckTreePage rejects it first.
  if (lo < p.Count()) {
    auto e = p.Branch(lo);
    if (e.err) return {0, e.err};
    if (e.value.key == key) return {e.value.child, {}};
  }
  if (lo > 0) --lo;
  auto e = p.Branch(lo);
  if (e.err) return {0, e.err};
  return {e.value.child, {}};
}

// A missing key gives no item and no error; a found value is copied out so that it outlives the
// page.
Result<std::optional<Snapshot::Item>> SearchLeaf(const Page& p, std::string_view key) {
  auto idx = LeafLowerBound(p, key);
  if (idx.err) return {std::nullopt, idx.err};
  if (idx.value >= p.Count()) return {std::nullopt, {}};
  auto e = p.Leaf(idx.value);
  if (e.err) return {std::nullopt, e.err};
  if (e.value.key != key) return {std::nullopt, {}};
  return {Snapshot::Item{e.value.flags, std::string(e.value.value)}, {}};
}

// Leaf and Branch read element headers without bounding them, so this check of the element table
// must pass before either is used on a tree page.
Error CheckTreePage(const Page& p, uint64_t id) {
  if (p.Flags() != kLeafPage && p.Flags() != kBranchPage)
    return Corrupt(fmt::format("page {} has type {:#x}, not a tree page", id, p.Flags()));
  if (Error err = p.CheckElements()) return err;
  if (p.Flags() == kBranchPage && p.Count() == 0) return Corrupt(fmt::format("branch page {} is empty", id));
  return {};
}

}  // namespace

// ---- errors ----

const Error& ErrInvalid() {
  static const Error e = Error::New("invalid database");
  return e;
}
const Error& ErrVersionMismatch() {
  static const Error e = Error::New("version mismatch");
  return e;
}
const Error& ErrChecksum() {
  static const Error e = Error::New("checksum error");
  return e;
}
const Error& ErrIncompatibleValue() {
  static const Error e = Error::New("incompatible value");
  return e;
}
const Error& ErrKeyRequired() {
  static const Error e = Error::New("key required");
  return e;
}
const Error& ErrKeyTooLarge() {
  static const Error e = Error::New("key too large");
  return e;
}
const Error& ErrValueTooLarge() {
  static const Error e = Error::New("value too large");
  return e;
}

Error Corrupt(std::string_view detail) { return Errorf("corrupt database: {}", detail); }

uint64_t Fnv1a64(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Each byte is xored in before the multiply, so the order of the bytes changes the result.
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < len; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// ---- meta ----

Error DecodeMeta(const uint8_t* p, Meta* out) {
  Meta m;
  m.magic = Load32(p);
  m.version = Load32(p + 4);
  m.page_size = Load32(p + 8);
  m.flags = Load32(p + 12);
  m.root = Load64(p + 16);
  m.sequence = Load64(p + 24);
  m.freelist = Load64(p + 32);
  m.pgid = Load64(p + 40);
  m.txid = Load64(p + 48);
  m.checksum = Load64(p + 56);
  // Magic and version are checked before the checksum, so a file of another kind reports as
  // invalid rather than as a checksum error. out is written only when all three checks pass.
  if (m.magic != kMagic) return ErrInvalid();
  if (m.version != kVersion) return ErrVersionMismatch();
  if (m.checksum != Fnv1a64(p, kChecksumOffset)) return ErrChecksum();
  *out = m;
  return {};
}

void EncodeMeta(const Meta& m, uint8_t* out) {
  Store32(out, m.magic);
  Store32(out + 4, m.version);
  Store32(out + 8, m.page_size);
  Store32(out + 12, m.flags);
  Store64(out + 16, m.root);
  Store64(out + 24, m.sequence);
  Store64(out + 32, m.freelist);
  Store64(out + 40, m.pgid);
  Store64(out + 48, m.txid);
  // The checksum is taken over the 56 bytes just stored, so the fields must be written first.
  Store64(out + 56, Fnv1a64(out, kChecksumOffset));
}

// ---- byte sources ----

Error FdSource::ReadAt(uint64_t off, void* dst, size_t len) const {
  std::lock_guard<std::mutex> lock(mu_);
  // The mutex serialises reads with Close. A short read continues from where it stopped; reaching
  // end of file before len bytes counts as corruption.
  if (fd_ < 0) return Error::New("database not open");
  auto* p = static_cast<uint8_t*>(dst);
  while (len > 0) {
    ssize_t n = ::pread(fd_, p, len, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("read");
    }
    if (n == 0) return Corrupt(fmt::format("unexpected end of file at offset {}", off));
    p += n;
    len -= static_cast<size_t>(n);
    off += static_cast<uint64_t>(n);
  }
  return {};
}

Result<uint64_t> FdSource::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return {0, Error::New("database not open")};
  struct stat st;
  if (::fstat(fd_, &st) != 0) return {0, Errno("stat")};
  return {static_cast<uint64_t>(st.st_size), {}};
}

void FdSource::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  fd_ = -1;
}

Error MemorySource::ReadAt(uint64_t off, void* dst, size_t len) const {
  // Checking off first keeps size - off from wrapping: with 100 bytes, off 90 and len 20 fail
  // because 20 > 10.
  if (off > bytes_.size() || len > bytes_.size() - off)
    return Corrupt(fmt::format("unexpected end of file at offset {}", off));
  std::memcpy(dst, bytes_.data() + off, len);
  return {};
}

Result<Meta> ReadMeta(const ByteSource& src) {
  auto size = src.Size();
  if (size.err) return {{}, size.err};
  const uint64_t file_size = size.value;

  uint8_t buf[kMetaSize];
  auto read_meta = [&](uint64_t page_off, Meta* m) -> Error {
    // A file too short to hold a meta at this offset is rejected before any read.
    if (file_size < page_off + kPageHeaderSize + kMetaSize) return ErrInvalid();
    if (Error err = src.ReadAt(page_off + kPageHeaderSize, buf, kMetaSize)) return err;
    return DecodeMeta(buf, m);
  };

  Meta m0, m1;
  Error err0 = read_meta(0, &m0);
  if (!err0) err0 = CheckMeta(m0, file_size);

  // The second meta page sits one page in. Without a usable first meta the
  // page size is unknown: try the common sizes, the usual one first.
  Error err1 = ErrInvalid();
  std::vector<uint32_t> sizes;
  if (!err0) {
    sizes.push_back(m0.page_size);
  } else {
    sizes = {kDefaultPageSize, 512, 1024, 2048, 8192, 16384, 32768, 65536};
  }
  for (uint32_t ps : sizes) {
    Meta m;
    Error err = read_meta(ps, &m);
    // A meta found at offset ps must state ps as its page size; otherwise this size is rejected.
    if (!err && m.page_size != ps) err = ErrInvalid();
    if (!err) err = CheckMeta(m, file_size);
    if (!err) {
      m1 = m;
      err1 = Error();
      break;
    }
    if (sizes.size() == 1) err1 = err;
  }

  // If both metas fail, the first meta's error is returned. If one fails, the other is used. If
  // both pass, the higher txid wins, and a tie goes to the first.
  if (err0 && err1) return {{}, err0};
  if (err0) return {m1, {}};
  if (err1) return {m0, {}};
  return {m1.txid > m0.txid ? m1 : m0, {}};
}

// ---- pages ----

uint64_t Page::Id() const { return Load64(U8(bytes_)); }
// Page header layout: id in bytes 0-7, flags at 8, element count at 10 and overflow count at 12,
// all little-endian.
uint16_t Page::Flags() const { return Load16(U8(bytes_) + 8); }
uint16_t Page::Count() const { return Load16(U8(bytes_) + 10); }
uint32_t Page::Overflow() const { return Load32(U8(bytes_) + 12); }

Error Page::CheckElements() const {
  if (bytes_.size() < kPageHeaderSize) return Corrupt("page shorter than its header");
  // Only the element table is bounded here; where each element's bytes lie is checked by Leaf and
  // Branch.
  if (kPageHeaderSize + kElementSize * Count() > bytes_.size())
    return Corrupt(fmt::format("page {} holds {} elements that do not fit", Id(), Count()));
  return {};
}

Result<Page::LeafElement> Page::Leaf(size_t i) const {
  const uint8_t* base = U8(bytes_);
  // Each leaf element holds flags, position, key size and value size, 4 bytes each, and the
  // position counts from the element's own start. The sums are 64-bit, so the 32-bit sizes cannot
  // wrap the bound check.
  uint64_t elem = kPageHeaderSize + kElementSize * i;
  uint32_t flags = Load32(base + elem);
  uint64_t pos = Load32(base + elem + 4);
  uint64_t ksize = Load32(base + elem + 8);
  uint64_t vsize = Load32(base + elem + 12);
  uint64_t start = elem + pos;
  if (start + ksize + vsize > bytes_.size())
    return {{}, Corrupt(fmt::format("element {} of page {} reaches past the page", i, Id()))};
  std::string_view all(bytes_);
  return {{flags, all.substr(start, ksize), all.substr(start + ksize, vsize)}, {}};
}

Result<Page::BranchElement> Page::Branch(size_t i) const {
  const uint8_t* base = U8(bytes_);
  // Each branch element holds position and key size, 4 bytes each, then the 8-byte child id.
  uint64_t elem = kPageHeaderSize + kElementSize * i;
  uint64_t pos = Load32(base + elem);
  uint64_t ksize = Load32(base + elem + 4);
  uint64_t child = Load64(base + elem + 8);
  uint64_t start = elem + pos;
  if (start + ksize > bytes_.size())
    return {{}, Corrupt(fmt::format("element {} of page {} reaches past the page", i, Id()))};
  return {{std::string_view(bytes_).substr(start, ksize), child}, {}};
}

Result<PagePtr> Pager::Read(uint64_t id, uint64_t high_water) const {
  // Ids 0 and 1 are the meta pages.
  if (id < 2 || id >= high_water)
    return {nullptr, Corrupt(fmt::format("page {} out of range (high-water mark {})", id, high_water))};
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(id);
    if (it != cache_.end()) {
      // A page with overflow n spans ids id to id + n, and all of them must be below the mark:
      // with mark 10, page 8 may have overflow 1 but not 2. A cached page is checked again because
      // callers may pass a different mark.
      if (it->second->Overflow() >= high_water - id)
        return {nullptr, Corrupt(fmt::format("page {} overflows past the high-water mark", id))};
      return {it->second, {}};
    }
  }
  // Only the first page is read at first, to learn the overflow count; the rest is then read into
  // the same buffer just after it.
  std::string head(page_size_, '\0');
  if (Error err = src_->ReadAt(id * page_size_, head.data(), head.size())) return {nullptr, err};
  Page first(std::move(head));
  if (first.Id() != id) return {nullptr, Corrupt(fmt::format("page {} is marked as page {}", id, first.Id()))};
  uint64_t overflow = first.Overflow();
  if (overflow >= high_water - id)
    return {nullptr, Corrupt(fmt::format("page {} overflows past the high-water mark", id))};
  std::string bytes = first.Bytes();
  if (overflow > 0) {
    bytes.resize((overflow + 1) * page_size_);
    if (Error err = src_->ReadAt((id + 1) * page_size_, bytes.data() + page_size_, overflow * page_size_))
      return {nullptr, err};
  }
  auto page = std::make_shared<const Page>(std::move(bytes));
  std::lock_guard<std::mutex> lock(mu_);
  // When adding the page would pass the limit, the whole cache is dropped; pages still held
  // through their shared pointers stay valid.
  if (cached_bytes_ + page->Bytes().size() > kMaxCachedBytes) {
    cache_.clear();
    cached_bytes_ = 0;
  }
  cache_.emplace(id, page);
  cached_bytes_ += page->Bytes().size();
  return {page, {}};
}

Result<Bucket> ParseBucket(std::string_view value) {
  if (value.size() < kBucketHeaderSize) return {{}, Corrupt(fmt::format("bucket value of {} bytes", value.size()))};
  const auto* p = reinterpret_cast<const uint8_t*>(value.data());
  Bucket b;
  b.root = Load64(p);
  b.sequence = Load64(p + 8);
  // A root of 0 means the tree is inline: a leaf page stored in the value right after the header,
  // copied so that it outlives the value.
  if (b.root != 0) return {b, {}};
  std::string_view inl = value.substr(kBucketHeaderSize);
  if (inl.size() < kPageHeaderSize) return {{}, Corrupt("inline bucket shorter than a page header")};
  auto page = std::make_shared<const Page>(std::string(inl));
  if (page->Flags() != kLeafPage) return {{}, Corrupt(fmt::format("inline bucket of type {:#x}", page->Flags()))};
  if (Error err = page->CheckElements()) return {{}, err};
  b.inline_page = std::move(page);
  return {b, {}};
}

// ---- snapshot ----

Result<std::optional<Snapshot::Item>> Snapshot::Find(const Bucket& b, std::string_view key) const {
  if (b.IsInline()) {
    if (!b.inline_page) return {std::nullopt, Corrupt("inline bucket without a page")};
    return SearchLeaf(*b.inline_page, key);
  }
  uint64_t id = b.root;
  // The bounded depth turns a cycle of branch pages into a Corrupt error instead of an endless
  // loop.
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    auto page = pager_->Read(id, meta_.pgid);
    if (page.err) return {std::nullopt, page.err};
    const Page& p = *page.value;
    if (Error err = CheckTreePage(p, id)) return {std::nullopt, err};
    if (p.Flags() == kLeafPage) return SearchLeaf(p, key);
    auto child = BranchChild(p, key);
    if (child.err) return {std::nullopt, child.err};
    id = child.value;
  }
  return {std::nullopt, Corrupt(fmt::format("tree below page {} is deeper than {} levels", b.root, kMaxDepth))};
}

Result<std::optional<std::string>> Snapshot::Get(const Bucket& b, std::string_view key) const {
  auto item = Find(b, key);
  if (item.err) return {std::nullopt, item.err};
  // A key that names a nested bucket reads as absent, not as an error.
  if (!item.value || item.value->IsBucket()) return {std::nullopt, {}};
  return {std::move(item.value->value), {}};
}

Result<std::optional<Bucket>> Snapshot::OpenBucket(std::string_view name) const {
  auto item = Find(Root(), name);
  if (item.err) return {std::nullopt, item.err};
  if (!item.value) return {std::nullopt, {}};
  // Only names in the root bucket are looked up; a plain value under that name gives
  // ErrIncompatibleValue.
  if (!item.value->IsBucket()) return {std::nullopt, ErrIncompatibleValue()};
  auto b = ParseBucket(item.value->value);
  if (b.err) return {std::nullopt, b.err};
  return {std::move(b.value), {}};
}

Error Snapshot::Walk(const Bucket& b, const std::function<void(const Entry&)>& on_entry,
                     const std::function<void(uint64_t, uint32_t)>& on_page) const {
  // The keys and values of a page lie side by side in its data area. Elements
  // that share bytes would let a small damaged file pose as a huge one to
  // whoever copies what it walks.
  auto data_room = [](const Page& p) { return p.Bytes().size() - kPageHeaderSize - kElementSize * p.Count(); };
  // The running total of key and value sizes may not exceed the page's data area, which caps what
  // one page hands to on_entry at the page's own size.
  auto leaf = [&](const Page& p) -> Error {
    uint64_t used = 0;
    for (size_t i = 0; i < p.Count(); ++i) {
      auto e = p.Leaf(i);
      if (e.err) return e.err;
      used += e.value.key.size() + e.value.value.size();
      if (used > data_room(p)) return Corrupt(fmt::format("elements of page {} overlap", p.Id()));
      if (on_entry) on_entry(Entry{e.value.flags, e.value.key, e.value.value});
    }
    return {};
  };
  if (b.IsInline()) {
    if (!b.inline_page) return Corrupt("inline bucket without a page");
    return leaf(*b.inline_page);
  }

  // Each page reached, overflow pages included, is recorded. Reaching one twice, through a cycle
  // or a page shared by two parents, is Corrupt, so no page is visited twice.
  std::unordered_set<uint64_t> seen;
  std::function<Error(uint64_t, int)> visit = [&](uint64_t id, int depth) -> Error {
    if (depth >= kMaxDepth)
      return Corrupt(fmt::format("tree below page {} is deeper than {} levels", b.root, kMaxDepth));
    auto page = pager_->Read(id, meta_.pgid);
    if (page.err) return page.err;
    const Page& p = *page.value;
    for (uint64_t i = 0; i <= p.Overflow(); ++i) {
      if (!seen.insert(id + i).second) return Corrupt(fmt::format("page {} is reached twice", id + i));
    }
    if (Error err = CheckTreePage(p, id)) return err;
    // Pages are reported before their entries, depth first, with children in element order.
    if (on_page) on_page(id, p.Overflow());
    if (p.Flags() == kLeafPage) return leaf(p);
    uint64_t used = 0;
    for (size_t i = 0; i < p.Count(); ++i) {
      auto e = p.Branch(i);
      if (e.err) return e.err;
      used += e.value.key.size();
      if (used > data_room(p)) return Corrupt(fmt::format("elements of page {} overlap", id));
      if (Error err = visit(e.value.child, depth + 1)) return err;
    }
    return {};
  };
  return visit(b.root, 0);
}

Result<std::vector<uint64_t>> Snapshot::FreePages() const {
  std::vector<uint64_t> ids;
  if (meta_.freelist == kNoFreelist) return {ids, {}};
  auto page = pager_->Read(meta_.freelist, meta_.pgid);
  if (page.err) return {ids, page.err};
  const Page& p = *page.value;
  if (p.Flags() != kFreelistPage)
    return {ids, Corrupt(fmt::format("page {} has type {:#x}, not a freelist", meta_.freelist, p.Flags()))};
  const uint8_t* base = U8(p.Bytes());
  const size_t slots = (p.Bytes().size() - kPageHeaderSize) / 8;
  uint64_t count = p.Count();
  size_t first = 0;
  // A count of 0xFFFF means the real count is in the first 8-byte slot, with the ids after it.
  // slots is checked first so that slots - first cannot wrap below zero.
  if (count == 0xFFFF) {
    if (slots < 1) return {ids, Corrupt("freelist page without its count")};
    count = Load64(base + kPageHeaderSize);
    first = 1;
  }
  if (count > slots - first) return {ids, Corrupt(fmt::format("freelist of {} ids does not fit its page", count))};
  ids.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t v = Load64(base + kPageHeaderSize + 8 * (first + i));
    if (v < 2 || v >= meta_.pgid) return {{}, Corrupt(fmt::format("free page {} out of range", v))};
    ids.push_back(v);
  }
  // The ids come back in ascending order, and any duplicate is Corrupt.
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end())
    return {{}, Corrupt("a page is listed twice in the freelist")};
  return {ids, {}};
}

}  // namespace kx::bolt
