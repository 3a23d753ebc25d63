// tuvo-share-client: one operation on a share through the client library,
// for the end-to-end tests, which run it in a host of the devcluster
// helper beside the real daemons.
//
//   tuvo-share-client --cluster NAME --share NAME COMMAND ARGS
//     create FILE MODE VERIFIER  a create in the share's root (MODE 2 or 3,
//                                VERIFIER a decimal number)
//     write FILE MIB             a new file (GUARDED) with MIB MiB of a
//                                pattern, in 4 MiB writes, then synced
//     read FILE MIB              reads FILE to its end and compares it with
//                                the pattern of MIB MiB
//     stat FILE                  the size of FILE from the metadata server
//                                (LOOKUP) and from the data server (GETATTR)
//
// Prints "status N" and what the command found ("flags F", "same" or
// "different", "size S data-server-size S"); exit 0 when the status is 0
// and the data are the same, 1 otherwise, 2 for a bad command line or a
// share that cannot be opened.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include <string>
#include <vector>

#include "client/tuvo_client.h"
#include "discovery/discov.h"
#include "qov_io/coroutine.h"
#include "qov_io/process.h"

namespace {

constexpr uint32_t kChunk = TUVO_MAX_IO;

// The pattern: each 8-byte word holds its offset in the file, mixed.
void fill(std::vector<uint8_t> *b, uint64_t off) {
  for (size_t i = 0; i + 8 <= b->size(); i += 8) {
    uint64_t w = (off + i) * 0x9e3779b97f4a7c15ull ^ 0x5eed;
    memcpy(b->data() + i, &w, 8);
  }
}

// The share opened for the superuser; everything closed at the end.
class session {
 public:
  ~session() {
    tuvo_client_close_fs(ctx.fs);
    tuvo_client_destroy(client_);
    if (d_ && qov_move_to_coroutine(p_) == 0) {  // discovery handles go in the loop's context
      discov_destroy(d_);
      qov_move_from_coroutine();
    }
    qov_process_free(p_);
  }
  int open(const char *cluster, const char *share) {
    tuvo_client_config cfg = {};
    if (getrandom(&cfg.client_id, sizeof cfg.client_id, 0) != sizeof cfg.client_id) return -EIO;
    cfg.client_epoch = 1;
    cfg.ds_pool_size = 1;
    int rc = qov_process_alloc_(&p_);
    if (rc == 0) rc = qov_process_start(p_, "share-client-loop");
    if (rc == 0) rc = discov_create(cluster, nullptr, 0, p_, &d_);
    if (rc == 0) rc = tuvo_client_create(&cfg, d_, p_, &client_);
    if (rc == 0) rc = tuvo_client_open_fs(client_, share, &ctx.fs);
    return rc;
  }
  tuvo_fs_ctx ctx = {};

