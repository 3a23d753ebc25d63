// The rules the metadata and data servers share for their configuration
// files (qov_io/config.h): reading a file, the result of one key, and the
// journal keys both servers have.
#pragma once

#include <stdint.h>

#include <memory>

struct qov_config;

using tuvo_config_ptr = std::unique_ptr<qov_config, void (*)(qov_config *)>;

// The file at `path`, read: 0 with *out, or -errno (logged as a warning;
// -ENOENT for a missing file).
int tuvo_config_read_file(const char *path, tuvo_config_ptr *out);

// A getter's result for `key` of the file at `path`: 0 or a missing key go
// on; any other failure is logged with the key and the file and gives
// -EINVAL.
int tuvo_config_key_result(int rc, const char *key, const char *path);

// "journal_size": a disk space (parse_diskspace) greater than 0. 0 with
// *bytes set, or -EINVAL.
int tuvo_parse_journal_size(const char *text, uint64_t *bytes);

// "journal_error_mode": "fail", "read-only" or "reset", as 0, 1 and 2.
// 0 with *mode set, or -EINVAL for another text.
int tuvo_parse_journal_error_mode(const char *text, uint32_t *mode);
// The mode's name, "unknown" outside the table.
const char *tuvo_journal_error_mode_name(uint32_t mode);
