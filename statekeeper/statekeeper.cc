// statekeeper: the host's state daemon.
//
// Keeps named values for the host's other processes in one JSON object in
// memory, each entry {"val": text or object of texts, "idx": change index}.
// Clients send one JSON request per message on the request endpoint and get
// one JSON reply; after each change the key and the new change counter are
// published on the broadcast endpoint. The store and the counter are saved
// to two files after every change (each replaced atomically) and read back
// at start.
//
// Single-threaded: requests are served one at a time in arrival order; a
// request's files are on disk before its reply is sent, and its broadcast
// follows the reply.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "qxc/state/sock.h"
#include "qxc/state/stated.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace {

constexpr char kSrc[] = "statekeeper.cc";
constexpr char kDataFile[] = "/tmp/qxc.stated.data";
constexpr char kIndexFile[] = "/tmp/qxc.stated.index";
// Request text shown in a log line is cut to this many bytes.
constexpr size_t kLoggedRequestBytes = 1024;
// Largest data or index file loaded at start.
constexpr off_t kMaxFileBytes = off_t{1} << 30;

#define SK_LOG(prio, fmt, ...) \
  ::talvenor::Log((prio), "%s:%d " fmt, kSrc, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// A request or message text fit for a log line: secret members masked, cut
// to a bounded length.
std::string Shown(const Json::Value& req) {
  std::string s = talvenor::RedactedText(req);
  if (s.size() > kLoggedRequestBytes) s = s.substr(0, kLoggedRequestBytes) + "...";
  return s;
}

std::string ShownText(const std::string& text) {
  Json::Value v;
  if (talvenor::JsonParse(text, &v)) return Shown(v);
  if (text.size() > kLoggedRequestBytes) return text.substr(0, kLoggedRequestBytes) + "...";
  return text;
}

enum class FileState { kMissing, kRefused, kRead };

// Reads a whole state file. Refuses (without following it) a link, anything
// but a regular file, a file not owned by this process's user, and a file
// larger than kMaxFileBytes.
FileState ReadStateFile(const std::string& path, std::string* text) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return FileState::kMissing;
    SK_LOG(LOG_ERR, "Refused to read %s: %m", path.c_str());
    return FileState::kRefused;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_size > kMaxFileBytes) {
    SK_LOG(LOG_ERR, "Refused to read %s: not a regular file of this user", path.c_str());
    ::close(fd);
    return FileState::kRefused;
  }
  text->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SK_LOG(LOG_ERR, "Failed to read %s: %m", path.c_str());
      ::close(fd);
      return FileState::kRefused;
    }
    if (n == 0) break;
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > static_cast<size_t>(kMaxFileBytes)) {
      ::close(fd);
      return FileState::kRefused;
    }
  }
  ::close(fd);
  return FileState::kRead;
}

// An entry is kept when it is an object whose "val" is a text or an object
// of texts; its "idx" is taken when it is an unsigned 64-bit number.
bool UsableEntry(const Json::Value& e) {
  if (!e.isObject()) return false;
  const Json::Value& val = e["val"];
  if (val.isString()) return true;
  if (!val.isObject()) return false;
  for (const auto& name : val.getMemberNames())
    if (!val[name].isString()) return false;
  return true;
}

class Stated : public UlvoQXC::IPC::SOCKReply {
 public:
  Stated() = default;
  // The request endpoint.
  std::string Endpoint() const override { return UlvoQXC::State::kStatedEndpoint; }
  // Closes the publish socket, then the base closes the request socket.
  ~Stated() override { pub_.reset(); }

  // Loads the store and the counter from the two files (start-up step 5).
  void Load();
  // Binds both sockets (start-up step 6). False after logging on failure.
  bool Bind();
  // Serves for ever (start-up step 7). Returns only when not bound.
  void Serve();

 protected:
  void HandleMsg(UlvoQXC::IPC::ReplySocket& sock) override;

 private:
  // Runs one well-formed request; returns the reply.
  Json::Value Run(const Json::Value& req, const std::string& text);
  // Moves the counter on by one and saves it.
  void Advance();
  // Saves the whole store.
  void SaveData();
  void Broadcast(const std::string& key);

  std::unique_ptr<zmq::socket_t> pub_;
  Json::Value store_{Json::objectValue};
  uint64_t counter_ = 0;
  std::string data_path_ = talvenor::RootPath(kDataFile);
  std::string index_path_ = talvenor::RootPath(kIndexFile);
};

