// Hash maps and sets keyed by u64.
//
// qov_hashmap maps a key to a caller-owned pointer; qov_hashset holds keys.
// Neither is thread-safe: the owner serialises access. The map never frees
// the values; empty it (iterate, then destroy) before freeing what they
// point to. Iteration order is unspecified, and the callback must not
// insert into or remove from the table it walks (collect keys, then remove).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct qov_hashmap;
struct qov_hashset;

// `hint`: expected number of keys (0 if unknown). Caller owns the result;
// destroy(NULL) is a no-op. Allocation failure is fatal.
struct qov_hashmap *qov_hashmap_create(size_t hint);
void qov_hashmap_destroy(struct qov_hashmap *m);
// 0, or -EEXIST when the key is present (the stored value is kept).
int qov_hashmap_insert(struct qov_hashmap *m, uint64_t key, void *value);
// 0 with *value set (value may be NULL if only presence matters), or -ENOENT.
int qov_hashmap_lookup(const struct qov_hashmap *m, uint64_t key, void **value);
// 0 with the removed value in *value (may be NULL), or -ENOENT.
int qov_hashmap_remove(struct qov_hashmap *m, uint64_t key, void **value);
size_t qov_hashmap_count(const struct qov_hashmap *m);
// Calls fn for each entry; a non-zero return stops the walk and is returned.
typedef int (*qov_hashmap_fn)(void *arg, uint64_t key, void *value);
int qov_hashmap_iterate(const struct qov_hashmap *m, qov_hashmap_fn fn, void *arg);

struct qov_hashset *qov_hashset_create(size_t hint);
void qov_hashset_destroy(struct qov_hashset *s);
// 0, or -EEXIST.
int qov_hashset_insert(struct qov_hashset *s, uint64_t key);
// 1 when present, 0 when not.
int qov_hashset_contains(const struct qov_hashset *s, uint64_t key);
// 0, or -ENOENT.
int qov_hashset_remove(struct qov_hashset *s, uint64_t key);
size_t qov_hashset_count(const struct qov_hashset *s);
typedef int (*qov_hashset_fn)(void *arg, uint64_t key);
int qov_hashset_iterate(const struct qov_hashset *s, qov_hashset_fn fn, void *arg);

// The largest prime <= n (table sizes), or 0 when n < 2.
uint64_t qov_prev_prime(uint64_t n);
