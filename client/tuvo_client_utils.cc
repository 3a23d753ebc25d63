#include "client/tuvo_client_utils.h"

#include <sys/random.h>

#include "client/tuvo_client.h"
#include "qov_io/assert.h"

uint64_t tuvo_make_default_verifier(void) {
  uint64_t v = 0;
  while (v == 0) QOV_ASSERT(getrandom(&v, sizeof(v), 0) == ssize_t(sizeof(v)));
  return v;
}

const char *tuvo_get_err_msg(uint32_t status) {
  static const char *const kText[] = {
      "No error",
      "The file already exists",
      "I/O error",
      "Invalid argument",
      "Operation not permitted",
      "File system not found",
      "File not found",
      "Not a directory",
      "Delay, try again later",
      "Conflicting change detected",
      "Server fault",
      "Directory not empty",
      "Buffer too small",
      "Value too large",
      "Not enough space",
      "Not implemented",
      "File too large",
      "File system is read-only",
  };
  static_assert(sizeof(kText) / sizeof(kText[0]) == TUVO_STATUS_MAX + 1);
  return status <= TUVO_STATUS_MAX ? kText[status] : "Unknown error code";
}
