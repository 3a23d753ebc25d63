// Process-wide logger of the service programs.
//
// Levels: 0 error, 1 warning, 2 info (default), 4 debug, 6 record dumps,
// 7 and 8 trace.
// A line is written when its level is at or below the current level. Lines
// go to standard error until qov_log_open_file() names a log file; from then
// on to that file, which is rotated by size into a bounded number of older
// files ("NAME.log", "NAME.log.1", ... or "NAME.log.1.gz" ... with gzip
// compression). A handler installed with qov_set_log_handler() receives every
// line instead (the control plane forwards lines to its own logger).
//
// Lines in the file and on standard error read
// "YYYY-MM-DD HH:MM:SS.uuuuuu L text" (local time; L is E, W, I, D or T).
//
// Every function here is thread-safe.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define QOV_LOG_ERROR 0
#define QOV_LOG_WARN 1
#define QOV_LOG_INFO 2
#define QOV_LOG_DEBUG 4
#define QOV_LOG_DUMP 6
#define QOV_LOG_TRACE 7
#define QOV_LOG_TRACE2 8

// Current level; written through qov_set_log_level(), read without a lock.
extern int __qov_log_level;

void qov_set_log_level(int level);
int qov_get_log_level(void);

// Formats and writes one line (a newline is added when missing).
void qov_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Writes one already formatted line.
void qov_log_str(int level, const char *text);

#define QOV_LOG_ENABLED(level) ((level) <= __qov_log_level)

// Receives each line instead of the file or standard error. `text` is not
// zero-terminated, carries no time stamp or level prefix, and `len` excludes
// the newline. Called on the logging thread without the logger's lock held,
// so the handler must be thread-safe itself (and may log). NULL restores the
// default.
typedef void (*qov_log_handler_fn)(int level, const char *text, size_t len);
void qov_set_log_handler(qov_log_handler_fn fn);

// Opens "<dir>/<name>.log" for appending (creating `dir` with its parents).
// `compression` is NULL/"" (rotated files kept plain) or "gzip"; any other
// text is -EINVAL. 0 or -errno; on failure the current destination stays.
int qov_log_open_file(const char *dir, const char *name, const char *compression);
// Rotation: rotate when the file reaches `bytes`; keep `count` files in all
// (the current one included). Defaults: 3 files of 10 MiB. 0 disables.
void qov_set_logrotate_size(uint64_t bytes);
void qov_set_logrotate_filenum(uint64_t count);
// Lines reach the file (one write(2) each) as they are logged; this makes
// them durable (fdatasync). Called before the process ends on a fatal error.
void qov_log_flush(void);
// Closes the log file; later lines go to standard error again.
void qov_log_close(void);
