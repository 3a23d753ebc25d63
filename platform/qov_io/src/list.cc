// Stable merge sort of an intrusive list (see list.h).
//
// Bottom-up: the list is cut open into a NULL-terminated chain over `next`;
// bin[i] holds a sorted run of 2^i elements, all taken from the input before
// any element of a lower bin, so merging a higher bin first keeps equal
// elements in input order. The `prev` links are rebuilt at the end.
#include "qov_io/list.h"

namespace {

struct qov_list *merge(struct qov_list *a, struct qov_list *b, qov_list_cmp_fn cmp, void *arg) {
  struct qov_list out, *tail = &out;
  while (a && b) {
    if (cmp(arg, a, b) <= 0) {  // ties go to `a`, the earlier run
      tail->next = a;
      a = a->next;
    } else {
      tail->next = b;
      b = b->next;
    }
    tail = tail->next;
  }
  tail->next = a ? a : b;
  return out.next;
}

}  // namespace

void qov_list_sort(struct qov_list *head, qov_list_cmp_fn cmp, void *arg) {
  if (head->next == head || head->next->next == head) return;
  struct qov_list *bin[64] = {};
  struct qov_list *in = head->next;
  head->prev->next = nullptr;
  while (in) {
    struct qov_list *run = in;
    in = in->next;
    run->next = nullptr;
    int i = 0;
    for (; i < 63 && bin[i]; i++) {
      run = merge(bin[i], run, cmp, arg);
      bin[i] = nullptr;
    }
    bin[i] = bin[i] ? merge(bin[i], run, cmp, arg) : run;
  }
  struct qov_list *all = nullptr;
  for (int i = 0; i < 64; i++)
    if (bin[i]) all = all ? merge(bin[i], all, cmp, arg) : bin[i];

  struct qov_list *prev = head;
  for (struct qov_list *n = all; n; n = n->next) {
    n->prev = prev;
    prev->next = n;
    prev = n;
  }
  prev->next = head;
  head->prev = prev;
}
