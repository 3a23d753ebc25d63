/*
 * Loads the data vDisk list from its text file, one hexadecimal id per line, and keeps it sorted
 * so that an id's position is its index. Loading reads the file line by line, skips comment lines
 * and parses the rest with parse_id. It then sorts the ids and refuses a repeated id. Lookups use
 * binary search, so they rely on the list being sorted.
 */
#include "mds/vdisk_list.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "qov_io/assert.h"
#include "qov_io/log.h"

namespace {

// One id line: 0 with *id, or -EINVAL.
int parse_id(const char *line, uint64_t *id) {
  const char *p = line;
  while (isspace((unsigned char)*p)) p++;
  // An optional "0x" or "0X" prefix is skipped; a lone "0x" then fails the hex-digit check below.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
  // This refuses an empty line, a sign and a line without a number: "-5" and "" both fail here.
  // Characters after the digits are left unchecked.
  if (!isxdigit((unsigned char)*p)) return -EINVAL;
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(p, &end, 16);
  if (errno == ERANGE) return -EINVAL;
  *id = v;
  return 0;
}

}  // namespace

int tuvo_vdisk_list_load(const char *path, tuvo_vdisk_list *list) {
  QOV_ASSERT(list->ids.empty());
  FILE *f = fopen(path, "re");
  if (!f) {
    int err = errno;
    qov_log(QOV_LOG_WARN, "Cannot open %s: %s (errno %d)", path, strerror(err), err);
    return -err;
  }
  // The buffer holds a 1023-character line plus its newline and the terminating NUL. A
  // 1024-character line fills it with no newline, so fgets stops early.
  char buf[TUVO_VDISK_LIST_LINE_MAX + 2];
  int lineno = 0, rc = 0;
  while (rc == 0 && fgets(buf, sizeof buf, f)) {
    lineno++;
    size_t len = strcspn(buf, "\r\n");
    // A line is whole when a CR or LF was found, or when the last line ends without one at end of
    // file. Otherwise fgets cut it off.
    bool whole = buf[len] != 0 || feof(f);
    buf[len] = 0;
    if (!whole) {
      rc = -EINVAL;  // longer than a line may be
    } else if (buf[0] == '#' || buf[0] == ';') {
      continue;
    } else {
      uint64_t id;
      rc = parse_id(buf, &id);
      if (rc < 0) qov_log(QOV_LOG_ERROR, "Invalid VDisk ID: %s", buf);
      if (rc == 0) list->ids.push_back(id);
    }
  }
  fclose(f);
  tuvo_vdisk_list_sort(list);
  if (rc == 0 && std::adjacent_find(list->ids.begin(), list->ids.end()) != list->ids.end()) {
    qov_log(QOV_LOG_ERROR, "VDisk ID %016lx is listed twice in %s",
            (unsigned long)*std::adjacent_find(list->ids.begin(), list->ids.end()), path);
    // No single line is at fault for a repeated id, so the line-number message below is skipped.
    lineno = 0;
    rc = -EINVAL;
  }
  if (rc < 0) {
    if (lineno > 0) qov_log(QOV_LOG_ERROR, "Failed to parse line %d of file %s", lineno, path);
    list->ids.clear();
  }
  return rc;
}

void tuvo_vdisk_list_sort(tuvo_vdisk_list *list) { std::sort(list->ids.begin(), list->ids.end()); }

int tuvo_vdisk_list_index(const tuvo_vdisk_list *list, uint64_t id) {
  auto it = std::lower_bound(list->ids.begin(), list->ids.end(), id);
  return it != list->ids.end() && *it == id ? int(it - list->ids.begin()) : -1;
}
