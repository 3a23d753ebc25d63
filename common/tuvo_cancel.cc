/*
 * Creates and frees the control and sets and reads its flag: cancel stores 1, reset stores 0, and
 * a token reports cancelled on any nonzero value. Relaxed loads and stores give the flag no other
 * ordering.
 */
#include "common/tuvo_cancel.h"

#include <new>

#include "qov_io/assert.h"

tuvo_cancel_ctrl *tuvo_cancel_ctrl_create(void) {
  auto *ctrl = new (std::nothrow) tuvo_cancel_ctrl;
  if (!ctrl) qov_fatal("tuvo_cancel_ctrl_create: out of memory");
  return ctrl;
}

void tuvo_cancel_ctrl_destroy(tuvo_cancel_ctrl *ctrl) { delete ctrl; }

const tuvo_cancel_token *tuvo_cancel_ctrl_get_token(tuvo_cancel_ctrl *ctrl) { return &ctrl->token; }

void tuvo_cancel_ctrl_cancel(tuvo_cancel_ctrl *ctrl) { ctrl->token.flag.store(1, std::memory_order_relaxed); }

void tuvo_cancel_ctrl_reset(tuvo_cancel_ctrl *ctrl) { ctrl->token.flag.store(0, std::memory_order_relaxed); }

bool tuvo_cancel_token_is_cancelled(const tuvo_cancel_token *token) {
  return token->flag.load(std::memory_order_relaxed) != 0;
}