void Stated::Load() {
  store_ = Json::Value(Json::objectValue);
  counter_ = 0;

  // The saved counter, whenever it is readable: the counter never starts
  // below a value it once had.
  bool index_ok = false;
  uint64_t index = 0;
  std::string text;
  if (ReadStateFile(index_path_, &text) == FileState::kRead) {
    Json::Value v;
    if (talvenor::JsonParse(text, &v) && v.isUInt64()) {
      index = v.asUInt64();
      index_ok = true;
    }
  }

  FileState data_state = ReadStateFile(data_path_, &text);
  Json::Value data;
  if (data_state == FileState::kMissing) {
    SK_LOG(LOG_ERR, "start with empty data");
    counter_ = index;
    return;
  }
  if (data_state != FileState::kRead || !talvenor::JsonParse(text, &data) || !data.isObject()) {
    SK_LOG(LOG_ERR, "start with corrupted data");
    counter_ = index;
    return;
  }

  uint64_t top = index;
  std::vector<std::string> no_idx;
  for (const auto& key : data.getMemberNames()) {
    const Json::Value& e = data[key];
    if (!UsableEntry(e)) {
      SK_LOG(LOG_ERR, "Dropped malformed entry [%s]", key.c_str());
      continue;
    }
    Json::Value entry(Json::objectValue);
    entry["val"] = e["val"];
    if (e["idx"].isUInt64()) {
      entry["idx"] = Json::UInt64(e["idx"].asUInt64());
      if (e["idx"].asUInt64() > top) top = e["idx"].asUInt64();
    } else {
      no_idx.push_back(key);
    }
    store_[key] = std::move(entry);
  }
  counter_ = top;
  // An entry without a usable index counts as changed at the current counter.
  for (const auto& key : no_idx) store_[key]["idx"] = Json::UInt64(counter_);

  if (index_ok)
    SK_LOG(LOG_ERR, "start with data");
  else
    SK_LOG(LOG_ERR, "start with corrupted index");
}

bool Stated::Bind() {
  if (Init(Endpoint()) != 0) {
    SK_LOG(LOG_ERR, "Failed to init");
    return false;
  }
  try {
    pub_ = std::make_unique<zmq::socket_t>(*Context(), zmq::socket_type::pub);
  } catch (const zmq::error_t& e) {
    SK_LOG(LOG_ERR, "Failed to create socket, %s", e.what());
    return false;
  }
  int linger = 0;
  zmq_setsockopt(pub_->handle(), ZMQ_LINGER, &linger, sizeof(linger));
  if (UlvoQXC::IPC::LimitPeersToOwner(*pub_) != 0 ||
      zmq_bind(pub_->handle(), UlvoQXC::State::kStatedBroadcastEndpoint) != 0) {
    SK_LOG(LOG_ERR, "Failed to bind, %s", zmq_strerror(zmq_errno()));
    pub_.reset();
    return false;
  }
  return true;
}

void Stated::Serve() {
  if (!pub_) {
    SK_LOG(LOG_ERR, "Failed to init stated");
    return;
  }
  for (;;) Poll(1);
}

void Stated::Advance() {
  ++counter_;
  if (!talvenor::JsonToFile(Json::Value(Json::UInt64(counter_)), index_path_, 0600))
    SK_LOG(LOG_DEBUG, "Failed to store stated record");
}

void Stated::SaveData() {
  if (!talvenor::JsonToFile(store_, data_path_, 0600)) SK_LOG(LOG_ERR, "Failed to save state");
}

