// A list of lock servers with the file-system id each was found under:
// what ls_resolver_get_ls_list hands out (a copy, in no defined order).
#pragma once

#include <stdint.h>

#include "common/tuvo_ls_proto.h"
#include "qov_io/list.h"

// Where the lock server of one file system runs.
struct ls_addr_entry {  // 40 bytes
  uint64_t host_id;  // the lock server's host (its RPC peer id)
  uint64_t fs_id;    // 0 for a direct address
  ls_addr addr;
};

struct ls_list_item {
  qov_list link;
  ls_addr_entry entry;
  uint64_t fs_id;  // the id the entry was found under
};

struct ls_list {
  qov_list head;  // ls_list_item::link
};

void ls_list_init(ls_list *l);
// Frees every item.
void ls_list_fini(ls_list *l);
// Adds a copy of `e` at the front. 0 or -ENOMEM.
int ls_list_add_item(ls_list *l, uint64_t fs_id, const ls_addr_entry *e);
// Unlinks and frees `it`.
void ls_list_remove_item(ls_list *l, ls_list_item *it);

#define ls_list_for_each(l, it)                                                          \
  for (ls_list_item *it = qov_list_entry((l)->head.next, ls_list_item, link); \
       &it->link != &(l)->head; it = qov_list_entry(it->link.next, ls_list_item, link))
