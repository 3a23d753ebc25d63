// Synchronous-I/O service: per-file submission order and request codes.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "qov_io/sio.h"
#include "platform/qov_io/testing/qov_test_loop.h"

namespace {

struct collected {
  std::atomic<int> done{0};
  std::vector<int64_t> results;
};

void on_complete(qov_sio_req *r) {
  auto *c = static_cast<collected *>(r->priv);
  c->results.push_back(r->result);  // completions run on the loop, one at a time
  c->done++;
}

}  // namespace

TEST_F(LoopTest, SyncIoRunsOneFilesRequestsInSubmissionOrder) {
  qov_sio_service *s;
  ASSERT_EQ(qov_sio_service_create(p_, 4, &s), 0);
  char path[] = "/tmp/qov-sio-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);

  // Write, truncate, write again, sync, read back: each request sees the
  // effect of every request submitted before it on the same descriptor.
  std::string a(8192, 'a'), b(100, 'b'), back(8192, '\0');
  collected c;
  std::vector<qov_sio_req> rq(6);
  auto make = [&](int i, uint32_t code, void *buf, uint64_t len, uint64_t off) {
    rq[i] = qov_sio_req{};
    rq[i].buf = buf;
    rq[i].len = len;
    rq[i].off = off;
    rq[i].fd = fd;
    rq[i].code = code;
    rq[i].complete = on_complete;
    rq[i].priv = &c;
  };
  make(0, QOV_SIO_WRITE, a.data(), a.size(), 0);
  make(1, QOV_SIO_TRUNCATE, nullptr, 0, 4096);
  make(2, QOV_SIO_WRITE | QOV_SIO_MOD_DSYNC, b.data(), b.size(), 4096);
  make(3, QOV_SIO_FDATASYNC, nullptr, 0, 0);
  make(4, QOV_SIO_RANGE_FLUSH, nullptr, 8192, 0);
  make(5, QOV_SIO_READ | QOV_SIO_MOD_FULL, back.data(), back.size(), 0);
  for (auto &r : rq) ASSERT_EQ(qov_sio_submit(s, &r), 0);
  for (int i = 0; i < 5000 && c.done < 6; i++) usleep(1000);
  ASSERT_EQ(c.done.load(), 6);
  EXPECT_EQ(c.results, (std::vector<int64_t>{8192, 0, 100, 0, 0, 4096 + 100}));
  EXPECT_EQ(back.substr(0, 4096), std::string(4096, 'a'));
  EXPECT_EQ(back.substr(4096, 100), b);

  qov_sio_req bad{};
  bad.fd = fd;
  bad.code = 3;
  bad.complete = on_complete;
  EXPECT_EQ(qov_sio_submit(s, &bad), -EINVAL);
  qov_sio_service_destroy(s);
  close(fd);
}
