// Host records of the lock store (tree hosts; layout in
// ls_bt_stor_format.h): one per client host that holds locks or
// reservations, keyed by its owner host name (a C string, its NUL
// included). Its host id, (lock-server epoch, per-process sequence), is
// embedded in every lock and reservation key of the host; its reference
// count is the number of lock references and reservations naming it, and
// the record goes when the count drops to 0.
//
// An operation that creates the record counts its first reference with
// the record's initial count 1; one that finds it takes a reference
// (ls_bt_stor_host_ref) once it stored what the reference is for. An
// operation that created the record and then fails before storing
// anything releases it again.
//
// All of these go through the context's store client; the lookup brings
// the record's path into the client, so that a later create, reference or
// release in the same operation touches only blocks the client holds
// (ls_bt_stor_req.h Q1). A missing record where one must exist, and a
// count of 0 before a release, are broken invariants.
//
// Loop only.
#pragma once

#include <stdint.h>

#include "common/tuvo_ls_proto.h"

struct ls_bt_stor_req;

// The record of `name` into r->host (r->host_found). 0 found; 1 pending;
// -1 with the client's error (8: there is none).
int ls_bt_stor_host_lookup(ls_bt_stor_req *r, const char *name);
// The same, creating the record when there is none (epoch of this start,
// the next sequence, the request's client epoch and address, count 1).
// 0 with r->host set and *created telling; 1 pending; -1 with the
// client's error for a failure other than "not found".
int ls_bt_stor_host_lookup_create(ls_bt_stor_req *r, const char *name, const ls_addr *addr, uint32_t client_epoch,
                                  bool *created);
// Reference count + 1 / - 1 of the existing record (r->host follows); the
// release deletes the record at 0 ("Host entry removed. name=%s").
void ls_bt_stor_host_ref(ls_bt_stor_req *r, const char *name);
void ls_bt_stor_host_unref(ls_bt_stor_req *r, const char *name);
