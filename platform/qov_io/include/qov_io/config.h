// Configuration reader of the service daemons, and the size parsers their
// settings use.
//
// File format: one setting a line, "key = value". White space around the key
// and the value is dropped; blank lines and lines whose first non-blank
// character is '#' are ignored; the value is the rest of the line after the
// first '=' (it may itself hold '=' or '#', and may be empty). A later line
// or a later merged file overrides the value of an earlier one.
//
// Getters return 0 and set the output, QOV_CONFIG_ENOKEY when the key is
// absent (the output is untouched, so a default set before stays), or
// -EINVAL / -ERANGE when the value does not read as the asked type (output
// untouched). Numbers are decimal, or hexadecimal after "0x"/"0X"; no sign.
//
// A qov_config is not thread-safe; it is filled at start-up and read after.
#pragma once

#include <stdint.h>

#include "qov_io/netaddr.h"

// Returned for a key that is absent. It is -ENOEXEC (-8) on Linux, a value
// no getter uses for anything else, so callers can tell "not configured"
// from "configured wrongly".
#define QOV_CONFIG_ENOKEY (-8)

struct qov_config;

// Caller owns; free with qov_config_destroy() (NULL is a no-op).
struct qov_config *qov_config_create(void);
void qov_config_destroy(struct qov_config *cfg);

// Merges the settings of the file at `path`. 0; -ENOENT when the file does
// not exist; another -errno when it cannot be read; -EINVAL for a line that
// is neither blank, a comment nor "key = value" (logged at level 1 with the
// path and line number). On error nothing of the file is merged.
int qov_config_merge_file(struct qov_config *cfg, const char *path);

// *value points into cfg and stays valid until the next merge or destroy.
int qov_config_get_str(const struct qov_config *cfg, const char *key, const char **value);
int qov_config_get_u8(const struct qov_config *cfg, const char *key, uint8_t *value);
int qov_config_get_u32(const struct qov_config *cfg, const char *key, uint32_t *value);
int qov_config_get_u64(const struct qov_config *cfg, const char *key, uint64_t *value);
// "A.B.C.D:PORT", or "A.B.C.D", which keeps the port already in *addr (the
// default the caller set before reading).
int qov_config_get_netaddr(const struct qov_config *cfg, const char *key, struct qov_netaddr *addr);

// Disk space: optional white space, a decimal number of at least one digit,
// optional white space, an optional unit, optional white space. Units, in
// any letter case: none or "B" (bytes), "K", "M", "G", "T", "P" (powers of
// 1024), each optionally followed by "B" or "iB" ("10M", "10MB", "10MiB",
// "10 mib" are all 10485760). No fractions, no sign. 0 with *bytes set, or
// -EINVAL for anything else, including a result above 2^64-1.
int parse_diskspace(const char *text, uint64_t *bytes);

// Log rotation: "COUNTxSIZE" (also "X"): COUNT a decimal number of files,
// SIZE a disk space as above, e.g. "3x10M" is 3 files of 10485760 bytes.
// White space is allowed around either part. 0 with both outputs set, or
// -EINVAL (outputs untouched).
int parse_logrotate_diskspace(const char *text, uint64_t *count, uint64_t *bytes);
