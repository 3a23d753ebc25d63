/*
 * Holds the process-wide critical-error mode, the recovery checks that request handlers run on a
 * volume, the bounds check for strings inside request messages, and lower-case folding of names
 * through libunistring. Each volume check first brings the recovery's outcome into the volume's
 * flags, then loads the flags once, so a single snapshot decides the answer.
 */
#include "mds/mds_utils.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unicase.h>
#include <unistr.h>

#include <atomic>

#include "common/tuvo_mds_proto.h"
#include "mds/volume/tuvo_volume.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"

namespace {

// The mode is atomic because recovery can switch it while other threads call mds_critical.
std::atomic<int> g_crit_mode{MDS_CRIT_FATAL};

constexpr uint32_t kRecovering = TUVO_VOLUME_RECOVERY_PENDING | TUVO_VOLUME_RECOVERY_RUNNING;

// Reads wait for the recovery as writes do, with the same line.
uint32_t unavailable(tuvo_volume *v) {
  // Reads get the same "for writing" warning line as writes.
  qov_log(QOV_LOG_WARN, "Volume \"%s\" is temporarily unavailable for writing", v->name);
  return MDS_ERR_DELAY;
}

}  // namespace

void mds_set_crit_error_mode(int mode) {
  QOV_ASSERT(mode == MDS_CRIT_FATAL || mode == MDS_CRIT_RETURN);
  g_crit_mode.store(mode);
}

void mds_critical(const char *fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  // Messages longer than 1023 bytes are truncated.
  vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  qov_log_str(QOV_LOG_ERROR, text);
  if (g_crit_mode.load() == MDS_CRIT_FATAL) qov_fatal("Fatal error encountered");
}

uint32_t verify_volume_writable(struct tuvo_volume *v) {
  _tuvo_volume_sync_recovery_state(v);
  uint32_t flags = v->flags.load();
  if (flags & TUVO_VOLUME_RECOVERY_FAILED) {
    qov_log(QOV_LOG_WARN, "Volume \"%s\" is read-only", v->name);
    return MDS_ERR_ROFS;
  }
  // A failed recovery takes precedence: flags that have both the failed bit and a recovering bit
  // answer MDS_ERR_ROFS.
  return flags & kRecovering ? unavailable(v) : MDS_OK;
}

uint32_t verify_volume_readable(struct tuvo_volume *v) {
  _tuvo_volume_sync_recovery_state(v);
  uint32_t flags = v->flags.load();
  // When the failed bit is set, the answer is MDS_OK even if a recovering bit is still set.
  return (flags & kRecovering) && !(flags & TUVO_VOLUME_RECOVERY_FAILED) ? unavailable(v) : MDS_OK;
}

bool mds_check_msg_str(const char *str, const void *msg, size_t msg_len) {
  const char *begin = static_cast<const char *>(msg);
  // The range check comes first, so memchr never reads outside the message. For example, msg_len 5
  // and str at msg+3 means memchr scans only 2 bytes.
  if (str < begin || str >= begin + msg_len) return false;
  return memchr(str, '\0', size_t(begin + msg_len - str)) != nullptr;
}

int utf8_to_lower_case(const char *name, char *buf, size_t size) {
  if (size == 0) return -E2BIG;
  size_t n = strlen(name);
  if (u8_check(reinterpret_cast<const uint8_t *>(name), n)) return -EINVAL;
  // The library writes into buf when the result fits `len` bytes, else
  // into a buffer of its own, which means the result is too long for us.
  size_t len = size - 1;
  uint8_t *out = u8_tolower(reinterpret_cast<const uint8_t *>(name), n, nullptr,
                            nullptr, reinterpret_cast<uint8_t *>(buf), &len);
  // A null result carries the library's errno.
  if (!out) return -errno;
  if (out != reinterpret_cast<uint8_t *>(buf)) {
    free(out);
    return -E2BIG;
  }
  buf[len] = '\0';
  return 0;
}

int mds_make_fs_name(const char *name, char *buf, size_t size) {
  int rc = utf8_to_lower_case(name, buf, size);
  if (rc == 0)
    qov_log(5, "Converted filename \"%s\" -> \"%s\"", name, buf);
  else
    qov_log(QOV_LOG_WARN, "Failed to convert filename \"%s\" to lower case: %s (errno %d)", name,
            strerror(-rc), -rc);
  return rc;
}
