// Shared set-up of the fuzz targets; see fuzz_env.h.
#include "fuzz/fuzz_env.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "fuzz/fuzz_target.h"
#include "qov_auth/auth.h"
#include "qov_io/coroutine.h"
#include "qov_io/log.h"
#include "qov_io/process.h"

// Zero-pads short inputs to 24 bytes, so header fields read at fixed offsets lie inside the
// message: a 10-byte input becomes 24 bytes. Longer inputs stay whole.
std::string fuzz_input_msg(const uint8_t *data, size_t size) {
  std::string m(reinterpret_cast<const char *>(data), size);
  if (m.size() < 24) m.resize(24);
  return m;
}

// The first chunk of the input is the request; all that follows becomes the reply's body.
fuzz_exchange fuzz_input_exchange(const uint8_t *data, size_t size) {
  fuzz_reader in(data, size);
  fuzz_exchange x;
  std::string req = in.chunk();
  x.request = fuzz_input_msg(reinterpret_cast<const uint8_t *>(req.data()), req.size());
  // The reply starts with 24 zero bytes, a header the input does not supply.
  x.reply = std::string(24, '\0') + in.rest();
  return x;
}

// Lays out an input that fuzz_input_exchange splits back into this request and reply body.
std::string fuzz_exchange_seed(const std::string &request, const std::string &reply_body) {
  std::string in;
  fuzz_put_chunk(&in, request);
  return in + reply_body;
}

