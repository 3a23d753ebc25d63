// The store request context, its commit and its answer (see
// ls_bt_stor_req.h).
#include "ls/bt_stor/ls_bt_stor_req.h"

#include <string.h>

#include <new>

#include "common/tuvo_ls_proto.h"
#include "ls/bt_stor/ls_bt_stor.h"
#include "ls/ls.h"
#include "ls/ls_rpc.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "stor/qov_btree.h"

namespace {

// A filter's answer that ends a walk (distinct from the engine's 0, 1, -1).
constexpr int kWalkStop = 2;

struct walk_ctx {
  ls_bt_stor_req *r;
  const ls_bt_walk_ops *ops;
};

// Every visited key becomes the walk's position.
int walk_filter(const void *, uint32_t plen, const void *key, uint32_t klen, const void *item, void *user) {
  auto *w = static_cast<walk_ctx *>(user);
  QOV_ASSERT(plen == 0 && klen <= LS_BT_KEY_MAX);  // the lock store's trees keep no prefixes
  memcpy(w->r->scan.pos, key, klen);
  w->r->scan.pos_len = klen;
  return w->ops->visit(w->r, key, klen, item) ? kWalkStop : 0;
}

int walk_visit_none(const void *, uint32_t, const void *, uint32_t, const void *, void *) { return 0; }

// The continuation of a commit: the store error of a failed one, then the
// context's completion.
void default_req_complete(qov_stor_clnt *c, void *arg) {
  auto *r = static_cast<ls_bt_stor_req *>(arg);
  if (c->status == QOV_STOR_CLNT_ERROR) {
    r->stor_err = ls_bt_stor_req_error(r);
    qov_log(QOV_LOG_ERROR, "Failed to handle bt storage req: %u (%s)", r->stor_err,
            qov_stor_strerror(int(r->stor_err)));
  }
  r->complete(r);
}

const ls_bt_stor_answer *answer_of(const ls_bt_stor_req *r) {
  return reinterpret_cast<const ls_bt_stor_answer *>(r->arg);
}

void answer(ls_bt_stor_req *r) {
  ls_req *req = r->req;
  uint32_t status = r->status;
  const char *name = answer_of(r)->name;
  ls_bt_stor_req_release(r);
  ls_req_answer_status(req, status, name);
}

// After the commit: a commit that failed made nothing durable.
void answer_committed(ls_bt_stor_req *r) {
  if (r->stor_err) r->status = LS_STATUS_FAILED;
  answer(r);
}

}  // namespace

ls_bt_stor_req *ls_bt_stor_req_create(ls_req *req, ls_bt_stor_done_fn complete, uintptr_t arg) {
  auto *r = new (std::nothrow) ls_bt_stor_req{};
  if (!r) return nullptr;
  r->req = req;
  r->srv = req->srv;
  r->complete = complete;
  r->arg = arg;
  qov_stor_clnt_init(&r->clnt, default_req_complete, r);
  return r;
}

void ls_bt_stor_req_release(ls_bt_stor_req *r) {
  QOV_ASSERT(r->clnt.status != QOV_STOR_CLNT_PENDING);
  qov_stor_clnt_fini(&r->clnt);
  delete r;
}

int ls_bt_stor_commit(ls_bt_stor_req *r) {
  ls_bt_stor *st = r->srv->stor;
  int rc = qov_stor_blk_cache_commit(&st->bts.cache, &r->clnt);
  ls_bt_stor_chkpt_timer_arm(st, st->bts.cache.nmodified);
  return rc;
}

void ls_bt_stor_req_commit(ls_bt_stor_req *r) {
  r->clnt.cb = default_req_complete;
  r->clnt.cb_arg = r;
  // The operation's last engine call may have ended in "not found"; its
  // outcome is in stor_err already.
  qov_stor_clnt_set_status(&r->clnt, QOV_STOR_CLNT_DONE);
  r->stor_err = 0;
  int rc = ls_bt_stor_commit(r);
  QOV_ASSERT(rc == QOV_STOR_CLNT_DONE || rc == QOV_STOR_CLNT_PENDING || rc == QOV_STOR_CLNT_ERROR);
  if (rc != QOV_STOR_CLNT_PENDING) default_req_complete(&r->clnt, r);
}

void ls_bt_stor_req_end(ls_bt_stor_req *r, uint32_t status, uint32_t err) {
  r->status = status;
  r->stor_err = err;
  r->complete(r);
}

uint32_t ls_bt_stor_req_error(const ls_bt_stor_req *r) {
  return r->clnt.error ? uint32_t(r->clnt.error) : uint32_t(QOV_STOR_ERR_IO);
}

bool ls_bt_stor_req_wait_failed(const ls_bt_stor_req *r) { return r->clnt.status == QOV_STOR_CLNT_ERROR; }

int ls_bt_stor_walk_seq(ls_bt_stor_req *r, const ls_bt_walk_part *parts, uint32_t n) {
  ls_bt_scan *s = &r->scan;
  if (!s->active) {
    *s = {};
    s->active = true;
    parts[0].ops->restart(r);
  }
  for (;;) {
    const ls_bt_walk_part &p = parts[s->part];
    walk_ctx w{r, p.ops};
    const qov_btree_scan_ops scan = {nullptr, walk_filter, walk_visit_none, &w};
    bool at_first = s->pos_len == 0;
    int rc = qov_btree_next_vkey(p.tree, &r->clnt, at_first ? p.first : s->pos, at_first ? p.first_len : s->pos_len,
                                 at_first ? p.strict : true, &scan, 0);
    if (rc == QOV_STOR_CLNT_DONE) continue;  // the rest of a leaf
    if (rc == QOV_STOR_CLNT_PENDING) {
      s->waited = true;  // (W1)
      return rc;
    }
    if (rc == QOV_STOR_CLNT_ERROR && r->clnt.error != QOV_STOR_ERR_NOT_FOUND) {
      s->active = false;
      return rc;
    }
    // The end of the tree, or the visitor ended this part.
    s->pos_len = 0;
    if (s->part + 1 < n) {
      s->part++;
      parts[s->part].ops->restart(r);
      continue;
    }
    if (!s->waited) {
      s->active = false;
      return 0;
    }
    s->waited = false;  // (W2)
    s->part = 0;
    parts[0].ops->restart(r);
  }
}

int ls_bt_stor_walk(ls_bt_stor_req *r, qov_btree *t, const void *first, uint32_t first_len,
                    const ls_bt_walk_ops *ops) {
  const ls_bt_walk_part part = {t, first, first_len, false, ops};
  return ls_bt_stor_walk_seq(r, &part, 1);
}

void ls_bt_stor_req_answer_done(ls_bt_stor_req *r) {
  const ls_bt_stor_answer *a = answer_of(r);
  if (r->stor_err == QOV_STOR_ERR_NOT_FOUND && a->releasing) return answer(r);
  if (r->stor_err) {
    qov_log(QOV_LOG_ERROR, a->fail_text, qov_stor_strerror(int(r->stor_err)));
    r->status = LS_STATUS_FAILED;
    return answer(r);
  }
  r->complete = answer_committed;
  ls_bt_stor_req_commit(r);
}
