// Public extended-attribute names and name lists (see tuvo_xattr.h).
#include "common/tuvo_xattr.h"

#include <errno.h>
#include <string.h>
#include <sys/types.h>
#include <sys/xattr.h>

#include <algorithm>

#include "qov_io/alloc.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"

// Heap buffer sizes: start at the kernel's list limit (XATTR_LIST_MAX), so
// one more call normally suffices; grow in case a file system allows more.
#define TUVO_XATTR_LIST_HEAP_MIN 65536

int tuvo_xattr_public2actual_attr_name(const char *public_name, char *buf, size_t size) {
  size_t len = strlen(public_name);
  if (size < len + TUVO_XATTR_PREFIX_LEN + 1) return -ENAMETOOLONG;
  memcpy(buf, TUVO_XATTR_PREFIX, TUVO_XATTR_PREFIX_LEN);
  memcpy(buf + TUVO_XATTR_PREFIX_LEN, public_name, len + 1);
  return 0;
}

const char *tuvo_xattr_get_public_attr_name(const char *actual_name) {
  if (strncmp(actual_name, TUVO_XATTR_PREFIX, TUVO_XATTR_PREFIX_LEN) != 0) return NULL;
  return actual_name + TUVO_XATTR_PREFIX_LEN;
}

void tuvo_xattr_list_init(struct tuvo_xattr_list *list) {
  list->heap = NULL;
  list->first = NULL;
  list->end = NULL;
}

void tuvo_xattr_list_fini(struct tuvo_xattr_list *list) {
  qov_free(list->heap);
  tuvo_xattr_list_init(list);
}

size_t tuvo_xattr_list_size(const struct tuvo_xattr_list *list) {
  return list->first ? (size_t)(list->end - list->first) : 0;
}

const char *tuvo_xattr_list_get_first(const struct tuvo_xattr_list *list) { return list->first; }

const char *tuvo_xattr_list_get_next(const struct tuvo_xattr_list *list, const char *name) {
  QOV_ASSERT(name != NULL);
  const char *next = name + strlen(name) + 1;
  return next < list->end ? next : NULL;
}

int tuvo_xattr_list_read(int fd, struct tuvo_xattr_list *list) {
  QOV_ASSERT(list->heap == NULL);
  char *buf = list->inline_buf;
  size_t size = sizeof(list->inline_buf);
  ssize_t n;
  while ((n = flistxattr(fd, buf, size)) < 0 && errno == ERANGE) {
    // The names grew past the buffer (possibly between two calls): retry
    // with a larger heap buffer.
    size = std::max<size_t>(buf == list->inline_buf ? 0 : 2 * size, TUVO_XATTR_LIST_HEAP_MIN);
    list->heap = (char *)qov_realloc(list->heap, size);
    buf = list->heap;
  }
  if (n < 0) return -errno;
  if (n == 0) {
    list->first = list->end = NULL;
    return 0;
  }
  if (buf[n - 1] != '\0') {
    qov_log(QOV_LOG_WARN, "Corrupted xattr list");
    return -EIO;
  }
  list->first = buf;
  list->end = buf + n;
  return 0;
}
