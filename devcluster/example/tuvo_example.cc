// tuvo-example: a program that uses a share through the client library,
// with nothing but the public headers (the client library's, discovery's
// and the event loop's, for what tuvo_client_create takes).
//
//   tuvo-example --cluster NAME --share NAME [--mib N] [--dir NAME]
//
// In the share's root it makes the directory NAME (default "example") and
// two files in it, writes N MiB (default 64) in 4 MiB writes and syncs,
// reads the data back and compares SHA-256, lists the directory, renames a
// file, removes both files and the directory, and prints a short report
// with the rates. Exit 0 when every step succeeded, 1 otherwise (the step
// and the client status on standard error).
#include <getopt.h>
#include <sodium.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include "client/tuvo_client.h"
#include "discovery/discov.h"
#include "qov_io/coroutine.h"
#include "qov_io/process.h"

namespace {

// Every data write and read asks for this many bytes, and write_all steps its offset by it, so the
// header's 64 MiB default takes 16 writes of 4 MiB.
constexpr uint32_t kChunk = TUVO_MAX_IO;

struct options {
  std::string cluster, share, dir = "example";
  uint64_t mib = 64;
};

void usage() {
  fprintf(stderr, "Usage: tuvo-example --cluster NAME --share NAME [--mib N] [--dir NAME]\n");
}

// Returns 0 only when every option is known, nothing is left after the options, and cluster, share
// and dir are all non-empty; otherwise it returns -1 and main prints the usage and exits 2.
int parse(int argc, char **argv, options *o) {
  static const option kLong[] = {{"cluster", required_argument, nullptr, 'c'},
                                 {"share", required_argument, nullptr, 's'},
                                 {"mib", required_argument, nullptr, 'm'},
                                 {"dir", required_argument, nullptr, 'd'},
                                 {nullptr, 0, nullptr, 0}};
  for (int c; (c = getopt_long(argc, argv, "", kLong, nullptr)) != -1;) {
    char *end = nullptr;
    switch (c) {
      case 'c': o->cluster = optarg; break;
      case 's': o->share = optarg; break;
      case 'd': o->dir = optarg; break;
      case 'm':
        o->mib = strtoull(optarg, &end, 10);
        // An empty argument or trailing text is rejected, so "--mib 12x" fails because end points
        // at 'x', and "--mib 0" fails on the zero check.
        if (*optarg == '\0' || *end != '\0' || o->mib == 0) return -1;
        break;
      default: return -1;
    }
  }
  // optind equal to argc means no positional words follow the options; any stray word makes the
  // command line bad.
  return optind == argc && !o->cluster.empty() && !o->share.empty() && !o->dir.empty() ? 0 : -1;
}

// The monotonic clock keeps the reported rates free of wall-clock jumps during a run.
double now_s() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Uses decimal megabytes, so 64 MiB (67108864 bytes) in 2 s gives 33.6 MB/s. A non-positive time
// gives 0 rather than a division by zero.
double mb_per_s(uint64_t bytes, double s) { return s > 0 ? double(bytes) / 1e6 / s : 0; }

// The bytes of the file at `off`: a pattern no two chunks share.
void fill(std::vector<uint8_t> *b, uint64_t off) {
  // The state is seeded from the offset alone, so the same offset always yields the same chunk,
  // and each byte is the low 8 bits of one xorshift step.
  uint64_t x = off * 0x9e3779b97f4a7c15ull + 0x2545f4914f6cdd1dull;
  for (size_t i = 0; i < b->size(); i++) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    (*b)[i] = uint8_t(x);
  }
}

