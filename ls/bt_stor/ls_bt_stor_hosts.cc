// Host records of the lock store (see ls_bt_stor_hosts.h).
#include "ls/bt_stor/ls_bt_stor_hosts.h"

#include <string.h>

#include "ls/bt_stor/ls_bt_stor.h"
#include "ls/bt_stor/ls_bt_stor_format.h"
#include "ls/bt_stor/ls_bt_stor_req.h"
#include "ls/ls.h"
#include "qov_io/assert.h"
#include "qov_io/log.h"
#include "stor/qov_btree.h"

namespace {

qov_btree *hosts(ls_bt_stor_req *r) { return ls_bt_stor_hosts_btree(r->srv); }

// The key of a host record: the name with its NUL.
uint32_t key_len(const char *name) {
  // The key counts the NUL: "node7" makes a 6-byte key, so the longest name allowed has
  // LS_NAME_MAX - 1 characters.
  size_t n = strlen(name) + 1;
  QOV_ASSERT(n <= LS_NAME_MAX);  // the protocol's limit
  return uint32_t(n);
}

void log_host(const char *what, const char *name, const ls_host_rec &h) {
  // Skips formatting the address when debug logging is off.
  if (!QOV_LOG_ENABLED(QOV_LOG_DEBUG)) return;
  char addr[QOV_NETADDR_STRLEN];
  qov_log(QOV_LOG_DEBUG, "Host entry %s. name=%s addr=%s host_id=%u.%u epoch=%u refcnt=%u", what, name,
          ls_addr_format(&h.addr, addr, sizeof addr), h.id.epoch, h.id.seq, h.client_epoch, h.refcnt);
}

// The record's value in the item `item` of the hosts tree.
void read_rec(const void *item, ls_host_rec *out) {
  // A host value is 48 bytes; it is copied out because items lie at any byte offset.
  QOV_ASSERT(ls_item_vlen(item) == sizeof *out);
  memcpy(out, ls_item_value(item), sizeof *out);
}

// The record of `name` with its count changed by `delta`; deleted at 0.
void host_add_ref(ls_bt_stor_req *r, const char *name, int delta) {
  uint32_t len = key_len(name);
  // No pending case is handled: the record and its path must already be cached, as after
  // ls_bt_stor_host_lookup on this context; a miss trips the assert.
  void *item = qov_btree_lookup_vkey(hosts(r), &r->clnt, name, len);
  QOV_ASSERT(item);
  read_rec(item, &r->host);
  // A count may not go below zero; reaching zero deletes the record and clears host_found, while
  // r->host keeps the last copy.
  QOV_ASSERT(delta > 0 || r->host.refcnt > 0);
  r->host.refcnt += uint32_t(delta);
  if (r->host.refcnt == 0) {
    int rc = qov_btree_delete_vkey(hosts(r), &r->clnt, name, len);
    QOV_ASSERT(rc == QOV_STOR_CLNT_DONE);
    r->host_found = false;
    qov_log(QOV_LOG_DEBUG, "Host entry removed. name=%s", name);
    return;
  }
  // Rewrites the whole 48-byte value with the new count.
  item = qov_btree_modify_vkey(hosts(r), &r->clnt, name, len, 0);
  QOV_ASSERT(item);
  memcpy(ls_item_value(item), &r->host, sizeof r->host);
}

}  // namespace

int ls_bt_stor_host_lookup(ls_bt_stor_req *r, const char *name) {
  // Cleared first so a lookup that is pending or failed leaves host_found false; the context's
  // status is then returned.
  r->host_found = false;
  void *item = qov_btree_lookup_vkey(hosts(r), &r->clnt, name, key_len(name));
  if (!item) return r->clnt.status;
  read_rec(item, &r->host);
  r->host_found = true;
  log_host("found", name, r->host);
  return 0;
}

int ls_bt_stor_host_lookup_create(ls_bt_stor_req *r, const char *name, const ls_addr *addr, uint32_t client_epoch,
                                  bool *created) {
  *created = false;
  int rc = ls_bt_stor_host_lookup(r, name);
  // Only a missing record is created; a found record, a pending lookup or any other error returns
  // as the lookup left it.
  if (rc != QOV_STOR_CLNT_ERROR || r->clnt.error != QOV_STOR_ERR_NOT_FOUND) return rc;
  ls_bt_stor *st = r->srv->stor;
  // The lookup brought the path in: the insert does not wait.
  void *item = qov_btree_insert_vkey(hosts(r), &r->clnt, name, key_len(name), sizeof(ls_host_rec));
  QOV_ASSERT(item);
  ls_host_rec h{};
  // The host id joins the server's epoch with the store's next sequence, which advances only here;
  // the count starts at 1.
  h.id = {r->srv->epoch, st->next_host_seq++};
  h.client_epoch = client_epoch;
  h.addr = *addr;
  h.refcnt = 1;
  memcpy(ls_item_value(item), &h, sizeof h);
  r->host = h;
  r->host_found = true;
  *created = true;
  log_host("created", name, h);
  return 0;
}

void ls_bt_stor_host_ref(ls_bt_stor_req *r, const char *name) { host_add_ref(r, name, 1); }
void ls_bt_stor_host_unref(ls_bt_stor_req *r, const char *name) { host_add_ref(r, name, -1); }
