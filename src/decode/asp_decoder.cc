#include "decode/asp_decoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <istream>
#include <ostream>

namespace kx {

namespace {

// Published data of the script encoder. Row p - 31 holds the three encoded
// forms of the plain character p (row 0 stands for the tab).
constexpr std::array<std::uint8_t, 292> kRawTable = {
    0x64, 0x37, 0x69, 0x50, 0x7E, 0x2C, 0x22, 0x5A, 0x65, 0x4A, 0x45, 0x72,  //
    0x61, 0x3A, 0x5B, 0x5E, 0x79, 0x66, 0x5D, 0x59, 0x75, 0x5B, 0x27, 0x4C,  //
    0x42, 0x76, 0x45, 0x60, 0x63, 0x76, 0x23, 0x62, 0x2A, 0x65, 0x4D, 0x43,  //
    0x5F, 0x51, 0x33, 0x7E, 0x53, 0x42, 0x4F, 0x52, 0x20, 0x52, 0x20, 0x63,  //
    0x7A, 0x26, 0x4A, 0x21, 0x54, 0x5A, 0x46, 0x71, 0x38, 0x20, 0x2B, 0x79,  //
    0x26, 0x66, 0x32, 0x63, 0x2A, 0x57, 0x2A, 0x58, 0x6C, 0x76, 0x7F, 0x2B,  //
    0x47, 0x7B, 0x46, 0x25, 0x30, 0x52, 0x2C, 0x31, 0x4F, 0x29, 0x6C, 0x3D,  //
    0x69, 0x49, 0x70, 0x3F, 0x3F, 0x3F, 0x27, 0x78, 0x7B, 0x3F, 0x3F, 0x3F,  //
    0x67, 0x5F, 0x51, 0x3F, 0x3F, 0x3F, 0x62, 0x29, 0x7A, 0x41, 0x24, 0x7E,  //
    0x5A, 0x2F, 0x3B, 0x66, 0x39, 0x47, 0x32, 0x33, 0x41, 0x73, 0x6F, 0x77,  //
    0x4D, 0x21, 0x56, 0x43, 0x75, 0x5F, 0x71, 0x28, 0x26, 0x39, 0x42, 0x78,  //
    0x7C, 0x46, 0x6E, 0x53, 0x4A, 0x64, 0x48, 0x5C, 0x74, 0x31, 0x48, 0x67,  //
    0x72, 0x36, 0x7D, 0x6E, 0x4B, 0x68, 0x70, 0x7D, 0x35, 0x49, 0x5D, 0x22,  //
    0x3F, 0x6A, 0x55, 0x4B, 0x50, 0x3A, 0x6A, 0x69, 0x60, 0x2E, 0x23, 0x6A,  //
    0x7F, 0x09, 0x71, 0x28, 0x70, 0x6F, 0x35, 0x65, 0x49, 0x7D, 0x74, 0x5C,  //
    0x24, 0x2C, 0x5D, 0x2D, 0x77, 0x27, 0x54, 0x44, 0x59, 0x37, 0x3F, 0x25,  //
    0x7B, 0x6D, 0x7C, 0x3D, 0x7C, 0x23, 0x6C, 0x43, 0x6D, 0x34, 0x38, 0x28,  //
    0x6D, 0x5E, 0x31, 0x4E, 0x5B, 0x39, 0x2B, 0x6E, 0x7F, 0x30, 0x57, 0x36,  //
    0x6F, 0x4C, 0x54, 0x74, 0x34, 0x34, 0x6B, 0x72, 0x62, 0x4C, 0x25, 0x4E,  //
    0x33, 0x56, 0x30, 0x56, 0x73, 0x5E, 0x3A, 0x68, 0x73, 0x78, 0x55, 0x09,  //
    0x57, 0x47, 0x4B, 0x77, 0x32, 0x61, 0x3B, 0x35, 0x24, 0x44, 0x2E, 0x4D,  //
    0x2F, 0x64, 0x6B, 0x59, 0x4F, 0x44, 0x45, 0x3B, 0x21, 0x5C, 0x2D, 0x37,  //
    0x68, 0x41, 0x53, 0x36, 0x61, 0x58, 0x58, 0x7A, 0x48, 0x79, 0x22, 0x2E,  //
    0x09, 0x60, 0x50, 0x75, 0x6B, 0x2D, 0x38, 0x4E, 0x29, 0x55, 0x3D, 0x3F,  //
    0x51, 0x67, 0x2F, 0x00,
};

constexpr std::array<std::uint8_t, 64> kPickSequence = {
    1, 2, 0, 1, 2, 0, 2, 0, 0, 2, 0, 2, 1, 0, 2, 0,  //
    1, 0, 2, 0, 1, 1, 2, 0, 0, 2, 1, 0, 2, 0, 0, 2,  //
    1, 1, 0, 2, 0, 2, 0, 1, 0, 1, 1, 2, 0, 1, 0, 2,  //
    1, 0, 2, 0, 1, 1, 2, 0, 0, 1, 1, 2, 0, 1, 0, 2,  //
};

constexpr AspTransTables BuildTrans() {
  AspTransTables t{};
  for (int j = 0; j < 3; ++j)
    for (int c = 0; c < 32; ++c) t[j][c] = static_cast<std::uint8_t>(c);
  // Later rows overwrite earlier ones; the rows of "<", ">" and "@" all say
  // "???", so encoded "?" ends up meaning "?" in every table.
  for (int p = 31; p <= 127; ++p)
    for (int j = 0; j < 3; ++j) t[j][kRawTable[(p - 31) * 3 + j] & 0x7F] = static_cast<std::uint8_t>(p == 31 ? 9 : p);
  return t;
}

constexpr std::array<std::uint8_t, 128> BuildDigits() {
  std::array<std::uint8_t, 128> d{};
  for (int i = 0; i < 26; ++i) {
    d['A' + i] = static_cast<std::uint8_t>(i);
    d['a' + i] = static_cast<std::uint8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) d['0' + i] = static_cast<std::uint8_t>(52 + i);
  d['+'] = 62;
  d['/'] = 63;
  return d;
}

constexpr AspTransTables kTrans = BuildTrans();
constexpr std::array<std::uint8_t, 128> kDigits = BuildDigits();

// In table order; the empty entry ends the walk.
constexpr entitymap kEntities[] = {
    {"excl", '!'}, {"quot", '"'},   {"num", '#'},    {"dollar", '$'}, {"percent", '%'}, {"amp", '&'},    {"apos", '\''},
    {"lpar", '('}, {"rpar", ')'},   {"ast", '*'},    {"plus", '+'},   {"comma", ','},   {"period", '.'}, {"colon", ':'},
    {"semi", ';'}, {"lt", '<'},     {"equals", '='}, {"gt", '>'},     {"quest", '?'},   {"commat", '@'}, {"lsqb", '['},
    {"rsqb", ']'}, {"lowbar", '_'}, {"lcub", '{'},   {"verbar", '|'}, {"rcub", '}'},    {"tilde", '~'},  {"", 0},
};

// Sizes of the run's buffers.
constexpr std::size_t kReadBufSize = 4096;
constexpr std::size_t kWriteBufSize = 4096;
constexpr std::size_t kStageSize = 64;
constexpr std::size_t kEntityNameMax = 8;
constexpr std::uint8_t kMarker[4] = {0x23, 0x40, 0x7E, 0x5E};  // "#@~^"

enum class State : int {
  kCopyBegin = 100,
  kCopyText = 101,
  kSkipChars = 102,
  kReadChecksum = 103,
  kReadLength = 104,
  kDecodeChar = 105,
  kEscapeChar = 106,
  kFlushMarker = 107,
  kTrailByte = 108,
  kLengthBegin = 109,
  kUrlFirstDigit = 110,
  kUrlSecondDigit = 111,
  kWaitTagClose = 112,
  kWaitTagOpen = 113,
  kEntityName = 114,
};
using enum State;

// Hex value of an escape digit. Digits and both cases of A-F give 0-15; other
// characters give whatever the arithmetic yields (wrapping as a byte).
std::uint8_t HexValue(std::uint8_t c) {
  auto v = static_cast<std::uint8_t>(c - '0');
  if (v > 9) v = static_cast<std::uint8_t>(c - 55);
  if (v > 16) v = static_cast<std::uint8_t>(v - 32);
  return v;
}

enum class ReadOutcome { kNone, kEof, kFailed };

// Splits the source into lines through a fixed read buffer. A line longer
// than the buffer comes in pieces of at most the buffer's size. The line feed
// and a carriage return right before it are dropped, also when the pair
// straddles two pieces; a last line without a line feed is a line.
class LineReader {
 public:
  explicit LineReader(const AspSource& src) : src_(src) {}

