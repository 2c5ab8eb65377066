// Host side of the host-guest message channel: System V message queues that
// carry fixed-size messages between the host and the agent inside a guest.
//
// A queue number names one queue: its key is ftok(key file, queue number),
// the key file being the first of "/tmp/ulvohostvmcomm/msg_queue_key_file"
// and "/tmp/ulvovmcomm/msg_queue_key_file" (under the host root) that exists
// the first time a queue is needed. Queue 1 carries requests to the guest,
// queue 4 replies back. No call ever blocks; every failure is logged.
//
// Thread safety: all functions may be called from any thread. The key-file
// choice is made once per process. Queue calls run with the effective user
// and group raised to root for the one call (process-wide ids, serialised by
// the process-wide privilege lock).
#pragma once

#include <stddef.h>
#include <stdint.h>

// Queue numbers used by the host.
constexpr unsigned int kVMCommRequestQueue = 1;
constexpr unsigned int kVMCommReplyQueue = 4;
// Size of a whole message, of its body (all but mtype) and of its data area.
constexpr size_t kVMCommMsgSize = 4096;
constexpr size_t kVMCommBodySize = 4088;
constexpr size_t kVMCommDataMax = 4032;
// Byte limit set by VMCommInitMsgQueue_host (100 messages).
constexpr unsigned long kVMCommQueueBytes = 409600;
// VMCommCheckExpiredMessage_host drains a queue holding more than this many
// messages, by kVMCommDrainCount messages.
constexpr unsigned long kVMCommDrainThreshold = 70;
constexpr int kVMCommDrainCount = 50;
// The same rule by bytes, as a share of the messages the queue's byte limit
// holds: a queue fuller than 70 of every 100 messages' worth of bytes is
// drained until 50 of every 100 messages' worth is free again.
constexpr unsigned long kVMCommDrainThresholdPerHundred = 70;
constexpr unsigned long kVMCommDrainBytesPerHundred = 50;

// One message, host to guest (request) or guest to host (reply). All
// integers are in the host's byte order.
struct VMCommMsg {
  long mtype;                  // request id; the reply carries the id it answers
  unsigned char guest_id[16];  // request: the guest's UUID in binary form
  uint64_t reserved0;
  int32_t marker;  // request: always 1
  uint32_t reserved1;
  int32_t wait_reply;     // request: non-zero when the host waits for a reply
  uint32_t data_length;   // request: number of data bytes
  uint32_t reply_length;  // reply: number of data bytes
  int32_t command;
  int32_t subcommand;
  int32_t reply_status;  // reply: the guest's status code
  unsigned char data[kVMCommDataMax];
};
static_assert(sizeof(VMCommMsg) == kVMCommMsgSize);
static_assert(offsetof(VMCommMsg, guest_id) == 8 && offsetof(VMCommMsg, reserved0) == 24 &&
              offsetof(VMCommMsg, marker) == 32 && offsetof(VMCommMsg, wait_reply) == 40 &&
              offsetof(VMCommMsg, data_length) == 44 && offsetof(VMCommMsg, reply_length) == 48 &&
              offsetof(VMCommMsg, command) == 52 && offsetof(VMCommMsg, subcommand) == 56 &&
              offsetof(VMCommMsg, reply_status) == 60 && offsetof(VMCommMsg, data) == 64);

extern "C" {

// The id of queue `queue_no`, created (mode 0600) when missing; -1 when no
// key file exists (not logged) or the key or queue cannot be had (logged).
int VMCommMsgGetId_host(unsigned int queue_no);

// Queues one whole message without waiting. 0 when queued; -1 for a null
// message, an mtype below 1 (no queue is touched), a missing queue, a full
// queue (not logged) or any other send error.
int VMCommSendMsgToQueue_host(unsigned int queue_no, const VMCommMsg* msg);

// Takes the oldest message of type `msgtype` (0: of any type) into `buf`
// (kVMCommMsgSize writable bytes) without waiting. Returns the body size
// received, or -1; `err` (may be null) receives the receive's error number
// (ENOMSG when no such message waits, which is not logged). `err` is left
// alone when `buf` is null or the queue cannot be looked up.
// A message with a body longer than kVMCommBodySize, which no sender of the
// channel makes, would block its type (and a drain) for good: it is taken
// out of the queue, thrown away and logged, and the call returns -1 with
// E2BIG; `buf` is then left alone.
int VMCommReceiveMsgFromQueue_host(unsigned int queue_no, void* buf, long msgtype, int* err);

// Sets the queue's byte limit to kVMCommQueueBytes. 0, or -1; a host that
// does not let the limit be raised (kernel.msgmnb below it and no
// CAP_SYS_RESOURCE) is named as such in the log line, with both limits.
int VMCommInitMsgQueue_host(unsigned int queue_no);

// Removes the queue and every message in it. 0, or -1.
int VMCommMsgClear_host(unsigned int queue_no);

// When the queue holds more than kVMCommDrainThreshold messages, or more
// bytes than kVMCommDrainThresholdPerHundred of every 100 whole messages its
// byte limit holds, throws the oldest messages away: kVMCommDrainCount of
// them, or fewer once kVMCommDrainBytesPerHundred of every 100 messages'
// worth of bytes has been freed. Oversized messages are thrown away too (and
// counted in a log line). Runs with the caller's ids.
void VMCommCheckExpiredMessage_host(unsigned int queue_no);

// Appends the line "<id> <queue_no> 0" to the expired-message file
// "/tmp/ulvohostvmcomm/expired_message", which must exist. Waits a bounded
// time for the file lock so that a running sweep cannot lose the line. 0, or
// -1 when the file is missing, the lock cannot be had in time or the write
// fails.
int VMCommSetExpiredMessage_host(long id, int queue_no);

// Takes one message of type `id` (decimal text, at least 1) from queue
// `queue_no` (decimal text, may be followed by other text). 0 when a message
// was taken (an oversized one too: it is removed), -1 otherwise; bad or null
// texts are logged and give -1 without touching any queue.
int VMCommClearExpiredMessage_host(const char* id, const char* queue_no);

// One sweep of the expired-message file: takes each listed late reply that
// has arrived and drops its line, ages the other lines by one and drops those
// swept 1000 times before. The file is replaced atomically under its lock;
// on any failure it stays as it was. Does nothing when the file is missing,
// empty or being swept by someone else.
void VMCommClearAllExpiredMessage_host(void);

}  // extern "C"
