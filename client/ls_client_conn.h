// A connection to one lock server: a reference-counted tuvo_conn
// (common/tuvo_conn.h) of the client's engine, with the endpoint
// parameters of the lock protocol. Its endpoint is made on the loop by the
// first call and closed there after the last reference is dropped (from
// any thread: then in a posted job, so nobody waits for the loop).
#pragma once

#include "client/ls_list.h"

struct tuvo_conn;
struct tuvo_conn_factory;

// A connection to `e` (peer: its host id, kind 5) with one reference. 0.
int ls_client_conn_create(tuvo_conn_factory *f, const ls_addr_entry *e, tuvo_conn **out);
void ls_client_conn_ref(tuvo_conn *c);
void ls_client_conn_unref(tuvo_conn *c);
// True when `c` leads to `e`: the same host id and address.
bool ls_client_conn_matches(tuvo_conn *c, const ls_addr_entry *e);