  // Puts the next piece into `line`. Returns kNone with a piece (maybe empty),
  // or kEof / kFailed (then `err`) with nothing once the input is done.
  ReadOutcome ReadLine(std::string& line, Error& err) {
    line.clear();
    std::size_t scanned = 0;  // bytes of buf_[r_, w_) known to hold no LF
    for (;;) {
      const char* begin = buf_.data() + r_;
      const char* end = buf_.data() + w_;
      const char* lf = static_cast<const char*>(
          std::memchr(begin + scanned, '\n', static_cast<std::size_t>(end - begin) - scanned));
      if (lf != nullptr) {
        std::size_t n = static_cast<std::size_t>(lf - begin);
        r_ += n + 1;
        if (n > 0 && begin[n - 1] == '\r') --n;
        line.assign(begin, n);
        return ReadOutcome::kNone;
      }
      std::size_t avail = w_ - r_;
      if (done_) {
        if (avail == 0) {
          if (failed_) {
            err = read_err_;
            return ReadOutcome::kFailed;
          }
          return ReadOutcome::kEof;
        }
        line.assign(begin, avail);
        r_ = w_;
        return ReadOutcome::kNone;
      }
      if (avail == buf_.size()) {
        // A full buffer without a line feed: hand it out as one piece, but
        // keep a trailing CR back in case its LF opens the next piece.
        std::size_t n = avail;
        if (buf_[w_ - 1] == '\r') --n;
        line.assign(begin, n);
        r_ += n;
        return ReadOutcome::kNone;
      }
      scanned = avail;
      Fill();
    }
  }

