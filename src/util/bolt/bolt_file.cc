#include "util/bolt/bolt_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <utility>

namespace kx::bolt {
namespace {

// A real tree of this depth would need more keys than fit in any file; a
// deeper descent means the branch pages form a cycle.
constexpr int kMaxDepth = 64;
// Upper bound of the page cache; when it is reached the cache starts over.
constexpr size_t kMaxCachedBytes = size_t{16} << 20;
constexpr size_t kChecksumOffset = 56;

uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Load64(const uint8_t* p) { return Load32(p) | (static_cast<uint64_t>(Load32(p + 4)) << 32); }
void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Store64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

Error Errno(std::string_view what) { return Errorf("{}: {}", what, std::strerror(errno)); }

Error WriteFull(int fd, const uint8_t* data, size_t len, uint64_t off) {
  while (len > 0) {
    ssize_t n = ::pwrite(fd, data, len, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write");
    }
    if (n == 0) return Error::New("write: no progress");
    data += n;
    len -= static_cast<size_t>(n);
    off += static_cast<uint64_t>(n);
  }
  return {};
}

Error Sync(int fd) {
  if (::fdatasync(fd) != 0) return Errno("sync");
  return {};
}

bool PageSizeOk(uint64_t ps) { return ps >= kMinPageSize && ps <= kMaxPageSize; }

// Semantic checks of a meta whose checksum is valid.
Error CheckMeta(const Meta& m, uint64_t file_size) {
  if (!PageSizeOk(m.page_size)) return Corrupt(fmt::format("page size {}", m.page_size));
  if (m.pgid < 3 || m.root < 2 || m.root >= m.pgid)
    return Corrupt(fmt::format("root page {} with high-water mark {}", m.root, m.pgid));
  if (m.freelist != kNoFreelist && (m.freelist < 2 || m.freelist >= m.pgid))
    return Corrupt(fmt::format("freelist page {} with high-water mark {}", m.freelist, m.pgid));
  if (m.pgid > file_size / m.page_size)
    return Corrupt(fmt::format("file of {} bytes is shorter than its {} pages of {} bytes", file_size,
                               m.pgid, m.page_size));
  return {};
}

// Lower bound over the leaf elements of `p`: first index whose key >= `key`.
Result<size_t> LeafLowerBound(const Page& p, std::string_view key) {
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

Result<std::optional<Snapshot::Item>> SearchLeaf(const Page& p, std::string_view key) {
  auto idx = LeafLowerBound(p, key);
  if (idx.err) return {std::nullopt, idx.err};
  if (idx.value >= p.Count()) return {std::nullopt, {}};
  auto e = p.Leaf(idx.value);
  if (e.err) return {std::nullopt, e.err};
  if (e.value.key != key) return {std::nullopt, {}};
  return {Snapshot::Item{e.value.flags, std::string(e.value.value)}, {}};
}

Error CheckTreePage(const Page& p, uint64_t id) {
  if (p.Flags() != kLeafPage && p.Flags() != kBranchPage)
    return Corrupt(fmt::format("page {} has type {:#x}, not a tree page", id, p.Flags()));
  if (Error err = p.CheckElements()) return err;
  if (p.Flags() == kBranchPage && p.Count() == 0) return Corrupt(fmt::format("branch page {} is empty", id));
  return {};
}

// ---- writing ----

struct OwnedEntry {
  uint32_t flags = 0;
  std::string key;
  std::string value;
};

size_t LeafEntrySize(const OwnedEntry& e) { return kElementSize + e.key.size() + e.value.size(); }

// Lays out the pages of one commit. Pages are allocated from the high-water
// mark upwards, so they form one contiguous run written with a single write.
class PageWriter {
 public:
  PageWriter(uint32_t page_size, uint64_t first) : ps_(page_size), first_(first), next_(first) {}

  uint64_t Next() const { return next_; }
  const std::vector<uint8_t>& Buffer() const { return buf_; }

  // Writes sorted leaf entries as a tree and returns its root page id.
  uint64_t WriteTree(const std::vector<OwnedEntry>& entries) {
    struct Ref {
      std::string key;
      uint64_t id;
    };
    std::vector<Ref> level;
    size_t begin = 0;
    size_t size = kPageHeaderSize;
    for (size_t i = 0; i < entries.size(); ++i) {
      size_t esz = LeafEntrySize(entries[i]);
      if (i - begin >= kMinElements && (size + esz > ps_ || i - begin >= kMaxElements)) {
        level.push_back({entries[begin].key, WriteLeaf(entries, begin, i, size)});
        begin = i;
        size = kPageHeaderSize;
      }
      size += esz;
    }
    level.push_back({entries.empty() ? std::string() : entries[begin].key,
                     WriteLeaf(entries, begin, entries.size(), size)});

    while (level.size() > 1) {
      std::vector<Ref> up;
      begin = 0;
      size = kPageHeaderSize;
      for (size_t i = 0; i < level.size(); ++i) {
        size_t esz = kElementSize + level[i].key.size();
        if (i - begin >= kMinElements && (size + esz > ps_ || i - begin >= kMaxElements)) {
          up.push_back({level[begin].key, WriteBranch(level, begin, i, size)});
          begin = i;
          size = kPageHeaderSize;
        }
        size += esz;
      }
      up.push_back({level[begin].key, WriteBranch(level, begin, level.size(), size)});
      level = std::move(up);
    }
    return level[0].id;
  }

  // A bucket value: inline when small and free of nested buckets (as the
  // format's writers do), else a header pointing at a tree of its own.
  std::string WriteBucket(const std::vector<OwnedEntry>& entries, uint64_t sequence) {
    size_t size = kPageHeaderSize;
    bool inlineable = true;
    for (const auto& e : entries) {
      size += LeafEntrySize(e);
      if ((e.flags & kBucketLeafFlag) != 0 || size > ps_ / 4) {
        inlineable = false;
        break;
      }
    }
    std::string value(kBucketHeaderSize, '\0');
    auto* hdr = reinterpret_cast<uint8_t*>(value.data());
    Store64(hdr + 8, sequence);
    if (inlineable) {
      std::string page(size, '\0');
      FillLeaf(reinterpret_cast<uint8_t*>(page.data()), 0, 0, entries, 0, entries.size());
      value += page;
    } else {
      Store64(hdr, WriteTree(entries));
    }
    return value;
  }

  // Writes a freelist page holding the sorted `ids` and returns its id.
  uint64_t WriteFreelist(const std::vector<uint64_t>& ids) {
    bool wide = ids.size() >= 0xFFFF;
    size_t size = kPageHeaderSize + 8 * (ids.size() + (wide ? 1 : 0));
    uint64_t id = Allocate(size);
    uint8_t* p = At(id);
    Store16(p + 8, kFreelistPage);
    Store16(p + 10, wide ? 0xFFFF : static_cast<uint16_t>(ids.size()));
    uint8_t* out = p + kPageHeaderSize;
    if (wide) {
      Store64(out, ids.size());
      out += 8;
    }
    for (uint64_t v : ids) {
      Store64(out, v);
      out += 8;
    }
    return id;
  }

 private:
  static constexpr size_t kMaxElements = 0xFFFE;
  // Every page takes at least two elements (a page with long keys overflows
  // instead), so each branch level at least halves the one below and the
  // tree has a root.
  static constexpr size_t kMinElements = 2;

  // Reserves enough whole pages for `size` bytes and writes the page header's
  // id and overflow fields.
  uint64_t Allocate(size_t size) {
    uint64_t npages = (size + ps_ - 1) / ps_;
    if (npages == 0) npages = 1;
    uint64_t id = next_;
    next_ += npages;
    buf_.resize((next_ - first_) * ps_, 0);
    uint8_t* p = At(id);
    Store64(p, id);
    Store32(p + 12, static_cast<uint32_t>(npages - 1));
    return id;
  }
  uint8_t* At(uint64_t id) { return buf_.data() + (id - first_) * ps_; }

  static void FillLeaf(uint8_t* p, uint64_t id, uint32_t overflow, const std::vector<OwnedEntry>& entries,
                       size_t begin, size_t end) {
    Store64(p, id);
    Store16(p + 8, kLeafPage);
    Store16(p + 10, static_cast<uint16_t>(end - begin));
    Store32(p + 12, overflow);
    size_t data = kPageHeaderSize + kElementSize * (end - begin);
    for (size_t i = begin; i < end; ++i) {
      const auto& e = entries[i];
      size_t elem = kPageHeaderSize + kElementSize * (i - begin);
      Store32(p + elem, e.flags);
      Store32(p + elem + 4, static_cast<uint32_t>(data - elem));
      Store32(p + elem + 8, static_cast<uint32_t>(e.key.size()));
      Store32(p + elem + 12, static_cast<uint32_t>(e.value.size()));
      std::memcpy(p + data, e.key.data(), e.key.size());
      data += e.key.size();
      std::memcpy(p + data, e.value.data(), e.value.size());
      data += e.value.size();
    }
  }

  uint64_t WriteLeaf(const std::vector<OwnedEntry>& entries, size_t begin, size_t end, size_t size) {
    uint64_t id = Allocate(size);
    uint8_t* p = At(id);
    FillLeaf(p, id, Load32(p + 12), entries, begin, end);
    return id;
  }

  template <typename Ref>
  uint64_t WriteBranch(const std::vector<Ref>& refs, size_t begin, size_t end, size_t size) {
    uint64_t id = Allocate(size);
    uint8_t* p = At(id);
    Store16(p + 8, kBranchPage);
    Store16(p + 10, static_cast<uint16_t>(end - begin));
    size_t data = kPageHeaderSize + kElementSize * (end - begin);
    for (size_t i = begin; i < end; ++i) {
      size_t elem = kPageHeaderSize + kElementSize * (i - begin);
      Store32(p + elem, static_cast<uint32_t>(data - elem));
      Store32(p + elem + 4, static_cast<uint32_t>(refs[i].key.size()));
      Store64(p + elem + 8, refs[i].id);
      std::memcpy(p + data, refs[i].key.data(), refs[i].key.size());
      data += refs[i].key.size();
    }
    return id;
  }

  uint32_t ps_;
  uint64_t first_;
  uint64_t next_;
  std::vector<uint8_t> buf_;
};

// Collects the entries and pages of bucket `b`, checking that keys ascend.
Error Collect(const Snapshot& snap, const Bucket& b, std::vector<OwnedEntry>* entries,
              std::vector<uint64_t>* pages) {
  Error err = snap.Walk(
      b, [&](const Entry& e) { entries->push_back({e.flags, std::string(e.key), std::string(e.value)}); },
      [&](uint64_t id, uint32_t overflow) {
        for (uint64_t i = 0; i <= overflow; ++i) pages->push_back(id + i);
      });
  if (err) return err;
  for (size_t i = 1; i < entries->size(); ++i) {
    if (!((*entries)[i - 1].key < (*entries)[i].key)) return Corrupt("keys out of order");
  }
  return {};
}

std::vector<OwnedEntry>::iterator FindEntry(std::vector<OwnedEntry>& entries, std::string_view key) {
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const OwnedEntry& e, std::string_view k) { return std::string_view(e.key) < k; });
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
  Store64(out + 56, Fnv1a64(out, kChecksumOffset));
}

// ---- byte sources ----

Error FdSource::ReadAt(uint64_t off, void* dst, size_t len) const {
  std::lock_guard<std::mutex> lock(mu_);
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
    if (!err && m.page_size != ps) err = ErrInvalid();
    if (!err) err = CheckMeta(m, file_size);
    if (!err) {
      m1 = m;
      err1 = Error();
      break;
    }
    if (sizes.size() == 1) err1 = err;
  }

