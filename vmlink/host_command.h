// Request/reply call to the agent inside a running guest, on top of the
// message queues of vmcomm_msg.h.
//
// Thread safety: VMCommHostCommand may run in several threads at once; each
// call waits only for the reply to its own request id. Drawing the id reseeds
// the process's rand() generator.
#pragma once

#include "vmcomm_msg.h"

// Status codes written by VMCommHostCommand; any other value is the guest's
// own reply_status.
constexpr int kVMCommStatusSendFailed = 3;  // also: receive failed, or a malformed reply
constexpr int kVMCommStatusBadArgs = 4;
constexpr int kVMCommStatusTimeout = 7;
constexpr int kVMCommStatusNoMemory = 8;

// Sleep between two polls of the reply queue, in microseconds.
constexpr unsigned int kVMCommPollStepUs = 100000;

extern "C" {

// Sends `command`/`subcommand` with `data_len` bytes of `data` to the guest
// `guest_id` (16-byte binary UUID) on queue 1 and, when `wait` is non-zero,
// polls queue 4 every 100 ms for the reply until `timeout_us` microseconds
// have passed.
//
// Result: 0 when sent without waiting or when the reply was taken and
// delivered; -1 on refused arguments (status 4), a failed send or receive or
// a malformed reply (status 3) or no reply in time (status 7); the positive
// body size when a reply was taken but not delivered (time-out 0: status 7;
// no memory: status 8). On a delivered reply `*status` is the guest's
// reply_status and, when `reply_data` is given and the reply carries data,
// `*reply_data` is a malloc'd copy (released with free) of `*reply_len`
// bytes. `reply_data` and `reply_len` are both null or both given; `status`
// is not written when not waiting. A request whose reply was not taken is
// recorded in the expired-message file for a later sweep; a reply longer
// than a message is removed from the queue (status 3) and not recorded.
int VMCommHostCommand(int* status, int command, int subcommand, const unsigned char* guest_id,
                      const void* data, unsigned int data_len, void** reply_data,
                      unsigned int* reply_len, int wait, unsigned int timeout_us);

}  // extern "C"
