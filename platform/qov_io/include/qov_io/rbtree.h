// Intrusive red-black tree over nodes embedded in the caller's objects.
//
// The caller embeds a struct qov_rb_node in its object, orders objects with a
// compare callback, and gets back to the object with qov_rb_entry(). The tree
// allocates nothing and never frees a node. Keys are unique: inserting an
// object equal to one in the tree inserts nothing and returns the one there.
// Not thread-safe. A qov_rb_tree must not be moved or copied once
// initialised (its root points back at it).
//
// Costs: insert, remove, lookup, lower bound O(log n); first, last, count
// O(1); next, prev amortised O(1).
#pragma once

#include <stddef.h>

struct qov_rb_node {
  struct qov_rb_node *parent, *left, *right;
  int color;
};

// <0, 0, >0 as a orders before, equal to or after b.
typedef int (*qov_rb_cmp_fn)(const struct qov_rb_node *a, const struct qov_rb_node *b);
// <0, 0, >0 as `key` orders before, equal to or after the object of `n`.
typedef int (*qov_rb_key_cmp_fn)(const void *key, const struct qov_rb_node *n);

struct qov_rb_tree {
  struct qov_rb_node header;  // sentinel: parent = root, left = first, right = last
  qov_rb_cmp_fn cmp;
  size_t count;
};

#define qov_rb_entry(ptr, type, member) ((type *)((char *)(ptr) - offsetof(type, member)))

void qov_rb_init(struct qov_rb_tree *t, qov_rb_cmp_fn cmp);
// NULL when `n` was inserted; else the equal node already there (n untouched).
struct qov_rb_node *qov_rb_insert(struct qov_rb_tree *t, struct qov_rb_node *n);
// `n` must be in `t`.
void qov_rb_remove(struct qov_rb_tree *t, struct qov_rb_node *n);
// Smallest / largest node, NULL when empty.
struct qov_rb_node *qov_rb_first(const struct qov_rb_tree *t);
struct qov_rb_node *qov_rb_last(const struct qov_rb_tree *t);
// Neighbours of `n` (in `t`), NULL past either end.
struct qov_rb_node *qov_rb_next(const struct qov_rb_tree *t, const struct qov_rb_node *n);
struct qov_rb_node *qov_rb_prev(const struct qov_rb_tree *t, const struct qov_rb_node *n);
// The node equal to `key`, or NULL.
struct qov_rb_node *qov_rb_lookup(const struct qov_rb_tree *t, const void *key, qov_rb_key_cmp_fn cmp);
// The first node not ordered before `key`, or NULL.
struct qov_rb_node *qov_rb_lower_bound(const struct qov_rb_tree *t, const void *key, qov_rb_key_cmp_fn cmp);

static inline size_t qov_rb_count(const struct qov_rb_tree *t) { return t->count; }
static inline int qov_rb_empty(const struct qov_rb_tree *t) { return t->count == 0; }