  if (err0 && err1) return {{}, err0};
  if (err0) return {m1, {}};
  if (err1) return {m0, {}};
  return {m1.txid > m0.txid ? m1 : m0, {}};
}

// ---- pages ----

uint64_t Page::Id() const { return Load64(U8(bytes_)); }
uint16_t Page::Flags() const { return Load16(U8(bytes_) + 8); }
uint16_t Page::Count() const { return Load16(U8(bytes_) + 10); }
uint32_t Page::Overflow() const { return Load32(U8(bytes_) + 12); }

Error Page::CheckElements() const {
  if (bytes_.size() < kPageHeaderSize) return Corrupt("page shorter than its header");
  if (kPageHeaderSize + kElementSize * Count() > bytes_.size())
    return Corrupt(fmt::format("page {} holds {} elements that do not fit", Id(), Count()));
  return {};
}

Result<Page::LeafElement> Page::Leaf(size_t i) const {
  const uint8_t* base = U8(bytes_);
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
  if (id < 2 || id >= high_water)
    return {nullptr, Corrupt(fmt::format("page {} out of range (high-water mark {})", id, high_water))};
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = cache_.find(id);
    if (it != cache_.end()) {
      if (it->second->Overflow() >= high_water - id)
        return {nullptr, Corrupt(fmt::format("page {} overflows past the high-water mark", id))};
      return {it->second, {}};
    }
  }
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
  if (cached_bytes_ + page->Bytes().size() > kMaxCachedBytes) {
    cache_.clear();
    cached_bytes_ = 0;
  }
  cache_.emplace(id, page);
  cached_bytes_ += page->Bytes().size();
  return {page, {}};
}

