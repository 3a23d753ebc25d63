/*
 * Owns the heap items of an intrusive qov list. Add copies an entry into a new item linked at the
 * head, remove unlinks and deletes one item, and fini keeps removing the front item until the list
 * is empty.
 */
#include "client/ls_list.h"

#include <errno.h>

#include <new>

void ls_list_init(ls_list *l) { qov_list_init(&l->head); }

void ls_list_fini(ls_list *l) {
  while (!qov_list_empty(&l->head)) ls_list_remove_item(l, qov_list_entry(l->head.next, ls_list_item, link));
}

int ls_list_add_item(ls_list *l, uint64_t fs_id, const ls_addr_entry *e) {
  auto *it = new (std::nothrow) ls_list_item{};
  if (!it) return -ENOMEM;
  it->entry = *e;
  it->fs_id = fs_id;
  qov_list_add_head(&l->head, &it->link);
  return 0;
}

void ls_list_remove_item(ls_list *, ls_list_item *it) {
  qov_list_del(&it->link);
  delete it;
}
