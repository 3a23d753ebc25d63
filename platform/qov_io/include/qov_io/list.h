// Intrusive doubly linked list (circular, with a head node) and its sort.
//
// The caller embeds a struct qov_list in its objects and keeps one more as
// the list head; qov_list_entry() gets back to the object. Nothing here
// allocates or locks.
#pragma once

#include <stddef.h>

struct qov_list {
  struct qov_list *next, *prev;
};

#define qov_list_entry(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))
#define qov_list_for_each(pos, head) for ((pos) = (head)->next; (pos) != (head); (pos) = (pos)->next)

static inline void qov_list_init(struct qov_list *head) { head->next = head->prev = head; }
static inline int qov_list_empty(const struct qov_list *head) { return head->next == head; }

static inline void qov_list_insert_between(struct qov_list *n, struct qov_list *prev, struct qov_list *next) {
  n->prev = prev;
  n->next = next;
  prev->next = n;
  next->prev = n;
}
static inline void qov_list_add_head(struct qov_list *head, struct qov_list *n) {
  qov_list_insert_between(n, head, head->next);
}
static inline void qov_list_add_tail(struct qov_list *head, struct qov_list *n) {
  qov_list_insert_between(n, head->prev, head);
}
// Unlinks `n`; it is left self-linked, so qov_list_empty(n) is true after.
static inline void qov_list_del(struct qov_list *n) {
  n->prev->next = n->next;
  n->next->prev = n->prev;
  qov_list_init(n);
}

// <0, 0, >0 as a orders before, equal to or after b.
typedef int (*qov_list_cmp_fn)(void *arg, const struct qov_list *a, const struct qov_list *b);
// Sorts the list in place, stable (equal elements keep their order),
// O(n log n) compares, no allocation.
void qov_list_sort(struct qov_list *head, qov_list_cmp_fn cmp, void *arg);
