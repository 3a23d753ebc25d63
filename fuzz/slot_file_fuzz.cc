// Slot files and A/B files (common/tuvo_slot_file.h, tuvo_ab_file.h): two
// damaged copies opened as the pair "<name>.a" and "<name>.b" and read as
// their owners read them, then updated.
//
// Input: u32 length of copy a, copy a, copy b (the rest).
// Checks: a copy reads back only as the payload its header describes (the
// bytes after the header, of the length and checksum it gives), else as
// -ENODATA, or -EOVERFLOW for a buffer too small; the pair reads copy a when
// it is valid and b otherwise; after an update both copies hold the new
// record.
//
// Links: tuvo_common ZLIB::ZLIB
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include "common/tuvo_ab_file.h"
#include "common/tuvo_slot_file.h"
#include "fuzz/fuzz_env.h"
#include "fuzz/fuzz_target.h"

namespace {

struct read_result {
  int rc;
  std::string payload;
};

read_result read_slot(int fd, uint32_t size) {
  std::string buf(size, '\0');
  uint32_t len = 0;
  int rc = tuvo_slot_file_read(fd, buf.data(), size, &len);
  return {rc, rc == 0 ? buf.substr(0, len) : std::string()};
}

read_result read_bytes(const std::string &file, uint32_t size) {
  int fd = fuzz_memfd(file);
  if (fd < 0) fuzz_fail("memfd: %d", fd);
  read_result r = read_slot(fd, size);
  close(fd);
  return r;
}

// The slot reader on one copy, with a buffer that fits any payload the
// file can hold and with a small one.
void check_copy(const std::string &file) {
  uint32_t room = file.size() > TUVO_SLOT_HDR_SIZE ? uint32_t(file.size() - TUVO_SLOT_HDR_SIZE) : 0;
  read_result r = read_bytes(file, room);
  FUZZ_CHECK(r.rc == 0 || r.rc == -ENODATA || r.rc == -EOVERFLOW, "slot read returned %d", r.rc);
  if (r.rc == 0) {
    FUZZ_CHECK(memcmp(file.data(), TUVO_SLOT_MAGIC, 4) == 0, "read without the magic");
    FUZZ_CHECK(file.compare(TUVO_SLOT_HDR_SIZE, r.payload.size(), r.payload) == 0,
               "payload is not the bytes after the header");
    uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef *>(r.payload.data()), uInt(r.payload.size())));
    FUZZ_CHECK(memcmp(file.data() + 8, &crc, 4) == 0, "payload checksum not checked");
  }
  read_result small = read_bytes(file, 7);
  FUZZ_CHECK(small.rc == 0 || small.rc == -ENODATA || small.rc == -EOVERFLOW, "small read returned %d", small.rc);
  if (small.rc == 0) FUZZ_CHECK(r.rc == 0 && r.payload == small.payload, "a small buffer reads another record");
  if (r.rc == 0)
    FUZZ_CHECK(r.payload.size() > 7 ? small.rc == -EOVERFLOW : small.rc == 0,
               "a record of %zu bytes reads %d into 7", r.payload.size(), small.rc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_reader in(data, size);
  std::string a = in.bytes(in.u32()), b = in.rest();
  check_copy(a);
  check_copy(b);

  const std::string &dir = fuzz_scratch_dir();
  if (fuzz_write_file(dir + "/rec.a", a) < 0 || fuzz_write_file(dir + "/rec.b", b) < 0) fuzz_fail("cannot write");
  int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  tuvo_ab_file *f = nullptr;
  FUZZ_CHECK(tuvo_ab_file_open_at(dirfd, "rec", O_RDWR, 0600, &f) == 0, "pair does not open");
  std::string buf(a.size() + b.size(), '\0');
  uint32_t len = 0;
  int rc = tuvo_ab_file_read(f, buf.data(), uint32_t(buf.size()), &len);
  read_result ra = read_bytes(a, uint32_t(buf.size())), rb = read_bytes(b, uint32_t(buf.size()));
  const read_result &want = ra.rc == 0 ? ra : rb;
  FUZZ_CHECK(rc == want.rc && (rc != 0 || buf.substr(0, len) == want.payload), "pair reads %d, copies say %d", rc,
             want.rc);

  const std::string next = "next record of the pair";
  FUZZ_CHECK(tuvo_ab_file_allocate(f, next.size() + ra.payload.size()) == 0, "allocate failed");
  FUZZ_CHECK(tuvo_ab_file_write_sync(f, next.data(), uint32_t(next.size())) == 0, "update failed");
  for (int fd : {f->fd_a, f->fd_b}) {
    read_result r = read_slot(fd, 64);
    FUZZ_CHECK(r.rc == 0 && r.payload == next, "a copy does not hold the update");
  }
  tuvo_ab_file_close(f);
  close(dirfd);
  return 0;
}

// Pairs as their writers leave them: both copies equal, b behind a, a torn.
void fuzz_seeds(std::vector<fuzz_seed> *out) {
  auto copy = [](const std::string &payload) {
    int fd = fuzz_memfd("");
    tuvo_slot_file_write_sync(fd, payload.data(), uint32_t(payload.size()));
    std::string s(TUVO_SLOT_HDR_SIZE + payload.size(), '\0');
    if (pread(fd, s.data(), s.size(), 0) != ssize_t(s.size())) s.clear();
    close(fd);
    return s;
  };
  auto pair = [](const std::string &a, const std::string &b) {
    std::string s;
    fuzz_put<uint32_t>(&s, uint32_t(a.size()));
    return s + a + b;
  };
  std::string v1 = copy("epoch 7"), v2 = copy("epoch 8 of the volume");
  out->push_back({"equal", pair(v2, v2)});
  out->push_back({"b-behind", pair(v2, v1)});
  out->push_back({"a-torn", pair(v2.substr(0, v2.size() - 3), v1)});
  out->push_back({"empty", pair("", "")});
}
