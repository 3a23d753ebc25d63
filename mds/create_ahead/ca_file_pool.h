// The file pool's entry type: regular files of mode 0644 made unnamed
// (O_TMPFILE) in the pool directory, with the own attribute record holding
// only their data vDisk's index and the revision attribute holding the
// journal's last LSN, then linked under their inode number; each batch's
// data files are created on the data server of one data vDisk (16
// concurrent CREATEs: mode 0644, link count 1, the inode as file id).
//
// Data vDisks are assigned round robin, starting at a random one. A volume
// without data vDisks makes no entries: every batch fails with -ENOSPC, so
// that a reservation answers at once. An entry whose data file was not
// created is marked failed and discarded by the pool (ca_pool.h, P4).
#pragma once

#include <stdint.h>

#include "common/tuvo_mds_proto.h"
#include "mds/create_ahead/ca_pool.h"

struct ds_client;
struct mds_journal;
struct tuvo_vdisk_list;

#define CA_FILE_POOL_DIR "mds/pools/create_ahead"
#define CA_FILE_POOL_BATCH 16u
#define CA_FILE_POOL_MODE 0644
#define CA_FILE_POOL_DS_RETRY_MS 30000u

// `journal` (or NULL), `vdisks` and `client` must outlive the type.
int ca_pool_create_file_entry_type(struct mds_journal *journal, const struct tuvo_vdisk_list *vdisks,
                                   struct ds_client *client, uint32_t retry_ms, uint64_t volume_id,
                                   struct ca_pool_entry_type **out);
// A file entry's data vDisk index, handle and bytes used (from the data
// server's CREATE reply; 0 for a recovered entry). Any output may be NULL.
void ca_pool_get_file_info(const struct ca_entry *e, uint16_t *vdisk_index, struct mds_fh *fh, uint64_t *used);
