// The deep-decode frame header: wire layout and the checks each side makes.
#include "deep/deep_frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

namespace kx {
namespace {

TEST(DeepFrame, RequestHeaderBytes) {
  // A new request header carries this process as Ppid, with Pid and Len at zero. The caller fills
  // in Pid with the target child and sets Len.
  Hdr h = NewRequestHdr(FrameType::DECODE_REQ_FILE);
  EXPECT_EQ(h.Ppid, ::getpid());
  EXPECT_EQ(h.Pid, 0);
  EXPECT_EQ(h.Len, 0u);
  h.Len = 10;
  h.Pid = 300;
  h.Ppid = 77;
  // These bytes pin the exact 36-byte wire form for these field values. Moving, resizing or
  // reordering any field in EncodeHdr changes them.
  const std::vector<uint8_t> want = {0x64, 0x65, 0x65, 0x00, 0x02, 0, 0, 0, 0x0A, 0, 0,    0,    0, 0, 0, 0, 0, 0,
                                     0,    0,    0x4D, 0,    0,    0, 0, 0, 0,    0, 0x2C, 0x01, 0, 0, 0, 0, 0, 0};
  const auto got = EncodeHdr(h);
  ASSERT_EQ(got.size(), 36u);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), want);
}

TEST(DeepFrame, DecodeIsTheInverseOfEncode) {
  Hdr h;
  h.Magic = {1, 2, 3, 4};
  // The values are chosen at the edges: every bit of Type, the top bit of Crc32k, a negative Ppid
  // and a Pid beyond 32 bits. Together they show that each field keeps its full width and sign
  // through encode and decode.
  h.Type = 0xFFFFFFFF;
  h.Len = 0x01020304;
  h.Crc32 = 7;
  h.Crc32k = 0x80000000;
  h.Ppid = -5;
  h.Pid = (int64_t{1} << 40) + 9;
  const Hdr back = DecodeHdr(EncodeHdr(h));
  EXPECT_EQ(back.Magic, h.Magic);
  EXPECT_EQ(back.Type, h.Type);
  EXPECT_EQ(back.Len, h.Len);
  EXPECT_EQ(back.Crc32, h.Crc32);
  EXPECT_EQ(back.Crc32k, h.Crc32k);
  EXPECT_EQ(back.Ppid, h.Ppid);
  EXPECT_EQ(back.Pid, h.Pid);
}

TEST(DeepFrame, TypeNames) {
  EXPECT_EQ(TypeName(0), "DECODE_RESP_DATA");
  EXPECT_EQ(TypeName(1), "DECODE_RESP_ERROR");
  EXPECT_EQ(TypeName(2), "DECODE_REQ_FILE");
  EXPECT_EQ(TypeName(3), "DECODE_REQ_DATA");
  // Any unknown type is written as TYPE(n) with the number in decimal, up to the largest uint32.
  EXPECT_EQ(TypeName(4), "TYPE(4)");
  EXPECT_EQ(TypeName(4294967295u), "TYPE(4294967295)");
}

// A request as this process's child would see it from its parent: the test
// process stands in for the child, its own parent for the parent.
Hdr RequestToSelf() {
  // Pid and Ppid are set so that, seen from this process, they equal getpid and getppid. These are
  // the two values VerifyRequest compares.
  Hdr h = NewRequestHdr(FrameType::DECODE_REQ_DATA);
  h.Pid = ::getpid();
  h.Ppid = ::getppid();
  return h;
}

TEST(DeepFrame, VerifyRequest) {
  struct Case {
    const char* name;
    void (*change)(Hdr&);
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {"valid", [](Hdr&) {}, ""},
      {"fourth magic byte", [](Hdr& h) { h.Magic[3] = 1; }, "Request: Invalid Hdr: [100 101 101 1]"},
      {"zero magic",
       [](Hdr& h) {
         h.Magic = {0, 0, 0, 0};
       },
       "Request: Invalid Hdr: [0 0 0 0]"},
      {"other pid, right ppid", [](Hdr& h) { h.Pid += 1; }, "Invalid pid"},
      {"right pid, wrong ppid", [](Hdr& h) { h.Ppid += 1; }, "Invalid ppid"},
      {"magic checked first", [](Hdr& h) { h.Magic[0] = 'x', h.Pid = 0; }, "Request: Invalid Hdr: [120 101 101 0]"},
  };
  for (const auto& c : cases) {
    Hdr h = RequestToSelf();
    c.change(h);
    // Each case starts from a fresh valid header, so exactly one change is under test.
    EXPECT_EQ(VerifyRequest(h).Text(), c.want) << c.name;
  }
}

TEST(DeepFrame, VerifyResponse) {
  Hdr h = NewRequestHdr(FrameType::DECODE_REQ_FILE);
  // VerifyResponse looks only at the magic and at whether Ppid is this process. Pid and Type are
  // ignored, as the two ok() checks show.
  h.Pid = 12345;  // not checked
  h.Type = static_cast<uint32_t>(FrameType::DECODE_RESP_ERROR);
  EXPECT_TRUE(VerifyResponse(h).ok());
  h.Type = 99;  // not checked either
  EXPECT_TRUE(VerifyResponse(h).ok());

  Hdr other_parent = h;
  other_parent.Ppid = ::getpid() + 1;
  // A Ppid other than this process is reported with the text "Invalid pid".
  EXPECT_EQ(VerifyResponse(other_parent).Text(), "Resp: Invalid pid");
  Hdr bad_magic = h;
  bad_magic.Magic = {100, 101, 101, 1};
  EXPECT_EQ(VerifyResponse(bad_magic).Text(), "Resp: Invalid Hdr: [100 101 101 1]");
}

TEST(DeepFrame, ReadHdrOverAPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Hdr h = RequestToSelf();
  h.Len = 5;
  // A complete header goes into the pipe first, so the first read succeeds.
  ASSERT_TRUE(WriteHdr(p[1], h).ok());
  // Half a header, then the end of input.
  const auto bytes = EncodeHdr(h);
  // Then only 20 of the 36 bytes follow before the write end is closed.
  ASSERT_EQ(::write(p[1], bytes.data(), 20), 20);
  ::close(p[1]);
  // The first read returns the whole first header, with its Len of 5.
  auto got = ReadHdr(p[0]);
  ASSERT_TRUE(got.err.ok()) << got.err.Text();
  EXPECT_EQ(got.value.Len, 5u);
  // Both ends are the fixed errors, told apart by identity.
  const Error inside = ReadHdr(p[0]).err;
  EXPECT_EQ(inside.Text(), "unexpected EOF");
  EXPECT_TRUE(inside == ErrUnexpectedEOF());
  // The partial bytes were consumed by the previous read, so this one meets end of input before
  // any byte.
  const Error at_boundary = ReadHdr(p[0]).err;
  EXPECT_EQ(at_boundary.Text(), "EOF");
  EXPECT_TRUE(at_boundary == ErrEOF());
  ::close(p[0]);
}

}  // namespace
}  // namespace kx