 private:
  void Fill() {
    if (r_ > 0) {
      std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    Result<std::size_t> got = src_(buf_.data() + w_, buf_.size() - w_);
    if (got.err) {
      done_ = failed_ = true;
      read_err_ = got.err;
      return;
    }
    if (got.value == 0) {
      done_ = true;
      return;
    }
    w_ += std::min(got.value, buf_.size() - w_);
  }

  const AspSource& src_;
  std::array<char, kReadBufSize> buf_{};
  std::size_t r_ = 0, w_ = 0;
  bool done_ = false, failed_ = false;
  Error read_err_;
};

// One decoding run: the state machine and its buffers.
class AspRun {
 public:
  AspRun(AspOptions& opt, const AspSource& in, const AspSink& out) : opt_(opt), reader_(in), sink_(out) {
    line_.reserve(kReadBufSize);
    wbuf_.reserve(kWriteBufSize);
  }

  Result<int> Run() {
    for (;;) {
      // 1. Next line once the current one is used up.
      if (pos_ >= line_.size()) {
        if (last_read_ == ReadOutcome::kEof) return FinishAtEnd();
        if (last_read_ == ReadOutcome::kFailed) {
          err_ = read_err_;
          return Stop(0);
        }
        last_read_ = reader_.ReadLine(line_, read_err_);
        pos_ = 0;
        continue;
      }
      // 2. Hand a full staging buffer on.
      if (staged_ == kStageSize) FlushStage();

      const std::uint8_t c = Cur();
      // Escapes and references are recognised in every state except while
      // one is being read: there "%" and "&" are ordinary characters. A
      // detour that interrupted another would return into it, and the
      // second-digit and ";" steps, which do not advance, could then hand
      // the same character back and forth for ever.
      const bool in_detour = state_ == kUrlFirstDigit || state_ == kUrlSecondDigit || state_ == kEntityName;
      // 3. URL escapes.
      if (opt_.urlState == 1 && c == '%' && !in_detour) {
        ++pos_;
        saved_state_ = state_;
        state_ = kUrlFirstDigit;
        continue;
      }
      if (opt_.urlState == 2) opt_.urlState = 1;
      // 4. Named character references.
      if (opt_.htmlState == 1 && c == '&' && !in_detour) {
        name_len_ = 0;
        ++pos_;
        saved_state_ = state_;
        state_ = kEntityName;
        continue;
      }
      if (opt_.htmlState == 2) opt_.htmlState = 1;

      // 5. The state's own step.
      if (!Step(c)) return Stop(kAspStatusTooLongName);
    }
  }

