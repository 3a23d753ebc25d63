// Conversions between the system's errors, modes and types and the values
// of the metadata protocol.
//
// Errors reach the protocol edge as 0 or -errno and leave it as an
// mds_status through rc2mds_error(); handlers that expect E2BIG, ERANGE or
// ENODATA map those themselves.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "common/tuvo_ds_proto.h"
#include "common/tuvo_mds_proto.h"

// 0 -> 0; -EPERM and -EACCES -> 6; -ENOENT and -ESTALE -> 8; -EIO 4;
// -EAGAIN 10; -EEXIST 3; -ENOTDIR 9; -EINVAL 5; -ENOSPC 15; -ENOTEMPTY 13;
// any other negative value 12. A positive rc is a broken invariant.
uint32_t rc2mds_error(int rc);
// The same table for a positive errno; 12 for anything else, negative
// values included.
uint32_t posix2mds_error(int err);

// MDS_TYPE_* of a stat mode; a type outside the seven is a broken invariant.
uint32_t posix2mds_type(mode_t mode);
// The permission bits (mode & 07777).
uint32_t posix2mds_mode(mode_t mode);
mode_t mds2posix_mode(uint32_t mode);
// The permission bits with the type bits of `type_mode`.
mode_t mds2stat_mode(mode_t type_mode, uint32_t perms);

// The data-server form of the caller's identity (same layout): uid, gid and
// at most 16 groups; the rest zero. A group count above 16 is cut to 16.
void mds2ds_cred(const wire_credentials *in, wire_credentials *out);
