// What the bolt fuzzer does with one input, shared with the unit test that
// replays the inputs it found: open the bytes as a database file, walk and
// look up every bucket it can reach, then commit a change on a copy and
// require the result to read back.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/bolt/bolt_file.h"
#include "util/bolt/page_writer.h"

namespace kx::bolt::fuzzing {

// Reads every bucket of the root and a sample of their keys back by lookup.
inline void Explore(const Snapshot& snap) {
  std::vector<std::pair<std::string, std::string>> buckets;
  (void)snap.Walk(
      snap.Root(),
      [&](const Entry& e) {
        if (buckets.size() < 32) buckets.emplace_back(std::string(e.key), std::string(e.value));
      },
      nullptr);
  for (const auto& [name, value] : buckets) {
    auto b = ParseBucket(value);
    if (b.err) continue;
    std::vector<std::string> keys;
    (void)snap.Walk(
        b.value,
        [&](const Entry& e) {
          if (keys.size() < 64) keys.emplace_back(e.key);
        },
        [](uint64_t, uint32_t) {});
    for (const auto& k : keys) (void)snap.Get(b.value, k);
    (void)snap.Get(b.value, "");
    (void)snap.Get(b.value, "\xff\xff\xff\xff");
    (void)snap.OpenBucket(name);
  }
  auto main = snap.OpenBucket("main");
  if (!main.err && main.value) (void)snap.Get(*main.value, "0123456789abcdef0123456789abcdef");
  (void)snap.FreePages();
}

// Commits one key on a copy of the input. A commit that succeeds must leave
// a file whose newest meta is the new one and which answers the key. Returns
// the broken property, or an empty text.
inline std::string CommitOnCopy(const std::string& bytes, const Snapshot& snap) {
  int fd = memfd_create("bolt-fuzz", MFD_CLOEXEC);
  if (fd < 0) return "";
  std::string broken;
  if (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    std::map<std::string, BucketChanges> changes;
    changes["main"].create = true;
    changes["main"].puts["fuzz-key"] = "fuzz-value";
    auto meta = Commit(fd, snap, changes);
    if (!meta.err) {
      auto src = std::make_shared<FdSource>(fd);
      auto reread = ReadMeta(*src);
      if (reread.err) {
        broken = "committed file opens: " + reread.err.Text();
      } else if (reread.value.txid != snap.GetMeta().txid + 1) {
        broken = "committed meta is the newest";
      } else {
        Snapshot after(std::make_shared<Pager>(src, reread.value.page_size), reread.value);
        auto main = after.OpenBucket("main");
        if (main.err || !main.value) {
          broken = "committed bucket opens";
        } else {
          auto got = after.Get(*main.value, "fuzz-key");
          if (got.err || got.value != std::optional<std::string>("fuzz-value")) {
            broken = "committed key reads back";
          } else if (Error err = after.Walk(*main.value, nullptr, nullptr)) {
            broken = "committed bucket walks: " + err.Text();
          }
        }
      }
      src->Close();
    }
  }
  ::close(fd);
  return broken;
}

// Rewrites the checksums of the meta pages, so that mutations of the other
// meta fields get past the checksum test.
inline void FixChecksums(std::string& bytes) {
  auto fix = [&](size_t page_off) {
    if (bytes.size() < page_off + kPageHeaderSize + kMetaSize) return;
    auto* p = reinterpret_cast<uint8_t*>(bytes.data()) + page_off + kPageHeaderSize;
    uint64_t sum = Fnv1a64(p, 56);
    for (int i = 0; i < 8; ++i) p[56 + i] = static_cast<uint8_t>(sum >> (8 * i));
  };
  fix(0);
  if (bytes.size() < kPageHeaderSize + 12) return;
  const auto* m = reinterpret_cast<const uint8_t*>(bytes.data()) + kPageHeaderSize;
  uint32_t ps = m[8] | (m[9] << 8) | (m[10] << 16) | (static_cast<uint32_t>(m[11]) << 24);
  if (ps >= kMinPageSize && ps <= kMaxPageSize) fix(ps);
  if (ps != kDefaultPageSize) fix(kDefaultPageSize);
}

// The whole exercise for one input; returns the broken property or "".
inline std::string Exercise(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  // An odd last byte asks for valid checksums; even keeps the input as is.
  if (size > 0 && (data[size - 1] & 1)) FixChecksums(bytes);
  auto src = std::make_shared<MemorySource>(bytes);
  auto meta = ReadMeta(*src);
  if (meta.err) return "";
  Snapshot snap(std::make_shared<Pager>(src, meta.value.page_size), meta.value);
  Explore(snap);
  return CommitOnCopy(bytes, snap);
}

}  // namespace kx::bolt::fuzzing
