// The deep-decode server's serving loop, in this process: requests are
// written into a pipe, the loop serves them until it stops, and the replies
// are read back. The test process plays the child; its parent plays the
// requester, so the headers carry this process's pid and its parent's.
#include "deep/phpdeep_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kx {
namespace {

namespace fs = std::filesystem;

// Builds the server on the first call and hands the same instance to every later caller, so all
// tests share it; a failed build is reported as a test failure carrying the error's text.
PhpDeepServer& Server() {
  static auto made = NewPhpDeepServer();
  EXPECT_TRUE(made.err.ok()) << made.err.Text();
  return *made.value;
}

// Builds a request header as the loop expects it from this process's parent: the loop compares
// Ppid and Pid, since changing either stops it with "Invalid ppid" or "Invalid pid".
Hdr Request(FrameType type, size_t len) {
  Hdr h = NewRequestHdr(type);
  h.Ppid = ::getppid();
  h.Pid = ::getpid();
  h.Len = static_cast<uint32_t>(len);
  h.Crc32 = 0xAABBCCDD;  // copied back, never checked
  // Another distinct value, so the tests can show that each reply echoes Crc32k as well as Crc32.
  h.Crc32k = 17;
  return h;
}

// The header's Len is left as given rather than set from the body, so tests can send frames whose
// body is shorter than Len claims.
std::string Frame(const Hdr& h, const std::string& body) {
  const auto b = EncodeHdr(h);
  return std::string(reinterpret_cast<const char*>(b.data()), b.size()) + body;
}
// Sets Len from the body, giving a well-formed frame.
std::string Frame(FrameType type, const std::string& body) { return Frame(Request(type, body.size()), body); }

struct Reply {
  Hdr h;
  std::string body;
};

struct Served {
  Error err;  // why the loop stopped
  std::vector<Reply> replies;
  std::string rest;  // bytes after the last whole reply
};

// Feeds `input` to the loop (then the end of input) and collects its output.
Served Serve(const std::string& input) {
  // The loop reads requests from `in` and writes replies to `out`.
  int in[2];
  int out[2];
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  // The writer runs on its own thread so that a full pipe on either side cannot stall Serve, which
  // runs on this thread; closing in[1] gives the loop its end of input.
  std::thread feed([&] {
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(in[1]);
  });
  std::string output;
  // Reads until end of file, which comes only once out[1] is closed after Serve returns.
  std::thread drain([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  });
  Served s;
  // Returns only when the loop stops; with good input it stops at end of input with "EOF".
  s.err = Server().Serve(in[0], out[1]);
  ::close(out[1]);
  feed.join();
  drain.join();
  ::close(in[0]);
  ::close(out[0]);
  size_t at = 0;
  // Each reply is a kHdrSize header followed by h.Len body bytes: a three-byte reply moves `at`
  // forward by kHdrSize + 3. A trailing reply that is cut short ends the loop, and its bytes land
  // in `rest`.
  while (output.size() - at >= kHdrSize) {
    std::array<uint8_t, kHdrSize> b{};
    std::copy_n(output.begin() + static_cast<long>(at), kHdrSize, b.begin());
    Hdr h = DecodeHdr(b);
    // The loop condition guarantees output.size() - at >= kHdrSize, so this subtraction cannot
    // wrap.
    if (output.size() - at - kHdrSize < h.Len) break;
    s.replies.push_back({h, output.substr(at + kHdrSize, h.Len)});
    at += kHdrSize + h.Len;
  }
  s.rest = output.substr(at);
  return s;
}

// Gives each test a scratch directory named after the pid and removes it with its scripts
// afterwards.
class PhpDeepServerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kx_server_test_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Script(const std::string& name, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the server opens it.
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  fs::path dir_;
};

// Three file requests and one inline code request go down one stream; the replies must come back
// in the same order.
TEST_F(PhpDeepServerFiles, FileRequestsAreAnsweredInTurn) {
  const std::string abc = Script("abc.php", "<?php echo 'abc';");
  const std::string quiet = Script("quiet.php", "<?php $x = 1;");
  const std::string late = Script("late.php",
                                  "<?php register_shutdown_function(function(){ echo 'bye'; }); echo 'hi ';");
  Served s = Serve(Frame(FrameType::DECODE_REQ_FILE, abc) + Frame(FrameType::DECODE_REQ_FILE, quiet) +
                   Frame(FrameType::DECODE_REQ_FILE, late) +
                   Frame(FrameType::DECODE_REQ_DATA, "echo strrev('olleh');"));
  EXPECT_EQ(s.err.Text(), "EOF");
  ASSERT_EQ(s.replies.size(), 4u);
  // Only the fields that replies copy from the request are compared here; Type and Len differ.
  const Hdr want = Request(FrameType::DECODE_REQ_FILE, 0);
  for (const auto& r : s.replies) {
    EXPECT_EQ(r.h.Magic, kFrameMagic);
    EXPECT_EQ(r.h.Type, static_cast<uint32_t>(FrameType::DECODE_RESP_DATA));
    EXPECT_EQ(r.h.Ppid, want.Ppid);
    EXPECT_EQ(r.h.Pid, want.Pid);
    EXPECT_EQ(r.h.Crc32, want.Crc32);
    EXPECT_EQ(r.h.Crc32k, want.Crc32k);
  }
  EXPECT_EQ(s.replies[0].body, "abc");
  EXPECT_EQ(s.replies[0].h.Len, 3u);
  // A script that prints nothing still gets a reply, with an empty body.
  EXPECT_EQ(s.replies[1].body, "");
  EXPECT_EQ(s.replies[2].body, "hi bye");  // shutdown output is part of the reply
  EXPECT_EQ(s.replies[3].body, "hello");
  EXPECT_EQ(s.rest, "");
}

// A missing file gets an ordinary data reply holding the interpreter's message rather than an
// error reply.
TEST_F(PhpDeepServerFiles, MissingScriptGivesTheInterpretersMessage) {
  Served s = Serve(Frame(FrameType::DECODE_REQ_FILE, (dir_ / "none.php").string()));
  ASSERT_EQ(s.replies.size(), 1u);
  EXPECT_EQ(s.replies[0].h.Type, static_cast<uint32_t>(FrameType::DECODE_RESP_DATA));
  EXPECT_NE(s.replies[0].body.find("none.php"), std::string::npos) << s.replies[0].body;
}

// A good request follows most bad ones; where no reply is expected, its absence shows the loop
// stopped before reading it.
TEST(PhpDeepServer, StopsOnBadRequests) {
  struct Case {
    const char* name;
    std::string input;
    const char* want_err;
    const char* want_error_reply;  // nullptr: no reply at all
  };
  Hdr bad_magic = Request(FrameType::DECODE_REQ_DATA, 0);
  // The error text lists the header's magic bytes, including this changed one.
  bad_magic.Magic[3] = 1;
  Hdr other_pid = Request(FrameType::DECODE_REQ_DATA, 0);
  other_pid.Pid += 1;
  Hdr other_ppid = Request(FrameType::DECODE_REQ_DATA, 0);
  other_ppid.Ppid += 1;
  // A reply type sent as a request gets an error reply that names the type, and the loop stops.
  Hdr type0 = Request(FrameType::DECODE_RESP_DATA, 3);
  Hdr type9 = Request(FrameType::DECODE_REQ_DATA, 0);
  type9.Type = 9;
  // Claims 100 body bytes but only 40 follow, so input ends partway through the body.
  const Hdr short_body = Request(FrameType::DECODE_REQ_DATA, 100);
  // Rejected on the header alone, since no body follows; the expected text shows the limit plus
  // one as 8388609.
  const Hdr huge = Request(FrameType::DECODE_REQ_DATA, kMaxFrameBody + 1u);
  const std::string after = Frame(FrameType::DECODE_REQ_DATA, "echo 'never';");
  const Case cases[] = {
      {"bad magic", Frame(bad_magic, "") + after, "Request: Invalid Hdr: [100 101 101 1]", nullptr},
      {"other pid", Frame(other_pid, "") + after, "Invalid pid", nullptr},
      {"other ppid", Frame(other_ppid, "") + after, "Invalid ppid", nullptr},
      {"reply type", Frame(type0, "abc") + after, "unexpect type DECODE_RESP_DATA", "unexpect type DECODE_RESP_DATA"},
      {"unknown type", Frame(type9, "") + after, "unexpect type TYPE(9)", "unexpect type TYPE(9)"},
      {"short body", Frame(short_body, std::string(40, ' ')), "EOF", "EOF"},
      {"oversized body", Frame(huge, ""), "request body of 8388609 bytes is over the limit",
       "request body of 8388609 bytes is over the limit"},
      {"code that does not compile", Frame(FrameType::DECODE_REQ_DATA, "echo 'a' 'b';") + after,
       "Error executing script 'echo 'a' 'b';' in context", nullptr},
      {"half a header", Frame(FrameType::DECODE_REQ_DATA, "").substr(0, 20), "unexpected EOF", nullptr},
      {"nothing", "", "EOF", nullptr},
  };
  for (const auto& c : cases) {
    Served s = Serve(c.input);
    EXPECT_EQ(s.err.Text(), c.want_err) << c.name;
    // No reply means neither a whole reply nor any stray bytes.
    if (c.want_error_reply == nullptr) {
      EXPECT_TRUE(s.replies.empty() && s.rest.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(s.replies.size(), 1u) << c.name;
    EXPECT_EQ(s.replies[0].h.Type, static_cast<uint32_t>(FrameType::DECODE_RESP_ERROR)) << c.name;
    EXPECT_EQ(s.replies[0].body, c.want_error_reply) << c.name;
  }
}

// Where the input ends decides the error, by identity: a body cut short ends
// as plainly as input that stops between frames.
TEST(PhpDeepServer, InputThatEndsGivesTheFixedErrors) {
  // Errors are compared with ==, not by their text.
  struct Case {
    const char* name;
    std::string input;
    Error want;
  } cases[] = {
      {"nothing", "", ErrEOF()},
      {"short body", Frame(Request(FrameType::DECODE_REQ_DATA, 100), std::string(40, ' ')), ErrEOF()},
      {"half a header", Frame(FrameType::DECODE_REQ_DATA, "").substr(0, 20), ErrUnexpectedEOF()},
  };
  for (const auto& c : cases) {
    Served s = Serve(c.input);
    EXPECT_TRUE(s.err == c.want) << c.name << ": " << s.err.Text();
  }
}

TEST(PhpDeepServer, OutputIsCapped) {
  // The script never ends by itself, yet the loop returns one reply whose body is cut to exactly
  // kMaxDecodeOutput bytes.
  Served s = Serve(Frame(FrameType::DECODE_REQ_DATA, "for (;;) echo str_repeat('x', 65536);"));
  ASSERT_EQ(s.replies.size(), 1u);
  EXPECT_EQ(s.replies[0].body.size(), kMaxDecodeOutput);
}

}  // namespace
}  // namespace kx
