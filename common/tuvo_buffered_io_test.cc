// Tests of the buffered writer and reader.
#include "common/tuvo_buffered_io.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/tuvo_test_util.h"

namespace {

class BufferedIoTest : public TuvoFileTest {
 protected:
  std::string file() {
    std::string s(1 << 16, '\0');
    ssize_t n = pread(fd_, s.data(), s.size(), 0);
    s.resize(n < 0 ? 0 : n);
    return s;
  }
};

// Pieces of every size up to the capacity, some exactly filling the
// buffer, land in order behind the start offset; reading them back in
// other chunk sizes gives the same bytes and then length 0.
TEST_F(BufferedIoTest, RoundTrip) {
  const size_t kCap = 64, kStart = 10;
  std::string want(kStart, '\0');
  buffered_writer w;
  ASSERT_EQ(0, buffered_writer_init(&w, fd_, kStart, kCap));
  for (size_t len = 1; len <= kCap; len++) {
    std::string piece(len, (char)('a' + len % 26));
    ASSERT_EQ(0, buffered_writer_write_sync(&w, piece.data(), piece.size()));
    want += piece;
  }
  ASSERT_EQ(0, buffered_writer_flush_sync(&w));
  ASSERT_EQ(0, buffered_writer_flush_sync(&w));  // nothing left: no-op
  buffered_writer_fini(&w);
  ASSERT_EQ(want, file());

  for (size_t chunk : {1, 7, 64}) {
    SCOPED_TRACE(chunk);
    buffered_reader r;
    ASSERT_EQ(0, buffered_reader_init(&r, fd_, kStart, kCap));
    std::string got;
    for (;;) {
      const void *p;
      size_t n;
      ASSERT_EQ(0, buffered_reader_read_sync(&r, chunk, &p, &n));
      if (n == 0) break;
      EXPECT_LE(n, chunk);
      got.append((const char *)p, n);
    }
    EXPECT_EQ(want.substr(kStart), got);
    const void *p;
    size_t n = 99;
    ASSERT_EQ(0, buffered_reader_read_sync(&r, chunk, &p, &n));
    EXPECT_EQ(0u, n);
    buffered_reader_fini(&r);
  }
}

TEST_F(BufferedIoTest, FailedFlushKeepsTheBytes) {
  int ro = openat(dir_.fd(), "f", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  buffered_writer w;
  ASSERT_EQ(0, buffered_writer_init(&w, ro, 0, 16));
  ASSERT_EQ(0, buffered_writer_write_sync(&w, "0123456789", 10));
  EXPECT_EQ(-EBADF, buffered_writer_write_sync(&w, "abcdefghij", 10));
  EXPECT_EQ(10u, w.len);
  EXPECT_EQ(0u, w.off);
  w.fd = fd_;  // the descriptor is the caller's to change
  ASSERT_EQ(0, buffered_writer_write_sync(&w, "abcdefghij", 10));
  ASSERT_EQ(0, buffered_writer_flush_sync(&w));
  EXPECT_EQ("0123456789abcdefghij", file());
  buffered_writer_fini(&w);
  close(ro);
}

}  // namespace
