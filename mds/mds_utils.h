// Small services of the metadata server: critical errors, the volume
// checks of the request handlers, the check of strings inside requests and
// the folding of names on case-insensitive volumes.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct tuvo_volume;

// Critical errors are changes that were made but cannot be completed or
// made durable. In mode 0 (the default) mds_critical() logs its message at
// level 0 and ends the process; in mode 1 (journal replay) it logs and
// returns, and the caller returns its error.
#define MDS_CRIT_FATAL 0
#define MDS_CRIT_RETURN 1

// Process-wide; only recovery changes it, around the replay.
void mds_set_crit_error_mode(int mode);
void mds_critical(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The volume checks (flags: mds/volume/tuvo_volume.h), after bringing the
// recovery's outcome into the flags. 0, or the status to answer (logged):
// writable  17 when the recovery failed (read-only), else 10 while the
//           recovery is pending or running;
// readable  10 while the recovery is pending or running and has not
//           failed: a read-only volume stays readable.
uint32_t verify_volume_writable(struct tuvo_volume *v);
uint32_t verify_volume_readable(struct tuvo_volume *v);

// True when `str` starts inside the message [msg, msg + msg_len) and a NUL
// follows before the message's end.
bool mds_check_msg_str(const char *str, const void *msg, size_t msg_len);

// Buffers of folded names: a name, and a LOOKUP path.
#define MDS_NAME_BUF 1024
#define MDS_PATH_BUF 4096

// Lower-cases the UTF-8 `name` (Unicode case mapping, no language, no
// normalisation) into buf with its NUL. 0; -E2BIG when the result and its
// NUL do not fit `size` bytes (the folded form may be longer than the
// name); -EINVAL for a name that is no valid UTF-8 (folded, its bad bytes
// would all become U+FFFD, and distinct names one); -errno of the library.
int utf8_to_lower_case(const char *name, char *buf, size_t size);
// utf8_to_lower_case() with its outcome logged.
int mds_make_fs_name(const char *name, char *buf, size_t size);
