// Backup file writer: one backup file of a store's index blocks, filled
// with initial blocks (replayed from the log at open), cold blocks (the
// manager's slow scan of every block in use) and hot blocks (every block
// a checkpoint writes, each superseding the previous hot copy of its
// block). The manager (qov_stor_bkup_mgr.h) drives it.
//
// File "bkup.<n>": 4096-byte pages, integers little-endian; page 0 is the
// header, every other page belongs to a record.
//   header: 0 "kelvobkp" | 8 u32 version 1 | 12 u32 flags (0x10 initial
//   backup, 0x100 complete: the cold scan covered the store) | 16 u64 first
//   checkpoint generation recorded (0 before the first finishes here) | 24
//   u64 last generation recorded | 32 u64 next free page | 40 u64 live
//   records | 48 zero | 508 u32 qov_crc32 of bytes 0..507 | rest zero
//   record: one block, LZ4-compressed (acceleration 25) in one piece into c
//   bytes, over ceil(c / 4048) consecutive pages; each page a 48-byte
//   header and 4048 data bytes (the stream in order, the rest of the last
//   area zero):
//   0 u16 0x7062 | 2 u8 flags (0x10 always, 0x01 first page, 0x04 cold,
//   0x08 initial, neither: hot) | 3 u8 first byte of the block | 4 u16
//   pages to the end of the record (first: all, last: 1) | 6 u16 block
//   size / 4096 | 8 u64 block id (index offset / 4096) | 16 u64 generation
//   (hot: its checkpoint's; cold: the last finished when the file started;
//   initial: 0) | 24 u64 record serial in the file (1, 2, ...) | 32 u32
//   compressed length | 36 u32 0 | 40 u32 qov_crc32 of the page's data
//   area | 44 u32 qov_crc32 of header bytes 0..43
//
// Placement: initial and cold records are appended, skipping a block that
// has a live hot copy; a hot record goes to the first run of free pages
// that fits (page 0 never), else it is appended, and the map of live hot
// copies moves to it. The pages of a superseded hot copy are freed only
// once the header of the checkpoint that superseded it is durable (the
// finish job), so a crash always leaves the copies the header counts.
//
// Jobs: every file job of a backup runs on its own single thread
// ("kelvo_backup") in submission order; its completion runs on the loop.
// The file state (pages, map, header) is the job thread's; the loop sees
// the written size and live records as of the last completed write.
//
// (K1) A header is written only between two fsyncs: the records it counts
//      are durable before it, and it is durable before pages it no longer
//      needs are reused.
// (K2) A failed write or fsync marks the file failed: later jobs write
//      nothing and its header is never written again (a header would
//      count records that never reached the file). The manager replaces a
//      failed file at its next rotation without waiting for its cold scan.
//
// States: 0 created (initial blocks) -> 1 started -> 2 close requested
// (jobs still run) -> 3 closing -> 4 closed -> released.
#pragma once

#include <stdbool.h>
#include <stdint.h>

struct qov_process;
struct qov_stor_backup;
struct qov_stor_blk;

#define QOV_STOR_BKUP_PAGE 4096u
#define QOV_STOR_BKUP_PAGE_HDR 48u
#define QOV_STOR_BKUP_PAGE_DATA (QOV_STOR_BKUP_PAGE - QOV_STOR_BKUP_PAGE_HDR)
#define QOV_STOR_BKUP_MAGIC "kelvobkp"
#define QOV_STOR_BKUP_PAGE_MAGIC 0x7062u
#define QOV_STOR_BKUP_F_INITIAL 0x10u
#define QOV_STOR_BKUP_F_COMPLETE 0x100u
#define QOV_STOR_BKUP_P_ALWAYS 0x10u
#define QOV_STOR_BKUP_P_FIRST 0x01u
#define QOV_STOR_BKUP_P_COLD 0x04u
#define QOV_STOR_BKUP_P_INITIAL 0x08u

// What the owner (the manager) hears, on the loop.
struct qov_stor_backup_owner {
  // Block `id` of the checkpoint list was written (or dropped by a failed
  // file): its image is no longer needed.
  void (*blk_done)(void *owner, uint64_t id);
  // The finish of checkpoint `gen` completed (rc 0, or -1 on a failed file).
  void (*chkpt_finished)(void *owner, uint64_t gen, int rc);
  // The file is closed; the owner may release it.
  void (*closed)(void *owner, struct qov_stor_backup *b);
  void *owner;
};

// A file for the initial blocks, created and opened now (on the calling
// thread). NULL when it cannot be ("open failed with code %d: %s").
struct qov_stor_backup *qov_stor_backup_create_initial(const char *path, struct qov_process *p,
                                                       const struct qov_stor_backup_owner *owner);
// State 0: adds an initial record; a full buffer is written first, on the
// calling thread. 0, or -1 when that write failed.
int qov_stor_backup_put_initial_blk(struct qov_stor_backup *b, const void *image, uint32_t len, uint64_t id);
// State 0: writes the remaining initial records, fsync, header, fsync (on
// the calling thread), then starts the job thread: state 1. 0 or -1.
int qov_stor_backup_start(struct qov_stor_backup *b, uint64_t last_gen);
// A started file whose creation (header flags 0, fsync, header, fsync) is
// the first job. NULL when the job thread cannot be had.
struct qov_stor_backup *qov_stor_backup_create(const char *path, struct qov_process *p,
                                               const struct qov_stor_backup_owner *owner, uint64_t last_gen);
// State 1: adds a cold record; a full buffer goes to a write job.
void qov_stor_backup_put_cold_blk(struct qov_stor_backup *b, const void *image, uint32_t len, uint64_t id);
// Appends a copy of the image to the checkpoint list.
void qov_stor_backup_put_chkpt_blk(struct qov_stor_backup *b, const void *image, uint32_t len, uint64_t id);
// Writes the checkpoint list (generation: the last finished + 1).
void qov_stor_backup_push_chkpt_blks(struct qov_stor_backup *b, uint64_t gen);
// Finishes checkpoint `gen` (the last finished + 1; nothing pending):
// header with the generation between two fsyncs, then the superseded
// copies' pages freed.
void qov_stor_backup_finish_chkpt(struct qov_stor_backup *b, uint64_t gen);
// Writes the cold buffer, then sets header flag 0x100 (K1).
void qov_stor_backup_mark_complete(struct qov_stor_backup *b);
// State 1: closes now, or after the outstanding jobs.
void qov_stor_backup_close(struct qov_stor_backup *b);
// No job outstanding: stops the job thread and frees everything.
void qov_stor_backup_release(struct qov_stor_backup *b);

int qov_stor_backup_state(const struct qov_stor_backup *b);
uint32_t qov_stor_backup_jobs(const struct qov_stor_backup *b);
bool qov_stor_backup_failed(const struct qov_stor_backup *b);
uint64_t qov_stor_backup_last_gen(const struct qov_stor_backup *b);
// As of the last completed write: bytes of the file and live records.
uint64_t qov_stor_backup_written(const struct qov_stor_backup *b);
uint64_t qov_stor_backup_live(const struct qov_stor_backup *b);

// The file operations of the job thread (tests: failing ones).
struct qov_stor_backup_io {
  long (*pwritev)(int fd, const struct iovec *iov, int n, long off);
  int (*fsync)(int fd);
};
// Sets the operations of backups started from now on (NULL: the system's).
void qov_stor_backup_set_io(const struct qov_stor_backup_io *io);
