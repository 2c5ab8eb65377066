// Scripted stand-in for the agent inside a guest, for the channel's tests.
//
//   vmlink_guest_agent --key KEYFILE [--report FILE] [--expired FILE]
//                      [--gather N] STEP...
//
// Reads one request from queue 1 (blocking) per STEP and answers it on
// queue 4 with the request's id as message type:
//   reply:STATUS:TEXT  reply at once with reply_status STATUS and data TEXT
//   echo:STATUS        reply at once with the request's own data
//   late:STATUS:TEXT   reply once the request's id is listed in the
//                      expired-message file (the host has given up)
//   none               no reply
//   oversize:LEN       a reply whose reply_length is LEN, whatever LEN is
//   short:LEN          a reply of only the header, claiming LEN data bytes
//   big                a reply longer than a whole message
// With --gather N, N requests are read first and answered in reverse order.
// Each request read is described by one line in the report file:
//   id=.. size=.. cmd=.. sub=.. marker=.. wait=.. len=.. guest=HEX data=HEX zero=0|1
// where zero=1 says every byte outside the named fields is zero.
// Exits 0 when the script is done, 2 on a usage or queue error.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "vmcomm_msg.h"

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

bool UnnamedBytesZero(const VMCommMsg& m) {
  if (m.reserved0 || m.reserved1 || m.reply_length || m.reply_status) return false;
  size_t len = m.data_length < kVMCommDataMax ? m.data_length : kVMCommDataMax;
  for (size_t i = len; i < kVMCommDataMax; ++i)
    if (m.data[i]) return false;
  return true;
}

bool Listed(const std::string& expired, long id) {
  std::ifstream in(expired);
  std::string line, prefix = std::to_string(id) + " ";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return true;
  return false;
}

int Queue(const char* key, int no) {
  key_t k = ftok(key, no);
  if (k == -1) return -1;
  return msgget(k, IPC_CREAT | 0600);
}

struct Request {
  VMCommMsg msg;
  ssize_t size;
};

// Answers one request by one step; false on a bad step or a queue error.
bool Answer(int reply_q, const Request& req, const std::string& step, const std::string& expired) {
  std::string kind = step.substr(0, step.find(':'));
  std::string arg = step.size() > kind.size() ? step.substr(kind.size() + 1) : "";
  if (kind == "none") return true;
  VMCommMsg reply;
  std::memset(&reply, 0, sizeof(reply));
  reply.mtype = req.msg.mtype;
  size_t body = kVMCommBodySize;
  if (kind == "reply" || kind == "late" || kind == "echo") {
    size_t colon = arg.find(':');
    reply.reply_status = std::atoi(arg.substr(0, colon).c_str());
    if (kind == "echo") {
      reply.reply_length = req.msg.data_length;
      std::memcpy(reply.data, req.msg.data, req.msg.data_length);
    } else {
      std::string text = colon == std::string::npos ? "" : arg.substr(colon + 1);
      if (text.size() > kVMCommDataMax) return false;
      reply.reply_length = static_cast<uint32_t>(text.size());
      std::memcpy(reply.data, text.data(), text.size());
    }
    if (kind == "late") {
      while (!Listed(expired, req.msg.mtype)) usleep(5000);
    }
  } else if (kind == "oversize" || kind == "short") {
    reply.reply_length = static_cast<uint32_t>(std::strtoul(arg.c_str(), nullptr, 10));
    std::memset(reply.data, 'x', kVMCommDataMax);
    if (kind == "short") body = offsetof(VMCommMsg, data) - sizeof(long);
  } else if (kind == "big") {
    std::vector<unsigned char> big(sizeof(long) + 6000, 0);
    std::memcpy(big.data(), &reply.mtype, sizeof(long));
    return msgsnd(reply_q, big.data(), 6000, 0) == 0;
  } else {
    std::fprintf(stderr, "guest agent: unknown step %s\n", step.c_str());
    return false;
  }
  return msgsnd(reply_q, &reply, body, 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* key = nullptr;
  std::string report, expired;
  size_t gather = 1;
  std::vector<std::string> steps;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--key" && i + 1 < argc) {
      key = argv[++i];
    } else if (a == "--report" && i + 1 < argc) {
      report = argv[++i];
    } else if (a == "--expired" && i + 1 < argc) {
      expired = argv[++i];
    } else if (a == "--gather" && i + 1 < argc) {
      gather = std::strtoul(argv[++i], nullptr, 10);
    } else {
      steps.push_back(a);
    }
  }
  if (!key || gather == 0) {
    std::fprintf(stderr,
                 "usage: %s --key KEYFILE [--report F] [--expired F] [--gather N] STEP...\n",
                 argv[0]);
    return 2;
  }
  int request_q = Queue(key, static_cast<int>(kVMCommRequestQueue));
  int reply_q = Queue(key, static_cast<int>(kVMCommReplyQueue));
  if (request_q < 0 || reply_q < 0) {
    std::perror("guest agent: msgget");
    return 2;
  }
  FILE* rep = report.empty() ? nullptr : std::fopen(report.c_str(), "a");
  size_t next = 0;
  while (next < steps.size()) {
    std::vector<Request> batch;
    while (batch.size() < gather && next + batch.size() < steps.size()) {
      Request r;
      r.size = msgrcv(request_q, &r.msg, kVMCommBodySize, 0, 0);
      if (r.size < 0) {
        if (errno == EINTR) continue;
        std::perror("guest agent: msgrcv");
        return 2;
      }
      if (rep) {
        const VMCommMsg& m = r.msg;
        size_t len = m.data_length < kVMCommDataMax ? m.data_length : kVMCommDataMax;
        std::fprintf(
            rep,
            "id=%ld size=%zd cmd=%d sub=%d marker=%d wait=%d len=%u guest=%s data=%s zero=%d\n",
            m.mtype, r.size, m.command, m.subcommand, m.marker, m.wait_reply, m.data_length,
            Hex(m.guest_id, 16).c_str(), Hex(m.data, len).c_str(), UnnamedBytesZero(m) ? 1 : 0);
        std::fflush(rep);
      }
      batch.push_back(r);
    }
    for (size_t i = batch.size(); i-- > 0;) {
      if (!Answer(reply_q, batch[i], steps[next + i], expired)) {
        std::perror("guest agent: reply");
        return 2;
      }
    }
    next += batch.size();
  }
  if (rep) std::fclose(rep);
  return 0;
}
