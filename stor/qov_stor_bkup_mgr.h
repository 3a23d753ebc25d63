// Backup manager of a store opened with a backup directory: keeps the
// current backup file (qov_stor_backup.h) "<dir>/bkup.<n>" filled and
// rotates it on a schedule.
//
//   - initial: the blocks the log replays at open go to a new file (the
//     next number after the highest "bkup.<digits>" in the directory);
//   - hot: as the block cache's checkpoint observer, every index block a
//     checkpoint writes, then the checkpoint's finish;
//   - cold: a scan of every block in use (superblock, region blocks, tree
//     nodes), one block a turn, starting after the cold delay; a block
//     that is not clean is skipped (the next checkpoint brings it), one
//     that fails its validation is skipped and logged. At the end: with a
//     checkpoint running, complete once its generation is done; with dirty
//     blocks, a commit and a checkpoint, complete once that generation is
//     done; else complete now (header flag 0x100).
//   - rotation: the timer fires every check interval (schedule 0) or hourly
//     (schedule s > 0: in the local hour s mod 24; s < 0: when the Unix
//     time in hours divides by -s). A rotation is skipped while one runs
//     or the cold scan is not complete (a failed file does not wait for
//     it), and put off to the end of a running checkpoint. It starts file
//     n + 1, closes the old one and, once that is closed, runs the tool
//     "<tool> rotate <dir> --current <n+1> --loglevel 7 --logfile <f>
//     --logsize 2x10M"; the monitor looks at it every monitor interval. A
//     tool that cannot start, fails or dies ends the rotation with its log
//     line; the store goes on.
//
// Stop: the store's stop is retried until the current file is closed
// (-1 "backup switching", "closing backup", "backup is still closing",
// "cold scan in progress").
//
// The intervals and the tool are settings (tests shorten them).
//
// On the store's loop.
#pragma once

#include <stdint.h>

struct qov_stor_bts;
struct qov_process;
struct qov_stor_bkup_mgr;

struct qov_stor_bkup_settings {
  uint32_t rotation_check_ms;  // 10000: schedule 0, and the first firing
  uint32_t hourly_ms;          // 3600000
  uint32_t cold_delay_ms;      // 300000: from a file's start to its cold scan
  uint32_t busy_retry_ms;      // 100: the cold scan while the writer is busy
  uint32_t monitor_ms;         // 10000: the rotation tool's monitor
  int32_t schedule;            // 0
  const char *tool;            // "/usr/bin/kelvo-backup"
  const char *log_file;        // the tool's --logfile; NULL: "bkup-rotate.log"
};
// The settings every manager reads as it goes (tests change them).
struct qov_stor_bkup_settings *qov_stor_bkup_settings_get(void);

// Scans `dir`, creates the initial backup file, observes the store's
// cache, arms the rotation timer. 0, or -1 (logged).
int qov_stor_bkup_mgr_init(struct qov_stor_bts *s, struct qov_process *p, const char *dir);
// After the replay: starts the initial file with the store's last
// checkpoint generation and schedules the cold scan. 0 or -1.
int qov_stor_bkup_mgr_start(struct qov_stor_bts *s);
// 0 when the store may stop (no backup, or the current one closed); -1
// while not yet.
int qov_stor_bkup_mgr_stop(struct qov_stor_bts *s);
// Deletes the timers and frees the manager and its backups (none with a
// job outstanding).
void qov_stor_bkup_mgr_fini(struct qov_stor_bts *s);

// For tests: the number of the current file, and whether its cold scan is
// complete / a rotation runs.
uint64_t qov_stor_bkup_mgr_current(const struct qov_stor_bts *s);
bool qov_stor_bkup_mgr_complete(const struct qov_stor_bts *s);
bool qov_stor_bkup_mgr_rotating(const struct qov_stor_bts *s);
// File jobs of the current backup not yet completed (benchmarks).
uint32_t qov_stor_bkup_mgr_jobs(const struct qov_stor_bts *s);
