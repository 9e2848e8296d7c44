/*
 * Writes bolt files. InitFile lays out a new empty file. Commit applies puts to top-level buckets
 * of a snapshot: it copies out every entry of the root bucket and of each changed bucket, rebuilds
 * those trees with a PageWriter into one buffer that starts at the high-water mark, and records
 * every replaced page as free. It then writes and syncs that buffer, and only after that writes
 * and syncs the meta page, so a crash before the meta write leaves the previous meta current.
 */
#include "util/bolt/page_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "bolt_bytes.h"

namespace kx::bolt {
using namespace detail;
namespace {

// Loops because pwrite may write fewer bytes than asked; data, len and off advance together. EINTR
// retries, and a zero-byte write is an error so the loop cannot spin forever.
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

// Owns copies of key and value, because the views a walk hands to its callback are only valid
// during that callback.
struct OwnedEntry {
  uint32_t flags = 0;
  std::string key;
  std::string value;
};

// Space one element takes in a leaf: the 16-byte element plus its key and value bytes, e.g. key 3
// and value 5 take 24.
size_t LeafEntrySize(const OwnedEntry& e) { return kElementSize + e.key.size() + e.value.size(); }

// Lays out the pages of one commit. Pages are allocated from the high-water
// mark upwards, so they form one contiguous run written with a single write.
class PageWriter {
 public:
  // `first` is the page id at the start of the buffer; next_ is the next id to hand out.
  PageWriter(uint32_t page_size, uint64_t first) : ps_(page_size), first_(first), next_(first) {}

  uint64_t Next() const { return next_; }
  const std::vector<uint8_t>& Buffer() const { return buf_; }