 private:
  qov_process *p_ = nullptr;
  discov *d_ = nullptr;
  tuvo_client *client_ = nullptr;
};

struct handle {
  uint8_t b[TUVO_HANDLE_MAX];
  uint64_t len = 0;
};

uint32_t lookup(session *s, const std::string &name, handle *h, tuvo_attr *attr = nullptr) {
  tuvo_buf out = {h->b, 0, sizeof h->b};
  uint32_t st = tuvo_client_lookup(&s->ctx, nullptr, 0, ("/" + name).c_str(), &out, attr, nullptr);
  h->len = out.len;
  return st;
}

uint32_t create(session *s, const std::string &name, uint32_t mode, uint64_t verifier, handle *f, uint8_t *flags) {
  handle root;
  uint32_t st = lookup(s, "", &root);
  if (st != TUVO_OK) return st;
  tuvo_sattr fmode = {TUVO_SET_MODE, 0644, 0, 0, 0, 0, 0};
  tuvo_buf out = {f->b, 0, sizeof f->b};
  st = tuvo_client_create_file(&s->ctx, root.b, root.len, name.c_str(), mode, &fmode, verifier, &out, flags, nullptr,
                               nullptr);
  f->len = out.len;
  return st;
}

uint32_t write_file(session *s, const std::string &name, uint64_t mib) {
  handle f;
  uint8_t flags = 0;
  uint32_t st = create(s, name, TUVO_CREATE_GUARDED, 0, &f, &flags);
  std::vector<uint8_t> buf(kChunk);
  for (uint64_t off = 0; st == TUVO_OK && off < mib << 20; off += kChunk) {
    fill(&buf, off);
    uint32_t n = 0;
    st = tuvo_client_write(&s->ctx, f.b, f.len, off, buf.data(), kChunk, 0, &n, nullptr, nullptr);
    if (st == TUVO_OK && n != kChunk) st = TUVO_ERR_IO;
  }
  if (st == TUVO_OK) st = tuvo_client_sync(&s->ctx, f.b, f.len, nullptr, nullptr);
  return st;
}

// *same: the file holds exactly the pattern of `mib` MiB.
uint32_t read_file(session *s, const std::string &name, uint64_t mib, bool *same) {
  handle f;
  uint32_t st = lookup(s, name, &f);
  std::vector<uint8_t> buf(kChunk), want(kChunk);
  uint64_t off = 0;
  *same = true;
  for (uint8_t eof = 0; st == TUVO_OK && !eof;) {
    uint32_t n = 0;
    st = tuvo_client_read(&s->ctx, f.b, f.len, off, buf.data(), kChunk, &n, &eof, nullptr);
    if (st != TUVO_OK || n == 0) break;
    fill(&want, off);
    *same &= memcmp(buf.data(), want.data(), n) == 0;
    off += n;
  }
  *same &= off == mib << 20;
  return st;
}

int usage() {
  fprintf(stderr,
          "Usage: tuvo-share-client --cluster NAME --share NAME create FILE MODE VERIFIER | write FILE MIB |"
          " read FILE MIB | stat FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  static const option kLong[] = {{"cluster", required_argument, nullptr, 'c'},
                                 {"share", required_argument, nullptr, 's'},
                                 {nullptr, 0, nullptr, 0}};
  std::string cluster, share;
  for (int c; (c = getopt_long(argc, argv, "", kLong, nullptr)) != -1;) {
    switch (c) {
      case 'c': cluster = optarg; break;
      case 's': share = optarg; break;
      default: return usage();
    }
  }
  std::vector<std::string> args(argv + optind, argv + argc);
  size_t want = args.empty() ? 0 : args[0] == "create" ? 4 : args[0] == "stat" ? 2 : 3;
  if (cluster.empty() || share.empty() || args.size() != want || want == 0) return usage();
  session s;
  int rc = s.open(cluster.c_str(), share.c_str());
  if (rc < 0) {
    fprintf(stderr, "tuvo-share-client: cannot open share %s of cluster %s: %s\n", share.c_str(), cluster.c_str(),
            strerror(-rc));
    return 2;
  }
  const std::string &cmd = args[0], &name = args[1];
  uint32_t st = TUVO_OK;
  bool same = true;
  if (cmd == "create") {
    handle f;
    uint8_t flags = 0;
    st = create(&s, name, uint32_t(strtoul(args[2].c_str(), nullptr, 10)), strtoull(args[3].c_str(), nullptr, 10), &f,
                &flags);
    printf("status %u flags %u\n", st, flags);
  } else if (cmd == "write") {
    st = write_file(&s, name, strtoull(args[2].c_str(), nullptr, 10));
    printf("status %u\n", st);
  } else if (cmd == "read") {
    st = read_file(&s, name, strtoull(args[2].c_str(), nullptr, 10), &same);
    printf("status %u %s\n", st, same ? "same" : "different");
  } else if (cmd == "stat") {
    handle f;
    tuvo_attr mds = {}, ds = {};
    st = lookup(&s, name, &f, &mds);
    if (st == TUVO_OK) st = tuvo_client_get_attr(&s.ctx, f.b, f.len, &ds);
    printf("status %u size %llu data-server-size %llu\n", st, (unsigned long long)mds.size,
           (unsigned long long)ds.size);
  } else {
    return usage();
  }
  if (st != TUVO_OK) fprintf(stderr, "tuvo-share-client: %s: %s (status %u)\n", cmd.c_str(), tuvo_get_err_msg(st), st);
  return st == TUVO_OK && same ? 0 : 1;
}
