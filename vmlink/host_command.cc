#include "host_command.h"

#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "talvenor/log.h"

namespace {

constexpr const char* kSrc = "host_command.cc";

#define VMLOG(...) TV_LOG(LOG_ERR, __VA_ARGS__)

// Draws a request id from rand() after seeding it with the thread's CPU time,
// the guest id and the process id (unsigned 32-bit arithmetic). The seed and
// the draw are kept together so that concurrent callers do not draw from
// each other's seeds.
long DrawRequestId(const unsigned char* guest_id) {
  static std::mutex mu;
  struct timespec ts = {0, 0};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  uint32_t guest_word;
  std::memcpy(&guest_word, guest_id, sizeof(guest_word));
  uint32_t seed = static_cast<uint32_t>(ts.tv_sec) * 1000000000u +
                  static_cast<uint32_t>(ts.tv_nsec) + guest_word + static_cast<uint32_t>(getpid());
  std::lock_guard<std::mutex> lock(mu);
  srand(seed);
  return rand();
}

// Records a request whose reply was not taken; best effort.
void RecordExpired(long id) { (void)VMCommSetExpiredMessage_host(id, kVMCommReplyQueue); }

}  // namespace

extern "C" {

int VMCommHostCommand(int* status, int command, int subcommand, const unsigned char* guest_id,
                      const void* data, unsigned int data_len, void** reply_data,
                      unsigned int* reply_len, int wait, unsigned int timeout_us) {
  if (!status) {
    VMLOG("%s:%d Invalid parameter", kSrc, __LINE__);
    return -1;
  }
  if (subcommand == 0 || !guest_id) {
    VMLOG("%s:%d Invalid parameter", kSrc, __LINE__);
    *status = kVMCommStatusBadArgs;
    return -1;
  }
  if (!data && data_len != 0) {
    VMLOG("%s:%d Invalid parameter", kSrc, __LINE__);
    *status = kVMCommStatusBadArgs;
    return -1;
  }
  if ((reply_data == nullptr) != (reply_len == nullptr)) {
    VMLOG("%s:%d Invalid parameter", kSrc, __LINE__);
    *status = kVMCommStatusBadArgs;
    return -1;
  }
  if (data_len > kVMCommDataMax) {
    VMLOG("%s:%d Message too long: %d", kSrc, __LINE__, static_cast<int>(data_len));
    *status = kVMCommStatusBadArgs;
    return -1;
  }

  const long id = DrawRequestId(guest_id);
  VMCommMsg* msg = static_cast<VMCommMsg*>(std::calloc(1, sizeof(VMCommMsg)));
  if (!msg) {
    VMLOG("%s:%d Failed to send command", kSrc, __LINE__);
    *status = kVMCommStatusSendFailed;
    return -1;
  }
  msg->mtype = id;
  std::memcpy(msg->guest_id, guest_id, sizeof(msg->guest_id));
  msg->marker = 1;
  msg->wait_reply = wait;
  msg->data_length = data_len;
  msg->command = command;
  msg->subcommand = subcommand;
  if (data_len) std::memcpy(msg->data, data, data_len);

  if (VMCommSendMsgToQueue_host(kVMCommRequestQueue, msg) != 0) {
    VMLOG("%s:%d Failed to send command", kSrc, __LINE__);
    *status = kVMCommStatusSendFailed;
    std::free(msg);
    return -1;
  }
  if (!wait) {
    std::free(msg);
    return 0;
  }

  // 64 bits, so that a time-out near the top of its range cannot wrap the
  // count and poll for ever.
  uint64_t elapsed = 0;
  int got = -1;
  for (;;) {
    int err = 0;
    got = VMCommReceiveMsgFromQueue_host(kVMCommReplyQueue, msg, id, &err);
    if (got >= 0) break;
    if (err != ENOMSG) {
      char buf[256];
      VMLOG("%s:%d Failed to receive response from guest: %s", kSrc, __LINE__,
            strerror_r(err, buf, sizeof(buf)));
      *status = kVMCommStatusSendFailed;
      // An oversized reply was removed by the receive: no late reply is left
      // for a sweep to look for.
      if (err != E2BIG) RecordExpired(id);
      std::free(msg);
      return -1;
    }
    elapsed += kVMCommPollStepUs;
    usleep(kVMCommPollStepUs);
    if (elapsed >= timeout_us) {
      VMLOG("%s:%d Failed to retrieve message from guest [timeout]", kSrc, __LINE__);
      *status = kVMCommStatusTimeout;
      RecordExpired(id);
      std::free(msg);
      return -1;
    }
  }

  if (elapsed >= timeout_us) {  // a time-out of 0: the reply came too late by definition
    VMLOG("%s:%d Failed to retrieve message from guest [timeout]", kSrc, __LINE__);
    *status = kVMCommStatusTimeout;
    RecordExpired(id);
    std::free(msg);
    return got;
  }
  // A reply can describe no more data than it carries: at most the data area,
  // and only as much of it as the guest actually sent.
  const size_t received = static_cast<size_t>(got) + sizeof(msg->mtype);
  const size_t header = offsetof(VMCommMsg, data);
  if (received < header || msg->reply_length > received - header) {
    VMLOG("%s:%d Invalid reply length: %u", kSrc, __LINE__, msg->reply_length);
    *status = kVMCommStatusSendFailed;
    std::free(msg);
    return -1;
  }
  if (reply_data && msg->reply_length != 0) {
    void* copy = std::malloc(msg->reply_length);
    if (!copy) {
      VMLOG("%s:%d Failed to malloc memory for dataout", kSrc, __LINE__);
      *status = kVMCommStatusNoMemory;
      std::free(msg);
      return got;
    }
    std::memcpy(copy, msg->data, msg->reply_length);
    *reply_data = copy;
    *reply_len = msg->reply_length;
  }
  *status = msg->reply_status;
  std::free(msg);
  return 0;
}

}  // extern "C"