  // Writes sorted leaf entries as a tree and returns its root page id.
  uint64_t WriteTree(const std::vector<OwnedEntry>& entries) {
    struct Ref {
      std::string key;
      uint64_t id;
    };
    // One Ref per page of the level just written: that page's first key and its id.
    std::vector<Ref> level;
    size_t begin = 0;
    size_t size = kPageHeaderSize;
    for (size_t i = 0; i < entries.size(); ++i) {
      size_t esz = LeafEntrySize(entries[i]);
      // A page is closed only once it holds at least kMinElements entries, and then either the
      // next entry would push it past a page or the count cap is reached. With 4096-byte pages and
      // 1000-byte entries: 16+4*1000=4016, and a fifth would reach 5016, so the page gets four.
      // Two entries larger than a page still share one page, which then overflows.
      if (i - begin >= kMinElements && (size + esz > ps_ || i - begin >= kMaxElements)) {
        level.push_back({entries[begin].key, WriteLeaf(entries, begin, i, size)});
        begin = i;
        size = kPageHeaderSize;
      }
      size += esz;
    }
    // The last page is always written, so an empty entry list still yields one empty leaf as its
    // root.
    level.push_back(
        {entries.empty() ? std::string() : entries[begin].key, WriteLeaf(entries, begin, entries.size(), size)});

    // Builds branch levels from the Refs below until a single page, the root, is left.
    while (level.size() > 1) {
      std::vector<Ref> up;
      begin = 0;
      size = kPageHeaderSize;
      for (size_t i = 0; i < level.size(); ++i) {
        // A branch element stores a key and a child id but no value.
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
    // Sizes the would-be inline page as a leaf. It gives up at the first nested bucket or once the
    // size passes a quarter page (1024 bytes for 4096-byte pages).
    size_t size = kPageHeaderSize;
    bool inlineable = true;
    for (const auto& e : entries) {
      size += LeafEntrySize(e);
      if ((e.flags & kBucketLeafFlag) != 0 || size > ps_ / 4) {
        inlineable = false;
        break;
      }
    }
    // The root field at offset 0 stays zero for an inline bucket; the sequence goes at offset 8.
    std::string value(kBucketHeaderSize, '\0');
    auto* hdr = reinterpret_cast<uint8_t*>(value.data());
    Store64(hdr + 8, sequence);
    if (inlineable) {
      std::string page(size, '\0');
      // The inline page gets id 0 and overflow 0 because it is not a page of the file.
      FillLeaf(reinterpret_cast<uint8_t*>(page.data()), 0, 0, entries, 0, entries.size());
      value += page;
    } else {
      Store64(hdr, WriteTree(entries));
    }
    return value;
  }

  // Writes a freelist page holding the sorted `ids` and returns its id.
  uint64_t WriteFreelist(const std::vector<uint64_t>& ids) {
    // The count field has 16 bits. At 0xFFFF ids or more it holds 0xFFFF and the real count goes
    // in the first u64 of the data, e.g. 70000 ids take 16+8*70001 bytes.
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
    // Rounds up to whole pages: 5000 bytes on 4096-byte pages take 2 pages, overflow 1.
    uint64_t npages = (size + ps_ - 1) / ps_;
    if (npages == 0) npages = 1;
    uint64_t id = next_;
    next_ += npages;
    // Zero-fills new space. The resize may move the buffer, so a pointer from At() must not be
    // kept across another Allocate().
    buf_.resize((next_ - first_) * ps_, 0);
    uint8_t* p = At(id);
    Store64(p, id);
    Store32(p + 12, static_cast<uint32_t>(npages - 1));
    return id;
  }
  // Valid only for ids in [first_, next_).
  uint8_t* At(uint64_t id) { return buf_.data() + (id - first_) * ps_; }

  // Each element stores its flags, the key's offset counted from the element's own start, and the
  // key and value sizes; keys and values follow the element table. With two elements, the first
  // sits at 16, data starts at 48, and its stored offset is 32.
  static void FillLeaf(uint8_t* p, uint64_t id, uint32_t overflow, const std::vector<OwnedEntry>& entries, size_t begin,
                       size_t end) {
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
    // Passes back the overflow that Allocate() stored, since FillLeaf rewrites the whole header.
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
Error Collect(const Snapshot& snap, const Bucket& b, std::vector<OwnedEntry>* entries, std::vector<uint64_t>* pages) {
  Error err = snap.Walk(
      b,
      [&](const Entry& e) {
        entries->push_back({e.flags, std::string(e.key), std::string(e.value)});
      },
      [&](uint64_t id, uint32_t overflow) {
        for (uint64_t i = 0; i <= overflow; ++i) pages->push_back(id + i);
      });
  if (err) return err;
  for (size_t i = 1; i < entries->size(); ++i) {
    if (!((*entries)[i - 1].key < (*entries)[i].key)) return Corrupt("keys out of order");
  }
  return {};
}

// Returns the first entry whose key is not less than `key`: the matching entry, or where to insert
// it.
std::vector<OwnedEntry>::iterator FindEntry(std::vector<OwnedEntry>& entries, std::string_view key) {
  return std::lower_bound(entries.begin(), entries.end(), key,
                          [](const OwnedEntry& e, std::string_view k) { return std::string_view(e.key) < k; });
}

}  // namespace

Error InitFile(int fd, uint32_t page_size) {
  // Four pages: metas 0 and 1 (txid 0 and 1, so meta 1 is current), an empty freelist at 2 and an
  // empty root leaf at 3, which makes the high-water mark 4.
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
  // Every root page goes into freed, since any change rewrites the whole root tree.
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
    // An existing bucket with no puts is left as it is and its pages stay in use. A new bucket
    // with no puts is still written, as an empty bucket.
    if (exists && ch.puts.empty()) continue;

    std::vector<OwnedEntry> entries;
    uint64_t sequence = 0;
    if (exists) {
      auto b = ParseBucket(it->value);
      if (b.err) return {{}, b.err};
      sequence = b.value.sequence;
      // The bucket's old pages join freed, because the bucket is rewritten in full.
      if (Error err = Collect(base, b.value, &entries, &freed)) return {{}, err};
    }
    for (const auto& [key, value] : ch.puts) {
      if (key.empty()) return {{}, ErrKeyRequired()};
      if (key.size() > kMaxKeySize) return {{}, ErrKeyTooLarge()};
      if (value.size() > kMaxValueSize) return {{}, ErrValueTooLarge()};
      auto e = FindEntry(entries, key);
      // An existing plain key has its value replaced. A new key is inserted at its sorted place,
      // which keeps FindEntry correct for later puts.
      if (e != entries.end() && e->key == key) {
        if ((e->flags & kBucketLeafFlag) != 0) return {{}, ErrIncompatibleValue()};
        e->value = value;
      } else {
        entries.insert(e, OwnedEntry{0, key, value});
      }
    }
    // May write tree pages into w before the root tree is written.
    std::string value = w.WriteBucket(entries, sequence);
    it = FindEntry(root_entries, name);  // entries may have moved
    if (exists) {
      it->value = std::move(value);
    } else {
      root_entries.insert(it, OwnedEntry{kBucketLeafFlag, name, std::move(value)});
    }
    changed = true;
  }
  // Nothing was rewritten: the base meta comes back and the file is not touched.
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
    // The old freelist page, with its overflow blocks, is freed too, since a new one is written.
    for (uint64_t i = 0; i <= fl.value->Overflow(); ++i) freed.push_back(m.freelist + i);
    freed.insert(freed.end(), free_ids.value.begin(), free_ids.value.end());
  }
  std::sort(freed.begin(), freed.end());
  auto dup = std::adjacent_find(freed.begin(), freed.end());
  if (dup != freed.end()) return {{}, Corrupt(fmt::format("page {} is both free and in use", *dup))};
  // A file kept without a stored freelist stays so: its readers rebuild the
  // list from the pages the trees no longer reach.
  uint64_t new_freelist = m.freelist == kNoFreelist ? kNoFreelist : w.WriteFreelist(freed);

  // The buffer's first page is the old high-water mark, e.g. pgid 4 on 4096-byte pages writes at
  // byte 16384. The sync comes first so the new meta never points at pages not yet on disk.
  if (Error err = WriteFull(fd, w.Buffer().data(), w.Buffer().size(), m.pgid * ps)) return {{}, err};
  if (Error err = Sync(fd)) return {{}, err};

  m.root = new_root;
  m.freelist = new_freelist;
  m.pgid = w.Next();
  m.txid += 1;
  std::vector<uint8_t> meta_page(ps, 0);
  // The meta slot alternates with txid: base txid 1 gives txid 2 and page 0, so the meta the base
  // was read from stays intact.
  Store64(meta_page.data(), m.txid % 2);
  Store16(meta_page.data() + 8, kMetaPage);
  EncodeMeta(m, meta_page.data() + kPageHeaderSize);
  // Reads back the checksum EncodeMeta computed, so the returned meta equals the one on disk.
  m.checksum = Load64(meta_page.data() + kPageHeaderSize + kChecksumOffset);
  if (Error err = WriteFull(fd, meta_page.data(), meta_page.size(), (m.txid % 2) * ps)) return {{}, err};
  // Makes the switch to the new meta durable before the caller sees it.
  if (Error err = Sync(fd)) return {{}, err};
  return {m, {}};
}

}  // namespace kx::bolt
