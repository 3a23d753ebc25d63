// Conversions between the client's forms (client/tuvo_client.h) and those
// of the metadata protocol (common/tuvo_mds_proto.h) and the data-server
// protocol (common/tuvo_ds_proto.h), and from errors to client statuses.
//
// Times reach the caller in whole seconds (the nanoseconds are dropped)
// and leave it as {seconds, 0}. A post-op or before block is valid when bit
// 0 of its first byte is set; an invalid one leaves the other fields of the
// caller's block alone.
#pragma once

#include <stdint.h>

#include "client/tuvo_client.h"
#include "common/tuvo_ds_client.h"
#include "common/tuvo_ds_proto.h"
#include "common/tuvo_mds_proto.h"

struct mds_call_result;

// ---- Statuses ----------------------------------------------------------------------

// The client status of a positive errno (10, "Server fault", for every
// errno the table does not name).
uint32_t posix2tuvo_error(uint32_t err);
uint32_t mds_call2tuvo_error(const mds_call_result *r);
// The data server's own "Vdisk is not mounted" gives 8.
uint32_t ds_call2tuvo_error(const ds_call_result *r);

// ---- Credentials -------------------------------------------------------------------

// The same record for both servers. 0, or -EINVAL for more than 16 groups,
// never cut: leaving a group out can grant access (a file whose group bits
// deny what its other bits allow would take a member for an other).
int tuvo2mds_credentials(const tuvo_cred *c, wire_credentials *out);
int tuvo2ds_credentials(const tuvo_cred *c, wire_credentials *out);

// ---- Attributes ----------------------------------------------------------------------

// The type must be 0 to 7 (the reply handlers refuse others).
uint16_t mds2tuvo_file_type(uint16_t type);
void mds2tuvo_attributes(const mds_wire_attrs *in, tuvo_attr *out);
// Type 1, device numbers 0.
void ds2tuvo_attributes(const ds_wire_attrs *in, tuvo_attr *out);
void tuvo2mds_attr_update(const tuvo_sattr *in, mds_wire_set_attrs *out);
void tuvo2ds_attr_update(const tuvo_sattr *in, ds_wire_set_attrs *out);

void mds2tuvo_post_op_wcc_data(const mds_wire_post_op_attrs *in, tuvo_post_op_attr *out);
void ds2tuvo_post_op_wcc_data(const ds_wcc_post *in, tuvo_post_op_attr *out);
void mds2tuvo_wcc_data(const mds_wcc_data *in, tuvo_wcc_data *out);
void ds2tuvo_wcc_data(const ds_wcc_data *in, tuvo_wcc_data *out);

// ---- Modes ----------------------------------------------------------------------------
// The same numbers on both sides. 0, or -EINVAL for a mode outside the set.

int tuvo2mds_create_mode(uint32_t mode, uint32_t *out);
int tuvo2mds_setxattr_mode(uint32_t mode, uint16_t *out);
int tuvo2ds_setxattr_mode(uint32_t mode, uint16_t *out);
