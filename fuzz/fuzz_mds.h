// The metadata protocol's client side for the targets: the request writers
// and reply handlers of client/tuvo_mds_client_ops.h on a metadata-server
// client of the share "share1", whose server is the tests' scripted
// metadata server (client/testing/fake_mds.h) answering with given bytes.
// Discovery finds it through the stand-in key-value service, run on this
// process's loop.
//
// A request message stands for the writer call that sends it, as in
// fuzz_ds.h: its type picks the writer, its fields the arguments.
#pragma once

#include <string>

struct fuzz_mds_outcome {
  bool run = false;      // the writer was called
  int rc = 0;            // its result
  bool refused = false;  // the client refused the reply as malformed
};

// The writer call `request` stands for, answered with `reply` (the whole
// reply message; the fake server sets its length, type and transaction
// id). Checks what the call filled in against the reply. Not run for a
// type no writer sends, or a reply of status 2, on which the client ends
// its process by design.
fuzz_mds_outcome fuzz_mds_call_answered(const std::string &request, const std::string &reply);
