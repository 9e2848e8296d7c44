/*
 * Checks that ZlibCompress writes a plain zlib stream that zlib's uncompress reads, and that
 * ZlibInflate restores it. ZlibInflate must return an error for empty, truncated, trailing,
 * gzip-framed or oversized input.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "util/gzip/gzip.h"

namespace kx {
namespace {

TEST(ZlibStreamTest, RoundTripAndWhatIsRefused) {
  const std::string text(100000, 'a');
  const std::string packed = ZlibCompress(text);
  // A plain zlib stream, as zlib's own one-shot routine reads it.
  uLongf n = text.size();
  std::string plain(n, '\0');
  ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(plain.data()), &n, reinterpret_cast<const Bytef*>(packed.data()),
                       packed.size()),
            Z_OK);
  EXPECT_EQ(plain, text);
  EXPECT_EQ(ZlibInflate(packed, text.size()).value, text);

  struct Case {
    const char* what;
    std::string data;
    size_t max_out;
  } cases[] = {
      {"empty", "", 10},
      {"truncated", packed.substr(0, packed.size() / 2), text.size()},
      {"bytes after the stream", packed + "x", text.size()},
      {"gzip framing", Gzip(text), text.size()},
      {"more than allowed", packed, text.size() - 1},
  };
  // Every case must give a true err; in the last one max_out is one byte below the 100000 the
  // stream holds.
  for (const auto& c : cases) EXPECT_TRUE(ZlibInflate(c.data, c.max_out).err) << c.what;
}

}  // namespace
}  // namespace kx
