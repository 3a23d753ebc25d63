// Cancellation flag that worker threads poll.
//
// The canceller owns a tuvo_cancel_ctrl; workers get a read-only token on
// the same flag, valid while the control lives. A worker sees a cancel at
// its next poll; nothing else is ordered by it (relaxed atomics).
#pragma once

#include <atomic>

struct tuvo_cancel_token {
  std::atomic<int> flag{0};  // 0 = not cancelled, 1 = cancelled
};

struct tuvo_cancel_ctrl {
  tuvo_cancel_token token;
};

// A control with the flag clear. Allocation failure is fatal.
tuvo_cancel_ctrl *tuvo_cancel_ctrl_create(void);
void tuvo_cancel_ctrl_destroy(tuvo_cancel_ctrl *ctrl);
const tuvo_cancel_token *tuvo_cancel_ctrl_get_token(tuvo_cancel_ctrl *ctrl);
void tuvo_cancel_ctrl_cancel(tuvo_cancel_ctrl *ctrl);
void tuvo_cancel_ctrl_reset(tuvo_cancel_ctrl *ctrl);
bool tuvo_cancel_token_is_cancelled(const tuvo_cancel_token *token);
