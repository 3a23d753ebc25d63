/*
 * Loads the cluster secret from a private key file into a domain, then computes and checks the
 * keyed BLAKE2b proofs of the RPC handshake with libsodium. The key file path comes from
 * process-wide state under one mutex: an explicit path, else the environment variable, else the
 * default. qov_auth_create_domain also initializes libsodium, and qov_auth_init_domain fills the
 * domain. The domain is marked ready only after its key loads, and qov_auth_check refuses every
 * proof until then. qov_auth_write_key_file writes a file in the format load_key accepts.
 */
#include "qov_auth/auth.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <sodium.h>

#include "qov_io/file.h"
#include "qov_io/log.h"

struct qov_auth_domain {
  std::string name;
  uint8_t key[QOV_AUTH_KEY_BYTES];
  bool ready = false;
};

namespace {

std::mutex g_key_mu;
std::string g_key_file;  // set by qov_auth_set_key_file; empty: env or default
// Backing store for the pointer qov_auth_key_file returns; each call overwrites it, so a caller
// must copy the text before the next call.
std::string g_key_file_shown;

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads and checks the key file. The secret itself is never logged.
int load_key(const char *path, uint8_t key[QOV_AUTH_KEY_BYTES]) {
  // O_NOFOLLOW makes a symbolic link at the path fail to open, so the owner and mode checks below
  // apply to the file itself.
  int fd = qov_open(path, O_RDONLY | O_NOFOLLOW, 0);
  if (fd < 0) {
    qov_log(QOV_LOG_ERROR, "Cannot open cluster key file %s: %s (errno %d)", path, strerror(-fd), -fd);
    return fd;
  }
  struct stat st;
  int rc = 0;
  char buf[128];
  ssize_t n = 0;
  if (fstat(fd, &st) < 0) {
    rc = -errno;
    goto out;
  }
  // Any group or other bit (mask 077), whether read, write or execute, is refused: 0600 and 0400
  // pass, 0640 fails. The owner must be the effective uid.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) || st.st_uid != geteuid()) {
    qov_log(QOV_LOG_ERROR,
            "Cluster key file %s must be a regular file owned by uid %u and readable by its owner only "
            "(mode %04o, owner %u)",
            path, unsigned(geteuid()), unsigned(st.st_mode & 07777), unsigned(st.st_uid));
    rc = -EPERM;
    goto out;
  }
  // One read of at most 128 bytes; a longer file gives 128 bytes, which then fails the length
  // check.
  n = qov_pread(fd, buf, sizeof(buf), 0);
  if (n < 0) {
    rc = int(n);
    goto out;
  }
  while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ')) n--;
  // Trailing newlines, carriage returns and spaces were trimmed first, so 64 digits plus a newline
  // (65 bytes) pass, while leading blanks do not.
  if (n != 2 * QOV_AUTH_KEY_BYTES) {
    rc = -EINVAL;
  } else {
    for (int i = 0; i < QOV_AUTH_KEY_BYTES; i++) {
      int hi = hexval(buf[2 * i]), lo = hexval(buf[2 * i + 1]);
      if (hi < 0 || lo < 0) {
        rc = -EINVAL;
        break;
      }
      key[i] = uint8_t(hi << 4 | lo);
    }
  }
  if (rc == -EINVAL)
    qov_log(QOV_LOG_ERROR, "Cluster key file %s must hold exactly %d hexadecimal digits", path,
            2 * QOV_AUTH_KEY_BYTES);
out:
  // The buffer held the secret's text, so it is wiped on every path, including the early gotos.
  sodium_memzero(buf, sizeof(buf));
  qov_close(fd);
  return rc;
}

void make_proof(const qov_auth_domain *d, char role, const uint8_t cluster_id[16], const uint8_t cn[32],
                const uint8_t sn[32], uint8_t out[32]) {
  static const char kTag[] = "tuvo-rpc-auth-v1";
  crypto_generichash_state st;
  crypto_generichash_init(&st, d->key, sizeof(d->key), QOV_AUTH_PROOF_BYTES);
  crypto_generichash_update(&st, reinterpret_cast<const uint8_t *>(kTag), sizeof(kTag) - 1);
  // The name is at most 255 bytes because qov_auth_init_domain refuses longer ones, so its length
  // fits the one-byte prefix. The prefix keeps the name and the fixed-size fields after it from
  // sliding into each other.
  uint8_t r = uint8_t(role), len = uint8_t(d->name.size());
  crypto_generichash_update(&st, &r, 1);
  crypto_generichash_update(&st, &len, 1);
  crypto_generichash_update(&st, reinterpret_cast<const uint8_t *>(d->name.data()), d->name.size());
  crypto_generichash_update(&st, cluster_id, 16);
  crypto_generichash_update(&st, cn, QOV_AUTH_NONCE_BYTES);
  crypto_generichash_update(&st, sn, QOV_AUTH_NONCE_BYTES);
  crypto_generichash_final(&st, out, QOV_AUTH_PROOF_BYTES);
}

}  // namespace