 private:
  std::uint8_t Cur() const { return static_cast<std::uint8_t>(line_[pos_]); }

  void Stage(std::uint8_t c) {
    if (staged_ == kStageSize) FlushStage();
    stage_[staged_++] = c;
  }

  void FlushStage() {
    for (std::size_t i = 0; i < staged_; ++i) {
      wbuf_.push_back(static_cast<char>(stage_[i]));
      if (wbuf_.size() == kWriteBufSize) FlushWrite();
    }
    staged_ = 0;
  }

  void FlushWrite() {
    if (!wbuf_.empty()) sink_(wbuf_.data(), wbuf_.size());
    wbuf_.clear();
  }

  Result<int> Stop(int status) {
    FlushStage();
    FlushWrite();
    return {status, err_};
  }

  Result<int> FinishAtEnd() {
    // A partial marker at the very end is text like any other partial
    // marker; write it out rather than lose it.
    if (state_ == kCopyText) {
      for (int i = 0; i < match_; ++i) Stage(kMarker[i]);
    }
    if (remaining_ != 0) err_ = special_ ? ErrAspSpecialChars() : ErrAspPrematureEnd();
    return Stop(0);
  }

  // One step of the current state; false when the run must stop.
  bool Step(std::uint8_t c) {
    switch (state_) {
      case kCopyBegin:
        match_ = 0;
        steps_ = 4;
        state_ = kCopyText;
        break;

      case kCopyText:
        if (c == kMarker[match_]) {
          ++pos_;
          if (++match_ == 4) state_ = kLengthBegin;
        } else if (match_ > 0) {
          // Write out the partial marker, then look at c again.
          flush_index_ = 0;
          state_ = kFlushMarker;
        } else {
          Stage(c);
          ++pos_;
        }
        break;

      case kFlushMarker:
        Stage(kMarker[flush_index_++]);
        if (match_ == 1) state_ = kCopyText;
        --match_;
        break;

      case kLengthBegin:
        steps_ = 6;
        state_ = kReadLength;
        break;

      case kReadLength:
        len_buf_[6 - steps_] = static_cast<char>(c);
        ++pos_;
        if (steps_ == 1) {
          remaining_ = decodeBase64(std::string_view(len_buf_, 6));
          if (opt_.verbose) {
            fmt::print(stdout, "Msg: Found encoded block containing {} characters.\n", remaining_);
          }
          block_pos_ = 0;
          steps_ = 2;
          after_skip_ = kDecodeChar;
          state_ = kSkipChars;
        } else {
          --steps_;
        }
        break;

      case kSkipChars:
        ++pos_;
        if (steps_ == 1) state_ = after_skip_;
        --steps_;
        break;

      case kDecodeChar:
        if (remaining_ == 0) {
          steps_ = 6;
          state_ = kReadChecksum;
          break;
        }
        if (c == '@') {
          state_ = kEscapeChar;
        } else if (c >= 0x80) {
          if (opt_.codePage == 0) {
            // Without a code page, count UTF-8 continuation bytes as part
            // of the character they continue.
            if (c <= 0xBF) {
              ++remaining_;
              special_ = true;
            }
          } else if (IsLeadByte(opt_.codePage, c)) {
            state_ = kTrailByte;
          }
          Stage(c);
        } else {
          const std::uint8_t plain = kTrans[kPickSequence[block_pos_ % 64]][c];
          Stage(plain);
          checksum_ += plain;
          ++block_pos_;
        }
        ++pos_;
        --remaining_;
        break;

      case kEscapeChar: {
        const std::uint8_t plain = unescape(c);
        Stage(plain);
        checksum_ += plain;
        ++pos_;
        --remaining_;
        ++block_pos_;
        state_ = kDecodeChar;
        break;
      }

      case kTrailByte:
        Stage(c);
        ++pos_;
        state_ = kDecodeChar;
        break;

      case kReadChecksum:
        sum_buf_[6 - steps_] = static_cast<char>(c);
        ++pos_;
        if (steps_ == 1) {
          if (decodeBase64(std::string_view(sum_buf_, 6)) == checksum_) {
            if (opt_.verbose) fmt::print(stdout, "Msg: Checksum OK\n");
          } else if (opt_.codePage != 0) {
            err_ = ErrAspTryCodePage();
          } else if (special_) {
            err_ = ErrAspSpecialChars();
          } else {
            err_ = ErrAspCorrupted();
          }
          checksum_ = 0;
          block_pos_ = 0;
          steps_ = 6;  // "==^#~@"
          after_skip_ = opt_.smart ? kWaitTagClose : kCopyBegin;
          state_ = kSkipChars;
        } else {
          --steps_;
        }
        break;

      case kWaitTagClose:
        Stage(c);
        ++pos_;
        if (c == '>') state_ = kWaitTagOpen;
        break;

      case kWaitTagOpen:
        Stage(c);
        ++pos_;
        if (c == '<') state_ = kCopyBegin;
        break;

      case kUrlFirstDigit:
        hex_first_ = HexValue(c);
        ++pos_;
        state_ = kUrlSecondDigit;
        break;

      case kUrlSecondDigit:
        // The decoded character takes the place of the escape's last digit
        // and is handled by the interrupted state.
        line_[pos_] = static_cast<char>(static_cast<std::uint8_t>(hex_first_ * 16 + HexValue(c)));
        opt_.urlState = 2;
        state_ = saved_state_;
        break;

      case kEntityName:
        if (c == ';') {
          line_[pos_] = DecodeMnemonic(std::string_view(name_, name_len_));
          opt_.htmlState = 2;
          state_ = saved_state_;
        } else {
          name_[name_len_++] = static_cast<char>(c);
          ++pos_;
          if (name_len_ == kEntityNameMax) {
            err_ = Errorf("Error: HTML decode encountered a too long mnemonic ({}...)\n",
                          std::string_view(name_, kEntityNameMax - 1));
            return false;
          }
        }
        break;

      default:
        // Unreachable: every state above is handled. Resynchronise rather
        // than spin.
        state_ = kCopyBegin;
        break;
    }
    return true;
  }

