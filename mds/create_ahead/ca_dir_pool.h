// The directory pool's entry type: directories of mode 0755 made in the
// pool directory under ".tmp_%lx" (64 random bits), given the revision
// attribute with the journal's last LSN, then renamed without replacing to
// their inode number. A directory whose rename failed stays under its
// temporary name until the next start's clearing.
#pragma once

#include <stdint.h>

#include "common/tuvo_mds_proto.h"
#include "mds/create_ahead/ca_pool.h"

struct mds_journal;

#define CA_DIR_POOL_DIR "mds/pools/create_ahead_dirs"
#define CA_DIR_POOL_BATCH 64u
#define CA_DIR_POOL_MODE 0755

// `journal` (or NULL) must outlive the type.
int ca_pool_create_dir_entry_type(struct mds_journal *journal, uint64_t volume_id, struct ca_pool_entry_type **out);
// A directory entry's handle.
void ca_pool_get_dir_info(const struct ca_entry *e, struct mds_fh *fh);