Result<Bucket> ParseBucket(std::string_view value) {
  if (value.size() < kBucketHeaderSize)
    return {{}, Corrupt(fmt::format("bucket value of {} bytes", value.size()))};
  const auto* p = reinterpret_cast<const uint8_t*>(value.data());
  Bucket b;
  b.root = Load64(p);
  b.sequence = Load64(p + 8);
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
  if (!item.value || item.value->IsBucket()) return {std::nullopt, {}};
  return {std::move(item.value->value), {}};
}

Result<std::optional<Bucket>> Snapshot::OpenBucket(std::string_view name) const {
  auto item = Find(Root(), name);
  if (item.err) return {std::nullopt, item.err};
  if (!item.value) return {std::nullopt, {}};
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
  auto data_room = [](const Page& p) {
    return p.Bytes().size() - kPageHeaderSize - kElementSize * p.Count();
  };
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
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end())
    return {{}, Corrupt("a page is listed twice in the freelist")};
  return {ids, {}};
}

// ---- writing ----

Error InitFile(int fd, uint32_t page_size) {
  std::vector<uint8_t> buf(size_t{4} * page_size, 0);
  for (uint64_t i = 0; i < 2; ++i) {
    uint8_t* p = buf.data() + i * page_size;
    Store64(p, i);
    Store16(p + 8, kMetaPage);
    Meta m;
    m.page_size = page_size;
    m.root = 3;
    m.freelist = 2;
    m.pgid = 4;
    m.txid = i;
    EncodeMeta(m, p + kPageHeaderSize);
  }
  uint8_t* fl = buf.data() + 2 * page_size;
  Store64(fl, 2);
  Store16(fl + 8, kFreelistPage);
  uint8_t* leaf = buf.data() + 3 * page_size;
  Store64(leaf, 3);
  Store16(leaf + 8, kLeafPage);
  if (Error err = WriteFull(fd, buf.data(), buf.size(), 0)) return err;
  return Sync(fd);
}

