/*
 * Tests an intrusive red-black tree against std::set under random inserts and removals, then the
 * stable sort of an intrusive list. The tree stores qov_rb_node members embedded in items and
 * orders them with a node comparator. Lookups and lower bounds instead take a raw key with a
 * separate key comparator.
 */
#include "qov_io/rbtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "qov_io/list.h"

namespace {

// The node is embedded in the item, and qov_rb_entry recovers the enclosing item from a node
// pointer.
struct item {
  uint64_t key;
  qov_rb_node node;
};

int item_cmp(const qov_rb_node *a, const qov_rb_node *b) {
  uint64_t x = qov_rb_entry(a, item, node)->key, y = qov_rb_entry(b, item, node)->key;
  // Comparing rather than subtracting keeps uint64 keys from wrapping: x > y yields 1 or 0, so the
  // result is always -1, 0 or 1.
  return x < y ? -1 : x > y;
}

// This compares a search key, passed by address, against a node; it is the form used by lookup and
// lower_bound.
int key_cmp(const void *k, const qov_rb_node *n) {
  uint64_t x = *(const uint64_t *)k, y = qov_rb_entry(n, item, node)->key;
  return x < y ? -1 : x > y;
}

uint64_t key_of(const qov_rb_node *n) { return qov_rb_entry(n, item, node)->key; }

// Random inserts and removals against std::set; after each batch the whole
// order, both directions, lookups and lower bounds must agree.
TEST(Rbtree, MatchesStdSetUnderRandomOperations) {
  qov_rb_tree t;
  qov_rb_init(&t, item_cmp);
  EXPECT_EQ(qov_rb_first(&t), nullptr);
  EXPECT_EQ(qov_rb_last(&t), nullptr);
  std::set<uint64_t> ref;
  // Items are indexed by key and allocated on first use, then reused after removal. This keeps
  // each node's address stable while it is linked.
  std::vector<std::unique_ptr<item>> items(2000);  // key space: 0..1999, even ones only
  std::mt19937 rng(3);
  for (int round = 0; round < 40; round++) {
    for (int op = 0; op < 500; op++) {
      // Only even keys 0..1998 are used, so the odd keys checked later are always absent.
      uint64_t k = (rng() % 1000) * 2;
      // A nonzero remainder (two cases in three) inserts; otherwise the key is removed if present.
      if (rng() % 3) {
        if (!items[k]) items[k] = std::make_unique<item>(item{k, {}});
        // Insert returns the already linked node for an equal key, including when that node is
        // itself, and nullptr when it links the new one.
        qov_rb_node *dup = qov_rb_insert(&t, &items[k]->node);
        if (ref.count(k)) {
          ASSERT_EQ(dup, &items[k]->node);
        } else {
          ASSERT_EQ(dup, nullptr);
          ref.insert(k);
        }
        item probe{k, {}};  // an equal, distinct object is refused
        ASSERT_EQ(qov_rb_insert(&t, &probe.node), &items[k]->node);
      } else if (ref.count(k)) {
        qov_rb_remove(&t, &items[k]->node);
        ref.erase(k);
      }
    }
    ASSERT_EQ(qov_rb_count(&t), ref.size());
    std::vector<uint64_t> fwd, back, want(ref.begin(), ref.end());
    for (qov_rb_node *n = qov_rb_first(&t); n; n = qov_rb_next(&t, n)) fwd.push_back(key_of(n));
    for (qov_rb_node *n = qov_rb_last(&t); n; n = qov_rb_prev(&t, n)) back.push_back(key_of(n));
    std::reverse(back.begin(), back.end());
    ASSERT_EQ(fwd, want);
    ASSERT_EQ(back, want);
    // Going up to 2001 probes absent odd keys and keys above the maximum. For example, k=1999 has
    // no lower bound, since 1998 is the largest possible key, so nullptr is expected.
    for (uint64_t k = 0; k <= 2001; k++) {  // odd keys are never present
      qov_rb_node *n = qov_rb_lookup(&t, &k, key_cmp);
      ASSERT_EQ(n != nullptr, ref.count(k) == 1) << k;
      auto lb = ref.lower_bound(k);
      qov_rb_node *l = qov_rb_lower_bound(&t, &k, key_cmp);
      if (lb == ref.end())
        ASSERT_EQ(l, nullptr) << k;
      else
        ASSERT_TRUE(l && key_of(l) == *lb) << k;
    }
  }
}

struct elem {
  int key, seq;
  qov_list link;
};

// Subtraction is safe here because keys are 0..9.
int elem_cmp(void *, const qov_list *a, const qov_list *b) {
  return qov_list_entry(a, elem, link)->key - qov_list_entry(b, elem, link)->key;
}

TEST(ListSort, StableAndRelinked) {
  std::mt19937 rng(1);
  // The sizes cover empty, single-element, odd and just-over-power-of-two lists.
  for (int n : {0, 1, 2, 3, 7, 64, 1000, 4097}) {
    SCOPED_TRACE(n);
    std::vector<elem> v(n);
    qov_list head;
    qov_list_init(&head);
    for (int i = 0; i < n; i++) {
      // seq records the insertion position, so the stable order of equal keys can be checked
      // against std::stable_sort.
      v[i] = {(int)(rng() % 10), i, {}};  // many ties
      qov_list_add_tail(&head, &v[i].link);
    }
    qov_list_sort(&head, elem_cmp, nullptr);
    std::vector<std::pair<int, int>> got, want;
    for (auto &e : v) want.emplace_back(e.key, e.seq);
    std::stable_sort(want.begin(), want.end(),
                     [](auto &a, auto &b) { return a.first < b.first; });
    qov_list *p;
    qov_list_for_each(p, &head) {
      // Each node's successor must point back to it, showing the sort rebuilt the prev links as
      // well as the next links.
      ASSERT_EQ(p->next->prev, p);  // prev links rebuilt
      auto *e = qov_list_entry(p, elem, link);
      got.emplace_back(e->key, e->seq);
    }
    // The last node's next is the head, so this also checks that the ring closes back at head.
    ASSERT_EQ(head.next->prev, &head);
    EXPECT_EQ(got, want);
  }
}

}  // namespace
