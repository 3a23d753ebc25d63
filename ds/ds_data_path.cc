/*
 * Builds a data file's hashed relative path from its id, or only its directory part, and parses a
 * data-file name back into the id.
 */
#include "ds/ds_data_path.h"

#include <endian.h>
#include <errno.h>
#include <stdio.h>
#include <xxhash.h>

#include "common/tuvo_utils.h"
#include "qov_io/assert.h"

void make_data_file_dir_path(uint64_t file_id, char *buf, size_t size) {
  QOV_ASSERT(size >= DS_DATA_FILE_DIR_LEN + 1);
  // Hashing the big-endian bytes makes the directory independent of host byte order.
  uint64_t be = htobe64(file_id);
  uint64_t h = XXH3_64bits(&be, sizeof(be));
  snprintf(buf, size, "%02x/%02x", (unsigned)(h & 0xff), (unsigned)((h >> 8) & 0xff));
}

void make_data_file_path_ex(uint64_t file_id, char *buf, size_t size, bool dir_only) {
  QOV_ASSERT(size >= DS_DATA_FILE_PATH_SIZE);
  make_data_file_dir_path(file_id, buf, size);
  if (dir_only) return;
  // Writes at offset 5, over the NUL left by the directory part.
  snprintf(buf + DS_DATA_FILE_DIR_LEN, size - DS_DATA_FILE_DIR_LEN, "/%016lx", (unsigned long)file_id);
}

int ds_vdisk_data_file_name2file_id(const char *name, uint64_t *file_id) {
  uint64_t be;
  int rc = tuvo_hex_to_bin(name, &be, sizeof(be));
  if (rc < 0) return rc;
  *file_id = be64toh(be);
  return 0;
}
