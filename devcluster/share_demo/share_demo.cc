// tuvo-share-demo: a share served on one machine and used, in a host of
// the devcluster helper, doing what the start programs would do at each
// step (served_share.h):
//   1. the stand-in key-value store, the cluster key and configuration;
//   2. the data server with two data vDisks;
//   3. the metadata server of the share, its journal on an image of its
//      own;
//   4. sharereportctl --format json polled until the share is ready;
//   5. tuvo-example on the share;
//   6. everything taken down as the start programs' cleanups do. Step 6
//      runs after a failed step too, and the helper's guard ends the
//      cluster when this program dies.
//
//   tuvo-share-demo [--mib N] [--fail-after STEP]
//
// --fail-after makes the demo fail right after step STEP (1 to 5), to show
// that step 6 still takes everything down.
//
// Exit 0 when every step succeeded and step 6 left nothing behind.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "devcluster/share_demo/served_share.h"

int main(int argc, char **argv) {
  served_share d;
  d.journal = true;  // as a share whose storage holds the metadata journal
  int fail_after = 0;
  for (int i = 1; i < argc; i++) {
    if (!strcmp(argv[i], "--mib") && i + 1 < argc) {
      d.mib = strtoull(argv[++i], nullptr, 10);
    } else if (!strcmp(argv[i], "--fail-after") && i + 1 < argc) {
      fail_after = atoi(argv[++i]);
    } else {
      fprintf(stderr, "Usage: tuvo-share-demo [--mib N] [--fail-after STEP]\n");
      return 2;
    }
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Each step runs while the ones before it succeeded.
  bool ok = true;
  int step = 0;
  auto next = [&](const char *title, bool (*fn)(served_share *)) {
    if (!ok) return;
    printf("%d. %s\n", ++step, title);
    ok = fn(&d);
    if (ok && step == fail_after) {
      printf("  failing here, as asked\n");
      ok = false;
    }
  };
  next("key-value store, cluster key and configuration", served_share_store);
  next("data server with two data vDisks", served_share_data_server);
  next("metadata server of the share", served_share_metadata_server);
  next("waiting for the share to get ready", served_share_ready);
  next("tuvo-example on the share", served_share_example);
  printf("6. stopping the daemons, unmounting, removing the records and the store\n");
  bool down = served_share_down(&d);
  printf("%s\n", ok && down ? "demo done" : "demo FAILED");
  return ok && down ? 0 : 1;
}
