// Replication recovery of a data vDisk: after a mount without the
// "replicated" marker the data server finds the data files whose times the
// metadata server does not know and queues their changes again.
//
// Process-wide set-up and tear-down only so far: no recovery runs yet, so
// no vDisk publishes one (ds_vdisk::recovery stays NULL), REPLICATE
// announces none and REPL_RECOVERY answers that none is running.
#pragma once

struct tuvo_co_permit_pool;
struct ds_repl_recovery;

// The permit pool is shared with pre-heating and must outlive every
// recovery. 0 or -errno.
int ds_repl_recovery_init(struct tuvo_co_permit_pool *permits);
void ds_repl_recovery_fini(void);
