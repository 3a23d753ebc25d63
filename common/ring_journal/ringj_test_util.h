// Helpers for the ring journal tests (header-only, tests only).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "common/ring_journal/backends/ringj_sync.h"
#include "common/ring_journal/ring_journal.h"
#include "common/tuvo_test_util.h"

// The bytes of record `lsn`: its length and content follow from the LSN,
// so a reader can check a record without the writer's help.
inline std::string ringj_test_payload(uint64_t lsn, uint32_t max_len) {
  uint32_t len = 1 + (uint32_t)((lsn * 2654435761u) % max_len);
  std::string s(len, '\0');
  for (uint32_t i = 0; i < len; i++) s[i] = (char)(lsn * 31 + i * 7);
  return s;
}

struct ringj_test_record {
  uint64_t lsn;
  std::string data;
  bool operator==(const ringj_test_record &o) const { return lsn == o.lsn && data == o.data; }
};

inline int ringj_test_collect(uint64_t lsn, const void *data, uint32_t len, void *ctx) {
  auto *v = (std::vector<ringj_test_record> *)ctx;
  v->push_back({lsn, std::string((const char *)data, len)});
  return 0;
}

// Whether `dir` takes O_DIRECT files (tmpfs does not).
inline bool ringj_test_direct_io_ok(int dirfd) {
  int fd = openat(dirfd, ".direct_probe", O_CREAT | O_RDWR | O_DIRECT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  unlinkat(dirfd, ".direct_probe", 0);
  return true;
}

// Opens `name` in dirfd with a fresh thread backend.
inline int ringj_test_open(int dirfd, const char *name, bool read_only,
                           const ringj_create_params *create, const ringj_options *opts,
                           ringj **out) {
  ringj_backend *be = nullptr;
  int rc = ringj_sync_backend_create(&be);
  if (rc < 0) return rc;
  rc = ringj_open(dirfd, name, read_only, create, opts, be, out);
  if (rc < 0) ringj_backend_destroy(be);
  return rc;
}
