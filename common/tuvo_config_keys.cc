/*
 * Reads a configuration file into an owned handle and maps a key getter's result to go-on or
 * -EINVAL. It also parses the two journal keys that both servers share. The journal error mode's
 * number is its index in one name table, so parsing a name and naming a number always agree.
 */
#include "common/tuvo_config_keys.h"

#include <errno.h>
#include <string.h>

#include "qov_io/config.h"
#include "qov_io/log.h"

namespace {

// The order here fixes the mode numbers: fail is 0, read-only is 1 and reset is 2.
const char *const kErrorModes[] = {"fail", "read-only", "reset"};
constexpr uint32_t kErrorModeCount = sizeof kErrorModes / sizeof kErrorModes[0];

}  // namespace

int tuvo_config_read_file(const char *path, tuvo_config_ptr *out) {
  // If the merge fails, the unique_ptr frees the handle and *out is left unchanged.
  tuvo_config_ptr c(qov_config_create(), qov_config_destroy);
  if (!c) return -ENOMEM;
  int rc = qov_config_merge_file(c.get(), path);
  if (rc < 0) {
    qov_log(QOV_LOG_WARN, "Failed to read configuration file %s: %s (errno %d)", path, strerror(-rc), -rc);
    return rc;
  }
  *out = std::move(c);
  return 0;
}

int tuvo_config_key_result(int rc, const char *key, const char *path) {
  // A missing key is not an error, so the caller keeps its default value.
  if (rc == 0 || rc == QOV_CONFIG_ENOKEY) return 0;
  qov_log(QOV_LOG_ERROR, "Failed to find or parse \"%s\" in config file %s", key, path);
  return -EINVAL;
}

int tuvo_parse_journal_size(const char *text, uint64_t *bytes) {
  uint64_t v = 0;
  int rc = parse_diskspace(text, &v);
  // A zero size that parses is still refused. Nothing is written to *bytes unless the call
  // succeeds.
  if (rc == 0 && v == 0) rc = -EINVAL;
  if (rc == 0) *bytes = v;
  return rc;
}

int tuvo_parse_journal_error_mode(const char *text, uint32_t *mode) {
  // Matching is exact and case-sensitive, so "Reset" or "fail " gives -EINVAL.
  for (uint32_t m = 0; m < kErrorModeCount; m++) {
    if (strcmp(text, kErrorModes[m]) == 0) {
      *mode = m;
      return 0;
    }
  }
  return -EINVAL;
}

const char *tuvo_journal_error_mode_name(uint32_t mode) {
  return mode < kErrorModeCount ? kErrorModes[mode] : "unknown";
}