void fuzz_fail(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fprintf(stderr, "fuzz: property broken: ");
  vfprintf(stderr, fmt, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  // abort() ends the process, so the fuzzer records the input as a crash.
  abort();
}

namespace {

// Texts whose log lines are counted, and the counts.
struct log_watch {
  // Guards `texts`, which both on_line and fuzz_log_count read and change.
  std::mutex mu;
  std::vector<std::pair<std::string, uint64_t>> texts;
};

log_watch &watch() {
  static auto *w = new log_watch;  // lines may come while the process ends
  return *w;
}

bool g_print_log = false;  // FUZZ_LOG set

// Counts the watched lines; prints them all with FUZZ_LOG.
void on_line(int level, const char *text, size_t len) {
  if (g_print_log) fprintf(stderr, "log %d %.*s\n", level, int(len), text);
  log_watch &w = watch();
  std::lock_guard<std::mutex> g(w.mu);
  // A substring match; a line that contains several watched texts counts for each of them.
  for (auto &[t, n] : w.texts)
    if (memmem(text, len, t.data(), t.size())) n++;
}

[[noreturn]] void die(const char *what, int err) {
  fprintf(stderr, "fuzz: %s: %s\n", what, strerror(err));
  // Set-up failures end the process with status 1 and the errno text.
  exit(1);
}

struct scratch {
  std::string path;
  scratch() {
    const char *base = getenv("FUZZ_DIR");
    // Placed under FUZZ_DIR when it is set and non-empty, else under /dev/shm; mkdtemp replaces
    // the XXXXXX.
    std::string tmpl = std::string(base && *base ? base : "/dev/shm") + "/tuvo_fuzz.XXXXXX";
    if (!mkdtemp(tmpl.data())) die("mkdtemp", errno);
    path = tmpl;
  }
  ~scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

// The set-up of a target that needs nothing more than a quiet log; a
// target with more to do defines its own.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_quiet_logs();
  return 0;
}

// The first call for a text registers it and returns 0; later calls return the lines seen since
// then, so lines logged before registration are never counted.
uint64_t fuzz_log_count(const char *text) {
  log_watch &w = watch();
  std::lock_guard<std::mutex> g(w.mu);
  for (auto &[t, n] : w.texts)
    if (t == text) return n;
  w.texts.emplace_back(text, 0);
  return 0;
}

void fuzz_quiet_logs() {
  const char *v = getenv("FUZZ_LOG");
  // Printing stays off when FUZZ_LOG is unset, empty or "0".
  g_print_log = v && *v && strcmp(v, "0") != 0;
  qov_set_log_level(g_print_log ? QOV_LOG_TRACE : QOV_LOG_DEBUG);
  qov_set_log_handler(on_line);
}

qov_process *fuzz_loop(unsigned file_jobs) {
  // Initialized once, so only the first call's file_jobs takes effect; later arguments are
  // ignored.
  static qov_process *p = [file_jobs] {
    qov_process *q = nullptr;
    if (int rc = qov_process_alloc_(&q)) die("qov_process_alloc_", -rc);
    qov_process_set_file_jobs(q, file_jobs);
    if (int rc = qov_process_start(q, "fuzz-evloop")) die("qov_process_start", -rc);
    // At a normal exit the loop ends before the statics it uses go.
    atexit([] { qov_process_free(fuzz_loop()); });
    return q;
  }();
  return p;
}

// Runs fn as a coroutine on the loop and joins it; the result is the creation error if creation
// fails, else fn's return value.
int fuzz_run_co(const std::function<int()> &fn) {
  int rc = 0;
  fuzz_in_loop([&] {
    qov_co *co = nullptr;
    auto tramp = [](void *a) { return (*static_cast<const std::function<int()> *>(a))(); };
    // The trampoline takes a void *, hence the const_cast; fn is only called through it.
    int r = qov_co_create(fuzz_loop(), tramp, const_cast<std::function<int()> *>(&fn), nullptr, &co);
    rc = r < 0 ? r : qov_co_join(co);
  });
  return rc;
}

void fuzz_in_loop(const std::function<void()> &fn) {
  // fn runs after the caller moves onto the loop, and the caller moves back once fn returns.
  if (int rc = qov_move_to_coroutine(fuzz_loop())) die("qov_move_to_coroutine", -rc);
  fn();
  qov_move_from_coroutine();
}

const std::string &fuzz_scratch_dir() {
  static scratch s;
  return s.path;
}

int fuzz_write_file(const std::string &path, const std::string &bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  size_t off = 0;
  // Loops over short writes until every byte is written; any write error closes the file and
  // returns -errno.
  while (off < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      int e = errno;
      close(fd);
      return -e;
    }
    off += size_t(n);
  }
  return close(fd) == 0 ? 0 : -errno;
}

int fuzz_memfd(const std::string &bytes) {
  int fd = memfd_create("fuzz", MFD_CLOEXEC);
  if (fd < 0) return -errno;
  if (!bytes.empty() && pwrite(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) {
    // A short pwrite that leaves errno at 0 is reported as EIO.
    int e = errno ? errno : EIO;
    close(fd);
    return -e;
  }
  return fd;
}

void fuzz_use_cluster_key() {
  static std::once_flag once;
  // The key file is written and installed only once per process, however many targets ask for it.
  std::call_once(once, [] {
    std::string key = fuzz_scratch_dir() + "/cluster.key";
    if (int rc = qov_auth_write_key_file(key.c_str())) die("qov_auth_write_key_file", -rc);
    qov_auth_set_key_file(key.c_str());
  });
}

int fuzz_init_isolated() {
  fuzz_enter_namespaces();
  fuzz_quiet_logs();
  return 0;
}

void fuzz_enter_namespaces() {
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) die("unshare (run as root)", errno);
  // Recursively private, so mounts made in this namespace do not propagate back to the host.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("mount --make-rprivate /", errno);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq ifr = {};
  strcpy(ifr.ifr_name, "lo");
  // A new network namespace starts with its loopback down; it is brought up so local connections
  // work.
  if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) != 0) die("loopback", errno);
  ifr.ifr_flags |= IFF_UP;
  if (ioctl(s, SIOCSIFFLAGS, &ifr) != 0) die("loopback up", errno);
  close(s);
}

void fuzz_mount_tmpfs(const std::string &path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0755") != 0) die(path.c_str(), errno);
}