void qov_auth_set_key_file(const char *path) {
  std::lock_guard lk(g_key_mu);
  g_key_file = path ? path : "";
}

const char *qov_auth_key_file(void) {
  std::lock_guard lk(g_key_mu);
  if (!g_key_file.empty()) {
    g_key_file_shown = g_key_file;
  } else {
    const char *env = getenv(QOV_AUTH_KEY_FILE_ENV);
    g_key_file_shown = env && *env ? env : QOV_AUTH_DEFAULT_KEY_FILE;
  }
  return g_key_file_shown.c_str();
}

int qov_auth_create_domain(qov_auth_domain **out) {
  if (sodium_init() < 0) return -EIO;
  *out = new (std::nothrow) qov_auth_domain;
  return *out ? 0 : -ENOMEM;
}

int qov_auth_init_domain(qov_auth_domain *d, const char *name) {
  if (strlen(name) > QOV_AUTH_NAME_MAX) return -ENAMETOOLONG;
  // Copied at once because the next qov_auth_key_file call reuses the returned pointer.
  std::string path = qov_auth_key_file();
  int rc = load_key(path.c_str(), d->key);
  if (rc < 0) return rc;
  d->name = name;
  d->ready = true;
  return 0;
}

void qov_auth_destroy_domain(qov_auth_domain *d) {
  if (!d) return;
  sodium_memzero(d->key, sizeof(d->key));
  delete d;
}

const char *qov_auth_domain_name(const qov_auth_domain *d) { return d->name.c_str(); }

void qov_auth_new_nonce(uint8_t nonce[QOV_AUTH_NONCE_BYTES]) { randombytes_buf(nonce, QOV_AUTH_NONCE_BYTES); }

void qov_auth_proof(const qov_auth_domain *d, char role, const uint8_t cluster_id[16], const uint8_t cn[32],
                    const uint8_t sn[32], uint8_t proof[32]) {
  make_proof(d, role, cluster_id, cn, sn, proof);
}

bool qov_auth_check(const qov_auth_domain *d, char role, const uint8_t cluster_id[16], const uint8_t cn[32],
                    const uint8_t sn[32], const uint8_t proof[32]) {
  if (!d->ready) return false;
  uint8_t want[QOV_AUTH_PROOF_BYTES];
  make_proof(d, role, cluster_id, cn, sn, want);
  return crypto_verify_32(want, proof) == 0;
}

int qov_auth_write_key_file(const char *path) {
  if (sodium_init() < 0) return -EIO;
  uint8_t key[QOV_AUTH_KEY_BYTES];
  randombytes_buf(key, sizeof(key));
  char text[2 * QOV_AUTH_KEY_BYTES + 1];
  // Each snprintf writes two digits and a NUL. That NUL falls on the next pair's first byte and is
  // overwritten; the last one, at index 64, is replaced by the newline, so all 65 bytes written
  // hold no NUL.
  for (int i = 0; i < QOV_AUTH_KEY_BYTES; i++) snprintf(text + 2 * i, 3, "%02x", key[i]);
  text[2 * QOV_AUTH_KEY_BYTES] = '\n';
  sodium_memzero(key, sizeof(key));
  std::string tmp = std::string(path) + ".tmp";
  int fd = qov_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  int rc = fd;
  if (fd >= 0) {
    ssize_t n = qov_pwrite_all(fd, text, sizeof(text), 0);
    // fsync comes before rename so the file under the final name already holds its digits.
    rc = n < 0 ? int(n) : qov_fsync(fd);
    qov_close(fd);
    if (rc == 0 && rename(tmp.c_str(), path) < 0) rc = -errno;
    if (rc < 0) unlink(tmp.c_str());
  }
  sodium_memzero(text, sizeof(text));
  return rc;
}
