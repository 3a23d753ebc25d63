// Red-black tree (see rbtree.h): boost::intrusive's tree algorithms run on
// our plain C node through a node-traits adapter, so the header stays free
// of boost and the balancing code is a well-tested one.
#include "qov_io/rbtree.h"

#include <boost/intrusive/rbtree_algorithms.hpp>

#include "qov_io/assert.h"

namespace {

struct node_traits {
  using node = qov_rb_node;
  using node_ptr = qov_rb_node *;
  using const_node_ptr = const qov_rb_node *;
  using color = int;
  static node_ptr get_parent(const_node_ptr n) { return n->parent; }
  static void set_parent(node_ptr n, node_ptr p) { n->parent = p; }
  static node_ptr get_left(const_node_ptr n) { return n->left; }
  static void set_left(node_ptr n, node_ptr l) { n->left = l; }
  static node_ptr get_right(const_node_ptr n) { return n->right; }
  static void set_right(node_ptr n, node_ptr r) { n->right = r; }
  static color get_color(const_node_ptr n) { return n->color; }
  static void set_color(node_ptr n, color c) { n->color = c; }
  static color black() { return 0; }
  static color red() { return 1; }
};

using algo = boost::intrusive::rbtree_algorithms<node_traits>;

// Strict weak orderings in the form boost calls them: node vs node, and
// node vs key in both directions.
struct node_less {
  qov_rb_cmp_fn cmp;
  bool operator()(const qov_rb_node *a, const qov_rb_node *b) const { return cmp(a, b) < 0; }
};

struct key_ref {
  const void *key;
};

struct key_less {
  qov_rb_key_cmp_fn cmp;
  bool operator()(key_ref k, const qov_rb_node *n) const { return cmp(k.key, n) < 0; }
  bool operator()(const qov_rb_node *n, key_ref k) const { return cmp(k.key, n) > 0; }
};

qov_rb_node *header(const qov_rb_tree *t) { return const_cast<qov_rb_node *>(&t->header); }

qov_rb_node *or_null(const qov_rb_tree *t, qov_rb_node *n) { return n == &t->header ? nullptr : n; }

}  // namespace

void qov_rb_init(struct qov_rb_tree *t, qov_rb_cmp_fn cmp) {
  algo::init_header(&t->header);
  t->cmp = cmp;
  t->count = 0;
}

struct qov_rb_node *qov_rb_insert(struct qov_rb_tree *t, struct qov_rb_node *n) {
  algo::insert_commit_data commit;
  auto [pos, fresh] = algo::insert_unique_check(header(t), (const qov_rb_node *)n, node_less{t->cmp}, commit);
  if (!fresh) return pos;
  algo::insert_unique_commit(header(t), n, commit);
  t->count++;
  return nullptr;
}

void qov_rb_remove(struct qov_rb_tree *t, struct qov_rb_node *n) {
  QOV_ASSERT(t->count > 0);
  algo::erase(header(t), n);
  algo::init(n);
  t->count--;
}

struct qov_rb_node *qov_rb_first(const struct qov_rb_tree *t) {
  return or_null(t, algo::begin_node(header(t)));
}

struct qov_rb_node *qov_rb_last(const struct qov_rb_tree *t) {
  return t->count ? t->header.right : nullptr;
}

struct qov_rb_node *qov_rb_next(const struct qov_rb_tree *t, const struct qov_rb_node *n) {
  return or_null(t, algo::next_node(const_cast<qov_rb_node *>(n)));
}

struct qov_rb_node *qov_rb_prev(const struct qov_rb_tree *t, const struct qov_rb_node *n) {
  // prev_node() of the first node does not land on the header; stop here.
  if (n == t->header.left) return nullptr;
  return algo::prev_node(const_cast<qov_rb_node *>(n));
}

struct qov_rb_node *qov_rb_lookup(const struct qov_rb_tree *t, const void *key, qov_rb_key_cmp_fn cmp) {
  return or_null(t, algo::find(header(t), key_ref{key}, key_less{cmp}));
}

struct qov_rb_node *qov_rb_lower_bound(const struct qov_rb_tree *t, const void *key, qov_rb_key_cmp_fn cmp) {
  return or_null(t, algo::lower_bound(header(t), key_ref{key}, key_less{cmp}));
}
