// The volume's data vDisks: the list that the start program writes to
// "data_vdisk_list" and the server reads once when it loads the volume.
//
// File format: text lines, each cut at its first CR or LF and at most 1023
// characters long. A line that begins with "#" or ";" is a comment; every
// other line holds one vDisk id in hexadecimal (leading white space and a
// "0x" prefix allowed, text after the number ignored). An empty line, a
// line without a number, a signed number and an id given twice are
// refused.
//
// (L1) The list is sorted ascending and holds each id once: a vDisk's
//      position in it is its vDisk index everywhere (requests, handles,
//      data-server targets, usage, replication), and an id listed twice
//      would be placed, and mounted, on two data servers at once.
#pragma once

#include <stdint.h>

#include <vector>

#define TUVO_VDISK_LIST_LINE_MAX 1023

struct tuvo_vdisk_list {
  std::vector<uint64_t> ids;  // (L1)
};

// Reads `path` into the empty `list`. 0; the open's -errno (logged as a
// warning); or -EINVAL for a bad line (logged with its 1-based number),
// the list left empty.
int tuvo_vdisk_list_load(const char *path, tuvo_vdisk_list *list);
void tuvo_vdisk_list_sort(tuvo_vdisk_list *list);
// The vDisk index of `id`, or -1.
int tuvo_vdisk_list_index(const tuvo_vdisk_list *list, uint64_t id);
