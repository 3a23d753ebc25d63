// The data-server protocol's client side for the targets: the call engine
// of common/tuvo_ds_client.h, sending to a fake data server
// (fuzz_rpc_peer.h) that answers with given bytes.
//
// A request message stands for the writer call that sends it: its type
// picks the writer and its fields give the arguments (the buffers a reply
// fills are sized as the request announces, so the request the writer
// builds asks for what the message asks for).
#pragma once

#include <stdint.h>

#include <string>

#include "common/tuvo_ds_client.h"

struct fuzz_ds_outcome {
  bool run = false;          // the call went out and was answered or failed
  uint32_t state = 0;        // ds_call_state
  ds_call_result result{};
};

// The writer call `request` stands for, answered with `reply` (the whole
// reply message; its transport header is set by the fake server). Checks
// what the call filled in against the reply: counts within the buffers the
// request announced, data copied from the reply's own bytes. Not run (run
// false) for a type no writer sends, or a reply of status 2, on which the
// client ends its process by design.
fuzz_ds_outcome fuzz_ds_call_answered(const std::string &request, const std::string &reply);

// The client the calls above go through, its data server now answering
// every request with `reply` (as above); every vDisk index locates there.
ds_client *fuzz_ds_client_answering(const std::string &reply);

// True for the protocol error the call engine reports for a reply it
// cannot take.
bool fuzz_ds_is_proto_error(const ds_call_result &r);
