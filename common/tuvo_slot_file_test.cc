// Tests of slot files and A/B files.
#include "common/tuvo_slot_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/tuvo_ab_file.h"
#include "common/tuvo_test_util.h"

namespace {

// Works in a temporary directory. The helpers are public so the case-table lambdas, which get only
// a pointer, can call them.
class SlotFileTest : public testing::Test {
 public:  // the case tables call the helpers
  void SetUp() override { ASSERT_GE(dir_.fd(), 0); }
  // O_CREAT is always added, so opening a missing name yields an empty file, which reads as
  // -ENODATA.
  int open_file(const std::string &name, int flags = O_RDWR) {
    return openat(dir_.fd(), name.c_str(), flags | O_CREAT | O_CLOEXEC, 0644);
  }
  void write_copy(const std::string &name, const std::string &payload) {
    int fd = open_file(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, tuvo_slot_file_write_sync(fd, payload.data(), (uint32_t)payload.size()));
    close(fd);
  }
  void flip_byte(const std::string &name, off_t off) {
    int fd = open_file(name);
    ASSERT_GE(fd, 0);
    char c;
    ASSERT_EQ(1, pread(fd, &c, 1, off));
    // XOR with 0x20 changes one bit, enough to break the magic or checksum that covers the offset.
    c ^= 0x20;
    ASSERT_EQ(1, pwrite(fd, &c, 1, off));
    close(fd);
  }
  // rc of reading the slot file, the payload on success.
  std::pair<int, std::string> read_copy(const std::string &name, uint32_t size = 256) {
    int fd = open_file(name);
    std::string buf(size, '\0');
    // Sentinel: a failed read must leave this value unchanged.
    uint32_t len = 12345;
    int rc = tuvo_slot_file_read(fd, buf.data(), size, &len);
    close(fd);
    if (rc < 0) {
      EXPECT_EQ(12345u, len) << "out length touched on error";
      return {rc, ""};
    }
    return {rc, buf.substr(0, len)};
  }
  TuvoTestDir dir_;
};

TEST_F(SlotFileTest, Layout) {
  write_copy("s", "payload");
  int fd = open_file("s");
  unsigned char b[64];
  // The 24-byte header plus the 7-byte payload makes the file exactly 31 bytes, so a 64-byte read
  // returns 31.
  ASSERT_EQ(31, pread(fd, b, sizeof(b), 0));
  close(fd);
  EXPECT_EQ(0, memcmp(b, "SLOT", 4));
  // The length is decoded little-endian from bytes 4..7.
  EXPECT_EQ(7u, b[4] | b[5] << 8 | b[6] << 16 | (unsigned)b[7] << 24);
  for (int i = 12; i < 20; i++) EXPECT_EQ(0, b[i]);
  EXPECT_EQ(0, memcmp(b + 24, "payload", 7));
}

TEST_F(SlotFileTest, ReadCases) {
  struct Case {
    const char *label;
    std::function<void(SlotFileTest *)> setup;  // makes file "s"
    uint32_t buf_size;
    int rc;
    const char *payload;
  };
  const Case cases[] = {
      {"round trip", [](SlotFileTest *t) { t->write_copy("s", "hello"); }, 256, 0, "hello"},
      {"empty payload", [](SlotFileTest *t) { t->write_copy("s", ""); }, 256, 0, ""},
      {"payload exactly fills the buffer", [](SlotFileTest *t) { t->write_copy("s", "12345"); }, 5,
       0, "12345"},
      {"payload one byte over the buffer", [](SlotFileTest *t) { t->write_copy("s", "123456"); }, 5,
       -EOVERFLOW, nullptr},
      {"shorter payload over a longer one",
       [](SlotFileTest *t) {
         // The second write leaves the tail of the longer payload on disk, and the length field
         // makes the reader ignore it.
         t->write_copy("s", "a much longer payload");
         t->write_copy("s", "short");
       },
       256, 0, "short"},
      {"empty file", [](SlotFileTest *t) { close(t->open_file("s")); }, 256, -ENODATA, nullptr},
      {"bad magic",
       [](SlotFileTest *t) {
         t->write_copy("s", "hello");
         t->flip_byte("s", 0);
       },
       256, -ENODATA, nullptr},
      {"header CRC mismatch",
       [](SlotFileTest *t) {
         t->write_copy("s", "hello");
         // Offset 4 is the length field, which only the header CRC covers.
         t->flip_byte("s", 4);
       },
       256, -ENODATA, nullptr},
      {"payload CRC mismatch",
       [](SlotFileTest *t) {
         t->write_copy("s", "hello");
         // Offset 26 is the third payload byte, so only the payload CRC catches it.
         t->flip_byte("s", 26);
       },
       256, -ENODATA, nullptr},
      {"payload cut short",
       [](SlotFileTest *t) {
         t->write_copy("s", "hello");
         // 27 bytes keep the header and 3 of the 5 payload bytes.
         ASSERT_EQ(0, truncate(t->dir_.path("s").c_str(), 27));
       },
       256, -ENODATA, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts without a file, since earlier cases leave s damaged.
    unlinkat(dir_.fd(), "s", 0);
    c.setup(this);
    auto [rc, payload] = read_copy("s", c.buf_size);
    EXPECT_EQ(c.rc, rc);
    if (c.payload) {
      EXPECT_EQ(c.payload, payload);
    }
  }
}

class AbFileTest : public SlotFileTest {
 public:
  tuvo_ab_file *open_ab() {
    tuvo_ab_file *f = nullptr;
    EXPECT_EQ(0, tuvo_ab_file_open_at(dir_.fd(), "epoch", O_RDWR | O_CREAT, 0644, &f));
    if (f) {
      // Reserves room for a 64-byte payload in the copies.
      EXPECT_EQ(0, tuvo_ab_file_allocate(f, 64));
    }
    return f;
  }
  std::pair<int, std::string> read_ab(tuvo_ab_file *f, uint32_t size = 256) {
    std::string buf(size, '\0');
    uint32_t len = 0;
    int rc = tuvo_ab_file_read(f, buf.data(), size, &len);
    return {rc, rc == 0 ? buf.substr(0, len) : ""};
  }
  void write_ab(tuvo_ab_file *f, const std::string &p) {
    ASSERT_EQ(0, tuvo_ab_file_write_sync(f, p.data(), (uint32_t)p.size()));
  }
};

TEST_F(AbFileTest, ReadFallsBackToB) {
  struct Case {
    const char *label;
    std::function<void(AbFileTest *)> damage;
    int rc;
    const char *payload;
  };
  const Case cases[] = {
      {"both good", [](AbFileTest *) {}, 0, "v2"},
      {"bad payload CRC in a",
       [](AbFileTest *t) {
         // a gets a newer v3, but its payload CRC is then broken at offset 25, so the reader must
         // skip a and return b's v2.
         t->write_copy("epoch.a", "v3");
         t->flip_byte("epoch.a", 25);
       },
       0, "v2"},
      {"a missing", [](AbFileTest *t) { unlinkat(t->dir_.fd(), "epoch.a", 0); }, 0, "v2"},
      {"both damaged",
       [](AbFileTest *t) {
         // Offset 0 breaks a's magic and offset 20 b's header CRC, so neither copy is valid.
         t->flip_byte("epoch.a", 0);
         t->flip_byte("epoch.b", 20);
       },
       -ENODATA, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    unlinkat(dir_.fd(), "epoch.a", 0);
    unlinkat(dir_.fd(), "epoch.b", 0);
    tuvo_ab_file *f = open_ab();
    ASSERT_NE(nullptr, f);
    // After two updates both copies are expected to hold v2; the damage then acts on the closed
    // files before the reopen.
    write_ab(f, "v1");
    write_ab(f, "v2");
    EXPECT_EQ(0, tuvo_ab_file_close(f));
    c.damage(this);
    ASSERT_EQ(0, tuvo_ab_file_open_at(dir_.fd(), "epoch", O_RDWR | O_CREAT, 0644, &f));
    auto [rc, payload] = read_ab(f);
    EXPECT_EQ(c.rc, rc);
    if (c.payload) {
      EXPECT_EQ(c.payload, payload);
    }
    EXPECT_EQ(0, tuvo_ab_file_close(f));
  }
}

TEST_F(AbFileTest, TooSmallBufferOverflows) {
  tuvo_ab_file *f = open_ab();
  ASSERT_NE(nullptr, f);
  write_ab(f, "0123456789");
  std::string buf(9, '\0');
  uint32_t len = 777;
  // A 10-byte payload meets a 9-byte buffer: -EOVERFLOW, and len keeps 777.
  EXPECT_EQ(-EOVERFLOW, tuvo_ab_file_read(f, buf.data(), 9, &len));
  EXPECT_EQ(777u, len);
  EXPECT_EQ(0, tuvo_ab_file_close(f));
}

// A crash between the writes of a and b left a = v2, b = v1. The next
// update must bring b to v2 before it touches a: should that write of a
// tear, a reader falls back to b and must find v2, the last update that
// completed, not v1. Here the write of a fails instead of tearing; what b
// holds afterwards is what a reader would get.
TEST_F(AbFileTest, CrashBetweenCopiesThenFailedUpdate) {
  write_copy("epoch.a", "v2");
  write_copy("epoch.b", "v1");
  for (const char *b_state : {"behind", "torn"}) {
    SCOPED_TRACE(b_state);
    if (std::string(b_state) == "torn") {
      // Second pass: b's payload CRC fails because offset 30 lies in its 10-byte payload at
      // 24..33, so only a is valid going in.
      write_copy("epoch.a", "v2");
      write_copy("epoch.b", "v2-partial");
      flip_byte("epoch.b", 30);
    }
    tuvo_ab_file *f = open_ab();
    ASSERT_NE(nullptr, f);
    // Make the write of copy a fail: same descriptor number, read-only.
    int ro = openat(dir_.fd(), "epoch.a", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ro, 0);
    // dup3 puts a read-only descriptor at fd_a's number, so the write to a fails with EBADF while
    // writes to b still work.
    ASSERT_EQ(f->fd_a, dup3(ro, f->fd_a, O_CLOEXEC));
    close(ro);
    EXPECT_EQ(-EBADF, tuvo_ab_file_write_sync(f, "v3", 2));
    EXPECT_EQ(0, tuvo_ab_file_close(f));
    // The expectation: b was brought to v2 before a was touched, and a keeps v2 because its write
    // failed.
    EXPECT_EQ((std::pair<int, std::string>{0, "v2"}), read_copy("epoch.b"));
    EXPECT_EQ((std::pair<int, std::string>{0, "v2"}), read_copy("epoch.a"));
  }
}

// A torn a (crash while writing it) is not copied over b, the newest
// complete copy; the next update rewrites both.
TEST_F(AbFileTest, UpdateAfterTornA) {
  write_copy("epoch.a", "v2");
  write_copy("epoch.b", "v1");
  // Offset 24 is a's first payload byte, so a fails its payload CRC and b's v1 is the newest
  // readable copy.
  flip_byte("epoch.a", 24);
  tuvo_ab_file *f = open_ab();
  ASSERT_NE(nullptr, f);
  EXPECT_EQ((std::pair<int, std::string>{0, "v1"}), read_ab(f));
  write_ab(f, "v3");
  EXPECT_EQ(0, tuvo_ab_file_close(f));
  // After the update both copies are expected to hold v3, the torn a included.
  EXPECT_EQ((std::pair<int, std::string>{0, "v3"}), read_copy("epoch.a"));
  EXPECT_EQ((std::pair<int, std::string>{0, "v3"}), read_copy("epoch.b"));
}

}  // namespace