Json::Value Stated::Run(const Json::Value& req, const std::string& text) {
  Json::Value reply(Json::objectValue);
  reply["retcode"] = -1;
  reply["retval"] = "";
  reply["retidx"] = Json::UInt64(0);

  const Json::Value& act_v = req["act"];
  const Json::Value& key_v = req["key"];
  const Json::Value& val_v = req["val"];
  if (!act_v.isInt() || !key_v.isString() || !val_v.isString()) {
    SK_LOG(LOG_ERR, "Bad format: %s", ShownText(text).c_str());
    return reply;
  }
  int act = act_v.asInt();
  const std::string key = key_v.asString();
  const std::string val = val_v.asString();
  bool has = store_.isMember(key);
  int rc = -1;

  switch (act) {
    case UlvoQXC::State::kActDump:
      reply["retval"] = store_;
      reply["retidx"] = Json::UInt64(counter_);
      rc = 0;
      break;
    case UlvoQXC::State::kActGet:
      if (has) {
        reply["retval"] = store_[key]["val"];
        reply["retidx"] = store_[key]["idx"];
        rc = 0;
      } else {
        rc = 1;
      }
      break;
    case UlvoQXC::State::kActSet: {
      Advance();
      Json::Value& entry = store_[key];
      entry["val"] = val;
      entry["idx"] = Json::UInt64(counter_);
      SaveData();
      reply["retval"] = val;
      reply["retidx"] = Json::UInt64(counter_);
      rc = 0;
      break;
    }
    case UlvoQXC::State::kActDelete:
      if (has) {
        Advance();
        store_.removeMember(key);
        SaveData();
        rc = 0;
      } else {
        rc = 1;
      }
      break;
    case UlvoQXC::State::kActCompare: {
      const Json::Value& idx_v = req["idx"];
      if (!idx_v.isUInt64()) {
        SK_LOG(LOG_ERR, "Bad format: %s", ShownText(text).c_str());
        rc = -1;
      } else if (!has) {
        rc = 1;
      } else {
        uint64_t mine = store_[key]["idx"].asUInt64();
        rc = idx_v.asUInt64() < mine ? 2 : 0;
        reply["retidx"] = Json::UInt64(mine);
      }
      break;
    }
    case UlvoQXC::State::kActSetSubKey: {
      const Json::Value& objkey_v = req["objkey"];
      if (!objkey_v.isString()) {
        SK_LOG(LOG_ERR, "Bad format: %s", ShownText(text).c_str());
        rc = -1;
      } else if (has && !store_[key]["val"].isObject()) {
        rc = 3;
      } else {
        // A key without entry gets a new object value.
        Advance();
        Json::Value& entry = store_[key];
        if (!has) entry["val"] = Json::Value(Json::objectValue);
        entry["val"][objkey_v.asString()] = val;
        entry["idx"] = Json::UInt64(counter_);
        SaveData();
        reply["retval"] = val;
        reply["retidx"] = Json::UInt64(counter_);
        rc = 0;
      }
      break;
    }
    default:
      SK_LOG(LOG_ERR, "Failed action: %d", act);
      rc = -1;
      break;
  }
  reply["retcode"] = rc;
  return reply;
}

void Stated::HandleMsg(UlvoQXC::IPC::ReplySocket& sock) {
  const uint64_t before = counter_;
  std::string text;
  if (UlvoQXC::Utils::ReadOneMsg(sock, &text) == -1) {
    SK_LOG(LOG_ERR, "Failed to recv, %s", zmq_strerror(errno));
    return;
  }
  Json::Value req;
  if (!talvenor::JsonParse(text, &req)) {
    SK_LOG(LOG_ERR, "Failed to parse msg: %s", ShownText(text).c_str());
    return;
  }
  if (!req.isObject() || !req.isMember("act") || !req.isMember("key") || !req.isMember("val")) {
    SK_LOG(LOG_ERR, "Bad format: %s", ShownText(text).c_str());
    return;
  }
  Json::Value reply = Run(req, text);
  if (sock.Send(talvenor::JsonToString(reply)) != 0) {
    SK_LOG(LOG_ERR, "Failed to send, %s", zmq_strerror(errno));
    return;
  }
  if (counter_ != before) Broadcast(req["key"].asString());
}

void Stated::Broadcast(const std::string& key) {
  char num[32];
  int n = std::snprintf(num, sizeof(num), "%" PRIu64, counter_);
  void* h = pub_->handle();
  if (zmq_send(h, key.data(), key.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
    SK_LOG(LOG_ERR, "Failed to broadcast, %s", zmq_strerror(zmq_errno()));
    return;
  }
  if (zmq_send(h, num, static_cast<size_t>(n), ZMQ_DONTWAIT) < 0)
    SK_LOG(LOG_ERR, "Failed to broadcast, %s", zmq_strerror(zmq_errno()));
}

// Locks the process's pages in memory. Skipped in builds with address
// sanitizing, whose shadow mappings cannot be locked.
int LockMemory() {
#if defined(__SANITIZE_ADDRESS__)
  return 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return 0;
#else
  return ::mlockall(MCL_CURRENT | MCL_FUTURE);
#endif
#else
  return ::mlockall(MCL_CURRENT | MCL_FUTURE);
#endif
}

// The program's start-up and serving loop; returns only on a start-up
// failure. The server object is destroyed on every return path.
int Run() {
  Stated server;
  if (::chdir("/") != 0) {
    SK_LOG(LOG_ERR, "Failed to chdir: %m");
    return -1;
  }
  if (LockMemory() != 0) {
    SK_LOG(LOG_ERR, "Failed to memory lock: %m");
    return -1;
  }
  if (::signal(SIGTERM, SIG_DFL) == SIG_ERR) {
    SK_LOG(LOG_ERR, "Failed to install signal handler");
    return -1;
  }
  server.Load();
  if (!server.Bind()) return -1;
  server.Serve();
  return -1;
}

}  // namespace

int main() { return Run() & 0xff; }
