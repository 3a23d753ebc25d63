// Where a data file lies in its vDisk's "ds/data" directory.
//
// A data file with file id F (the metadata server's inode number) has the
// relative path "h0/h1/name":
//   B    = F as 8 bytes, big-endian
//   H    = XXH3_64bits(B) (seed 0)
//   h0   = H & 0xff as two lower-case hex digits
//   h1   = (H >> 8) & 0xff as two lower-case hex digits
//   name = B as 16 lower-case hex digits ("%016lx" of F)
// so the files of a vDisk spread evenly over 65536 directories, which the
// preheater makes ahead and create makes on demand.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define DS_DATA_FILE_NAME_LEN 16u
#define DS_DATA_FILE_DIR_LEN 5u  // "h0/h1"
// "h0/h1/name" and its NUL.
#define DS_DATA_FILE_PATH_SIZE (DS_DATA_FILE_DIR_LEN + 1 + DS_DATA_FILE_NAME_LEN + 1)

// Writes "h0/h1" of `file_id` into buf; a buffer below 6 bytes is a broken
// invariant.
void make_data_file_dir_path(uint64_t file_id, char *buf, size_t size);
// Writes "h0/h1/name" of `file_id` (only "h0/h1" with dir_only) into buf; a
// buffer below DS_DATA_FILE_PATH_SIZE is a broken invariant.
void make_data_file_path_ex(uint64_t file_id, char *buf, size_t size, bool dir_only);
// The file id of a 16-digit data-file name: 0, or -EINVAL for any other
// text (*file_id untouched).
int ds_vdisk_data_file_name2file_id(const char *name, uint64_t *file_id);
