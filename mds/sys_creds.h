// Per-thread credentials: a file-job thread acts with a client's identity
// for the file-system calls of a namespace change, then takes the server's
// back.
//
// Every change is a raw system call (setgroups, setresgid, setresuid),
// which changes only the calling thread. The C library's wrappers apply a
// change to every thread of the process, which would hand one client's
// identity to all requests running at that moment.
//
// Only the effective ids change; the real and saved ids stay the server's,
// which is how a thread switched to an unprivileged uid may switch back.
// A handler runs its whole request on one file-job thread: it must restore
// the defaults before it yields or moves (syscreds_in_default() tells).
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include "common/tuvo_ds_proto.h"

// Saves the process's effective uid and gid and its supplementary groups
// as the defaults. Saving twice is a broken invariant. 0 or -errno.
int syscreds_init(void);
void syscreds_fini(void);

// Switches the calling thread to `groups`, then gid, then uid. 0, or the
// first failure's -errno (the thread may be partly switched: the caller
// restores the defaults).
int syscreds_set_user(uid_t uid, gid_t gid, const gid_t *groups, size_t count);
// Back to the defaults: uid first (which gives the thread back the right
// to change the rest), then gid, then groups. A failure is a broken
// invariant.
void syscreds_restore_default(void);
// True when the calling thread runs with the defaults.
bool syscreds_in_default(void);

// The caller's identity of a request: uid, gid and at most 16 groups (a
// larger count is cut to 16). 0, or -errno (logged) with the thread back
// in the defaults.
int mds_set_user_creds(const wire_credentials *creds);
void mds_restore_default_creds(void);