// Two lowercase hex digits per byte; b has room for them and the terminating NUL, so a 32-byte
// digest becomes 64 characters.
std::string hex(const uint8_t *p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// A handle as the library hands it out.
struct handle {
  uint8_t b[TUVO_HANDLE_MAX];
  uint64_t len = 0;
  // Gives the library the whole array as capacity with length 0; callers copy the length the call
  // reports back into len.
  tuvo_buf out() { return {b, 0, sizeof b}; }
};

// The walk through the share; every step says what failed.
class example {
 public:
  // Keeps a reference to the options, so o must outlive this object, as main's does; the context
  // carries only the share.
  example(const options &o, tuvo_fs *fs) : o_(o) { ctx_.fs = fs; }

  bool run() {
    // The steps run in order and stop at the first failure, because each relies on handles an
    // earlier one filled in. A failure leaves in the share whatever was already made.
    return make() && write_all() && read_all() && list() && rename_and_remove();
  }

 private:
  bool ok(const char *step, uint32_t s) {
    if (s == TUVO_OK) return true;
    fprintf(stderr, "tuvo-example: %s: %s (status %u)\n", step, tuvo_get_err_msg(s), s);
    return false;
  }

  bool make() {
    tuvo_buf root = root_.out();
    // A lookup of "/" with no starting handle yields the root handle, which make uses for the
    // directory and rename_and_remove uses to remove it.
    if (!ok("lookup /", tuvo_client_lookup(&ctx_, nullptr, 0, "/", &root, nullptr, nullptr))) return false;
    root_.len = root.len;
    // Only TUVO_SET_MODE is set, so only the mode fields matter in these attribute sets.
    tuvo_sattr dmode = {TUVO_SET_MODE, 0755, 0, 0, 0, 0, 0}, fmode = {TUVO_SET_MODE, 0644, 0, 0, 0, 0, 0};
    tuvo_buf dir = dir_.out();
    if (!ok("make the directory",
            tuvo_client_create_dir(&ctx_, root_.b, root_.len, o_.dir.c_str(), &dmode, 0, &dir, nullptr, nullptr)))
      return false;
    dir_.len = dir.len;
    handle *files[] = {&data_, &small_};
    const char *names[] = {"data", "small"};
    for (int i = 0; i < 2; i++) {
      tuvo_buf f = files[i]->out();
      uint8_t flags = 0;
      if (!ok("create a file", tuvo_client_create_file(&ctx_, dir_.b, dir_.len, names[i], TUVO_CREATE_GUARDED,
                                                        &fmode, 0, &f, &flags, nullptr, nullptr)))
        return false;
      files[i]->len = f.len;
    }
    uint32_t n = 0;
    const char note[] = "a small file beside the data\n";
    // The length excludes the array's terminating NUL; the count written is not checked here.
    if (!ok("write the small file", tuvo_client_write(&ctx_, small_.b, small_.len, 0, note, sizeof note - 1, 1, &n,
                                                      nullptr, nullptr)))
      return false;
    printf("made %s/ with data and small\n", o_.dir.c_str());
    return true;
  }

  // Unstable writes and one sync; a verifier that changed between them
  // means the server restarted and may have lost them.
  bool write_all() {
    std::vector<uint8_t> buf(kChunk);
    crypto_hash_sha256_state h;
    crypto_hash_sha256_init(&h);
    // total is the byte count asked for: 64 MiB gives 67108864.
    uint64_t total = o_.mib << 20, first = 0, verifier = 0;
    double t0 = now_s();
    for (uint64_t off = 0; off < total; off += kChunk) {
      fill(&buf, off);
      // The digest covers each buffer before it is sent, so written_ describes what the client
      // asked to store.
      crypto_hash_sha256_update(&h, buf.data(), kChunk);
      uint32_t n = 0;
      if (!ok("write", tuvo_client_write(&ctx_, data_.b, data_.len, off, buf.data(), kChunk, 0, &n, &verifier,
                                         nullptr)))
        return false;
      // The first write's verifier becomes the reference. Each later write and the sync must
      // report the same value.
      if (off == 0) first = verifier;
      if (n != kChunk || verifier != first) {
        fprintf(stderr, "tuvo-example: write at %llu: %u of %u bytes, verifier %llx after %llx\n",
                (unsigned long long)off, n, kChunk, (unsigned long long)verifier, (unsigned long long)first);
        return false;
      }
    }
    if (!ok("sync", tuvo_client_sync(&ctx_, data_.b, data_.len, &verifier, nullptr))) return false;
    if (verifier != first) {
      fprintf(stderr, "tuvo-example: the data server restarted before the sync: the data may be lost\n");
      return false;
    }
    // The time runs from before the first fill, so pattern generation and hashing count against
    // the write rate along with the sync.
    write_s_ = now_s() - t0;
    crypto_hash_sha256_final(&h, written_);
    printf("wrote %llu MiB in %u KiB writes and synced: %.3f s, %.1f MB/s\n", (unsigned long long)o_.mib,
           kChunk >> 10, write_s_, mb_per_s(total, write_s_));
    return true;
  }

  bool read_all() {
    std::vector<uint8_t> buf(kChunk);
    crypto_hash_sha256_state h;
    crypto_hash_sha256_init(&h);
    uint64_t total = o_.mib << 20, off = 0;
    double t0 = now_s();
    // Only the n bytes returned are hashed. The loop ends on eof or on an empty read, so a server
    // that never sets eof cannot keep it spinning.
    for (uint8_t eof = 0; !eof;) {
      uint32_t n = 0;
      if (!ok("read", tuvo_client_read(&ctx_, data_.b, data_.len, off, buf.data(), kChunk, &n, &eof, nullptr)))
        return false;
      crypto_hash_sha256_update(&h, buf.data(), n);
      off += n;
      if (n == 0) break;
    }
    double s = now_s() - t0;
    uint8_t got[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&h, got);
    // Both the byte count and the digest must match; a longer or shorter file fails on the count
    // even before the digests are compared.
    bool same = off == total && memcmp(got, written_, sizeof got) == 0;
    printf("read %llu bytes back: %.3f s, %.1f MB/s\n", (unsigned long long)off, s, mb_per_s(off, s));
    printf("SHA-256 written %s\n        read    %s: %s\n", hex(written_, sizeof written_).c_str(),
           hex(got, sizeof got).c_str(), same ? "the same" : "DIFFERENT");
    return same;
  }

  bool list() {
    uint64_t cookie = 0;
    uint8_t eof = 0;
    std::vector<std::string> names;
    // A capture-less lambda converts to a plain function pointer. It appends each name and records
    // that entry's cookie, so the next read_dir resumes after the last entry seen.
    auto take = [](const char *name, const void *, uint64_t, const tuvo_attr *, uint64_t c, void *arg) {
      auto *t = static_cast<std::pair<std::vector<std::string> *, uint64_t *> *>(arg);
      t->first->push_back(name);
      *t->second = c;
      return true;
    };
    std::pair<std::vector<std::string> *, uint64_t *> t = {&names, &cookie};
    while (!eof) {
      size_t before = names.size();
      if (!ok("list the directory", tuvo_client_read_dir(&ctx_, dir_.b, dir_.len, cookie, 0, take, &t, &eof, nullptr)))
        return false;
      // A call that adds no entries ends the loop even without eof.
      if (names.size() == before) break;
    }
    printf("%s/ holds:", o_.dir.c_str());
    for (const std::string &n : names) printf(" %s", n.c_str());
    printf("\n");
    return true;
  }

  bool rename_and_remove() {
    // The calls run left to right and stop at the first failure. The directory is removed last,
    // from root_, after both files in it.
    if (!ok("rename", tuvo_client_rename(&ctx_, dir_.b, dir_.len, "data", dir_.b, dir_.len, "data.old", nullptr,
                                         nullptr)) ||
        !ok("remove data.old", tuvo_client_remove(&ctx_, dir_.b, dir_.len, "data.old", nullptr)) ||
        !ok("remove small", tuvo_client_remove(&ctx_, dir_.b, dir_.len, "small", nullptr)) ||
        !ok("remove the directory", tuvo_client_remove(&ctx_, root_.b, root_.len, o_.dir.c_str(), nullptr)))
      return false;
    printf("renamed data to data.old, removed both files and %s/\n", o_.dir.c_str());
    return true;
  }

  const options &o_;
  tuvo_fs_ctx ctx_ = {};  // the superuser
  handle root_, dir_, data_, small_;
  // Filled by write_all and compared by read_all, which depends on write_all having run first.
  uint8_t written_[crypto_hash_sha256_BYTES] = {};
  double write_s_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  options o;
  if (parse(argc, argv, &o) < 0) {
    usage();
    return 2;
  }
  qov_process *p = nullptr;
  discov *d = nullptr;
  tuvo_client *client = nullptr;
  tuvo_fs *fs = nullptr;
  bool good = false;
  // sodium_init must succeed before randombytes_buf and the SHA-256 calls are used.
  if (sodium_init() < 0) return 1;
  tuvo_client_config cfg = {};
  // A random client id makes each run a distinct client to the cluster.
  randombytes_buf(&cfg.client_id, sizeof cfg.client_id);
  cfg.client_epoch = 1;
  cfg.ds_pool_size = 1;
  // Each setup step runs only if the one before returned 0. A negative rc is an errno value,
  // printed with strerror(-rc).
  int rc = qov_process_alloc_(&p);
  if (rc == 0) rc = qov_process_start(p, "example-loop");
  if (rc == 0) rc = discov_create(o.cluster.c_str(), nullptr, 0, p, &d);
  if (rc == 0) rc = tuvo_client_create(&cfg, d, p, &client);
  if (rc == 0) rc = tuvo_client_open_fs(client, o.share.c_str(), &fs);
  if (rc < 0) {
    fprintf(stderr, "tuvo-example: cannot open share %s of cluster %s: %s\n", o.share.c_str(), o.cluster.c_str(),
            strerror(-rc));
  } else {
    example e(o, fs);
    good = e.run();
  }
  // Teardown runs on every path, in the reverse order of setup, whether or not the walk ran.
  tuvo_client_close_fs(fs);
  tuvo_client_destroy(client);
  if (d && qov_move_to_coroutine(p) == 0) {  // discovery handles go in the loop's context
    discov_destroy(d);
    qov_move_from_coroutine();
  }
  qov_process_free(p);
  return good ? 0 : 1;
}
