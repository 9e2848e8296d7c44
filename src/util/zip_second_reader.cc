#include "util/zip_second_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "base/log.h"

namespace kx::zip_internal {
namespace {

// Small reads keep libarchive's read-ahead, and so what it holds of the
// archive at once, small.
constexpr size_t kReadBlock = 64 * 1024;
// Entries whose headers fail one after another before the reader gives up on
// the rest of the archive.
constexpr int kMaxHeaderFailures = 64;

// The archive as libarchive sees it: the caller's descriptor, read with
// pread at a position of our own, so the descriptor's offset is never used.
struct Source {
  int fd = -1;
  int64_t size = 0;
  int64_t pos = 0;
  std::vector<char> block = std::vector<char>(kReadBlock);
};

la_ssize_t ReadBlock(struct archive* a, void* data, const void** out) {
  auto* s = static_cast<Source*>(data);
  for (;;) {
    ssize_t n = ::pread(s->fd, s->block.data(), s->block.size(), static_cast<off_t>(s->pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      archive_set_error(a, errno, "read: %s", std::strerror(errno));
      return -1;
    }
    s->pos += n;
    *out = s->block.data();
    return n;
  }
}

la_int64_t SeekTo(struct archive*, void* data, la_int64_t offset, int whence) {
  auto* s = static_cast<Source*>(data);
  int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : s->size;
  if ((offset > 0 && from > std::numeric_limits<int64_t>::max() - offset) || from + offset < 0) {
    return ARCHIVE_FATAL;
  }
  s->pos = from + offset;
  return s->pos;
}

la_int64_t SkipAhead(struct archive*, void* data, la_int64_t request) {
  auto* s = static_cast<Source*>(data);
  const int64_t step = std::clamp<int64_t>(request, 0, std::max<int64_t>(s->size - s->pos, 0));
  s->pos += step;
  return step;
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string ErrorText(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown error";
}

// The entry's name as the archive gives it; names under the UTF-8 flag that
// the C locale cannot show come as UTF-8.
std::string EntryName(struct archive_entry* e, int64_t index) {
  if (const char* name = archive_entry_pathname(e)) return name;
  if (const char* name = archive_entry_pathname_utf8(e)) return name;
  return fmt::format("#{}", index);
}

}  // namespace

Error ScanZipSecondReader(int fd, const std::string& label, EntrySink& sink, const ZipEntryFunc& fn, bool* opened) {
  *opened = false;
  Source source;
  source.fd = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    return Error::New(std::strerror(e));
  }
  source.size = st.st_size;

  std::unique_ptr<struct archive, ArchiveFree> a(archive_read_new());
  if (!a) return Error::New("out of memory");
  // Only the reader that starts from the central directory: it is the one
  // that matches Java's, and the one that allows for a launcher in front.
  archive_read_support_format_zip_seekable(a.get());
  archive_read_set_read_callback(a.get(), ReadBlock);
  archive_read_set_seek_callback(a.get(), SeekTo);
  archive_read_set_skip_callback(a.get(), SkipAhead);
  archive_read_set_callback_data(a.get(), &source);
  if (archive_read_open1(a.get()) != ARCHIVE_OK) return Error::New(ErrorText(a.get()));
  *opened = true;

  int64_t index = -1;
  int failures = 0;
  for (;;) {
    ++index;
    struct archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return {};
    if (r == ARCHIVE_FATAL) {
      // The reader cannot go on: what was found so far stands.
      sink.LogSkipped(fmt::format("#{}", index), ErrorText(a.get()) + "; the rest of the archive is not read");
      return {};
    }
    if (r < ARCHIVE_WARN) {
      sink.LogSkipped(fmt::format("#{}", index), ErrorText(a.get()));
      if (++failures >= kMaxHeaderFailures) {
        PlainLog("[zip] {}: too many damaged entries, the rest of the archive is not read", label);
        return {};
      }
      continue;
    }
    failures = 0;
    if (archive_entry_filetype(entry) != AE_IFREG) continue;  // folders and links hold nothing to scan
    const std::string name = EntryName(entry, index);
    if (sink.TotalUsedUp()) {
      int64_t left = 1;
      while (archive_read_next_header(a.get(), &entry) == ARCHIVE_OK) ++left;
      return sink.TotalReached(left);
    }
    std::optional<uint64_t> declared;
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0) {
      declared = static_cast<uint64_t>(archive_entry_size(entry));
    }
    const uint64_t fixed = sink.Bound(std::nullopt);
    if (declared && *declared > fixed) {
      sink.LogSkipped(name, fmt::format("declared size {} over the limit of {} bytes", *declared, fixed));
      continue;
    }
    // The compressed size is not known here: the ratio bound grows with the
    // compressed bytes the reader has taken for this entry so far.
    const int64_t data_start = archive_filter_bytes(a.get(), 0);
    auto bound = [&] {
      const int64_t taken = std::max<int64_t>(archive_filter_bytes(a.get(), 0) - data_start, 0);
      return sink.Bound(static_cast<uint64_t>(taken));
    };
    auto read = [&](char* buf, size_t len, std::string* why) -> int64_t {
      la_ssize_t n = archive_read_data(a.get(), buf, len);
      if (n < 0) {
        *why = ErrorText(a.get());
        return -1;
      }
      return n;
    };
    Error err;
    const std::string why = sink.Extract(read, declared, bound, &err);
    if (err) return err;
    if (!why.empty()) {
      sink.LogSkipped(name, why);
      continue;
    }
    if (Error cb = fn(sink.Fd(), name)) return cb;
  }
}

}  // namespace kx::zip_internal