  AspOptions& opt_;
  LineReader reader_;
  const AspSink& sink_;

  std::string line_;
  std::size_t pos_ = 0;
  ReadOutcome last_read_ = ReadOutcome::kNone;
  Error read_err_;

  std::array<std::uint8_t, kStageSize> stage_{};
  std::size_t staged_ = 0;
  std::string wbuf_;

  char len_buf_[6] = {};
  char sum_buf_[6] = {};
  char name_[kEntityNameMax] = {};
  std::size_t name_len_ = 0;

  State state_ = kCopyBegin;
  State saved_state_ = kCopyBegin;
  State after_skip_ = kCopyBegin;
  int match_ = 0;
  int flush_index_ = 0;
  int steps_ = 0;
  std::uint32_t remaining_ = 0;
  std::uint32_t block_pos_ = 0;
  std::uint32_t checksum_ = 0;
  std::uint8_t hex_first_ = 0;
  bool special_ = false;
  Error err_;
};

AspSource IstreamSource(std::istream& in) {
  return [&in](char* buf, std::size_t n) -> Result<std::size_t> {
    if (in.bad()) return {0, ErrAspReadFailed()};
    if (in.eof()) return {0, {}};
    in.read(buf, static_cast<std::streamsize>(n));
    auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0 && in.bad()) return {0, ErrAspReadFailed()};
    return {got, {}};
  };
}

}  // namespace

const Error& ErrAspPrematureEnd() {
  static const Error e = Error::New("Error: Premature end of file.\n");
  return e;
}
const Error& ErrAspTryCodePage() {
  static const Error e = Error::New("Tip: Maybe try another codepage.\n");
  return e;
}
const Error& ErrAspSpecialChars() {
  static const Error e = Error::New("Tip: The file seems to contain special characters, try the -cp option.\n");
  return e;
}
const Error& ErrAspCorrupted() {
  static const Error e = Error::New("Tip: the file may be corrupted.\n");
  return e;
}
const Error& ErrAspReadFailed() {
  static const Error e = Error::New("Error: read failed.\n");
  return e;
}

std::span<const std::uint8_t, 292> AspRawTable() { return kRawTable; }
std::span<const std::uint8_t, 64> AspPickSequence() { return kPickSequence; }
const AspTransTables& maketrans() { return kTrans; }
const std::array<std::uint8_t, 128>& makedigits() { return kDigits; }

std::uint8_t unescape(std::uint8_t c) {
  switch (c) {
    case '#': return '\r';
    case '&': return '\n';
    case '!': return '<';
    case '*': return '>';
    case '$': return '@';
    default: return c >= 0x80 ? c : static_cast<std::uint8_t>('?');
  }
}

std::uint32_t decodeBase64(std::string_view six) {
  std::uint32_t d[6] = {};
  for (std::size_t i = 0; i < 6 && i < six.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(six[i]);
    d[i] = c < 128 ? kDigits[c] : 0;
  }
  const std::uint32_t b0 = (d[0] * 4 + d[1] / 16) & 0xFF;
  const std::uint32_t b1 = ((d[1] % 16) * 16 + d[2] / 4) & 0xFF;
  const std::uint32_t b2 = ((d[2] % 4) * 64 + d[3]) & 0xFF;
  const std::uint32_t b3 = (d[4] * 4 + d[5] / 16) & 0xFF;
  return b0 | (b1 << 8) | (b2 << 16) | (b3 << 24);
}

bool IsLeadByte(int codePage, std::uint8_t b) {
  switch (codePage) {
    case 932: return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
    // GBK: pages often carry its extension characters (leads 0x81-0xA0),
    // which a GB2312-only range would split, losing step with the block.
    case 936:
    case 949:
    case 950: return b >= 0x81 && b <= 0xFE;
    // Johab's symbol rows 0xD9-0xDE are left out on purpose: encoded pages
    // in that code page have not been seen to use them.
    case 1361: return (b >= 0x84 && b <= 0xD3) || (b >= 0xE0 && b <= 0xF9);
    default: return false;
  }
}

char DecodeMnemonic(std::string_view name) {
  for (const entitymap* e = kEntities; !e->name.empty(); ++e) {
    if (e->name == name) return e->mapped;
  }
  return '?';
}

Result<int> AspDecode(AspOptions& opt, const AspSource& in, const AspSink& out) {
  AspRun run(opt, in, out);
  return run.Run();
}

Result<int> AspDecode(AspOptions& opt, std::istream& in, std::ostream& out) {
  return AspDecode(opt, IstreamSource(in),
                   [&out](const char* data, std::size_t n) { out.write(data, static_cast<std::streamsize>(n)); });
}

Result<int> AspDecode(AspOptions& opt, std::istream& in, std::string* out) {
  return AspDecode(opt, IstreamSource(in), [out](const char* data, std::size_t n) { out->append(data, n); });
}

Result<int> AspDecode(AspOptions& opt, std::string_view in, std::string* out) {
  std::size_t off = 0;
  AspSource src = [in, &off](char* buf, std::size_t n) -> Result<std::size_t> {
    const std::size_t got = std::min(n, in.size() - off);
    if (got > 0) std::memcpy(buf, in.data() + off, got);
    off += got;
    return {got, {}};
  };
  return AspDecode(opt, src, [out](const char* data, std::size_t n) { out->append(data, n); });
}

}  // namespace kx