Result<Meta> Commit(int fd, const Snapshot& base, const std::map<std::string, BucketChanges>& changes) {
  Meta m = base.GetMeta();
  const uint32_t ps = m.page_size;

  std::vector<uint64_t> freed;
  std::vector<OwnedEntry> root_entries;
  if (Error err = Collect(base, base.Root(), &root_entries, &freed)) return {{}, err};

  PageWriter w(ps, m.pgid);
  bool changed = false;
  for (const auto& [name, ch] : changes) {
    if (name.empty()) return {{}, ErrKeyRequired()};
    if (name.size() > kMaxKeySize) return {{}, ErrKeyTooLarge()};
    auto it = FindEntry(root_entries, name);
    bool exists = it != root_entries.end() && it->key == name;
    if (exists && (it->flags & kBucketLeafFlag) == 0) return {{}, ErrIncompatibleValue()};
    if (!exists && !ch.create) return {{}, Errorf("bucket {} not found", name)};
    if (exists && ch.puts.empty()) continue;

    std::vector<OwnedEntry> entries;
    uint64_t sequence = 0;
    if (exists) {
      auto b = ParseBucket(it->value);
      if (b.err) return {{}, b.err};
      sequence = b.value.sequence;
      if (Error err = Collect(base, b.value, &entries, &freed)) return {{}, err};
    }
    for (const auto& [key, value] : ch.puts) {
      if (key.empty()) return {{}, ErrKeyRequired()};
      if (key.size() > kMaxKeySize) return {{}, ErrKeyTooLarge()};
      if (value.size() > kMaxValueSize) return {{}, ErrValueTooLarge()};
      auto e = FindEntry(entries, key);
      if (e != entries.end() && e->key == key) {
        if ((e->flags & kBucketLeafFlag) != 0) return {{}, ErrIncompatibleValue()};
        e->value = value;
      } else {
        entries.insert(e, OwnedEntry{0, key, value});
      }
    }
    std::string value = w.WriteBucket(entries, sequence);
    it = FindEntry(root_entries, name);  // entries may have moved
    if (exists) {
      it->value = std::move(value);
    } else {
      root_entries.insert(it, OwnedEntry{kBucketLeafFlag, name, std::move(value)});
    }
    changed = true;
  }
  if (!changed) return {m, {}};

  uint64_t new_root = w.WriteTree(root_entries);
  // The replaced pages join the free ones. A page that shows up twice is used
  // by two trees, or is both in use and free: writing on would spread the
  // damage, so the commit stops.
  if (m.freelist != kNoFreelist) {
    auto free_ids = base.FreePages();
    if (free_ids.err) return {{}, free_ids.err};
    auto fl = base.GetPager()->Read(m.freelist, m.pgid);
    if (fl.err) return {{}, fl.err};
    for (uint64_t i = 0; i <= fl.value->Overflow(); ++i) freed.push_back(m.freelist + i);
    freed.insert(freed.end(), free_ids.value.begin(), free_ids.value.end());
  }
  std::sort(freed.begin(), freed.end());
  auto dup = std::adjacent_find(freed.begin(), freed.end());
  if (dup != freed.end()) return {{}, Corrupt(fmt::format("page {} is both free and in use", *dup))};
  // A file kept without a stored freelist stays so: its readers rebuild the
  // list from the pages the trees no longer reach.
  uint64_t new_freelist = m.freelist == kNoFreelist ? kNoFreelist : w.WriteFreelist(freed);

  if (Error err = WriteFull(fd, w.Buffer().data(), w.Buffer().size(), m.pgid * ps)) return {{}, err};
  if (Error err = Sync(fd)) return {{}, err};

  m.root = new_root;
  m.freelist = new_freelist;
  m.pgid = w.Next();
  m.txid += 1;
  std::vector<uint8_t> meta_page(ps, 0);
  Store64(meta_page.data(), m.txid % 2);
  Store16(meta_page.data() + 8, kMetaPage);
  EncodeMeta(m, meta_page.data() + kPageHeaderSize);
  m.checksum = Load64(meta_page.data() + kPageHeaderSize + kChecksumOffset);
  if (Error err = WriteFull(fd, meta_page.data(), meta_page.size(), (m.txid % 2) * ps)) return {{}, err};
  if (Error err = Sync(fd)) return {{}, err};
  return {m, {}};
}

}  // namespace kx::bolt
