#include "ds/ds_repl_recovery.h"

int ds_repl_recovery_init(struct tuvo_co_permit_pool *permits) {
  (void)permits;  // nothing runs a recovery yet
  return 0;
}

void ds_repl_recovery_fini(void) {}
