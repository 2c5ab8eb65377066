#include "qxc/store/etcd_client.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "qxc/store/faults.h"
#include "qxc/store/lock_fence.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/small_file.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace {

// The store's client ports admit root's sockets alone (store_guard.h): a
// worker, whose effective account is shared with other programs, opens
// its connection to the store as root (its real account), and nothing
// else of its work runs as root meanwhile.
curl_socket_t OpenStoreSocket(void*, curlsocktype, struct curl_sockaddr* a) {
  talvenor::ScopedRootIds root;
  const int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

#if TALVENOR_FAILPOINTS
// Test builds: with TALVENOR_STORE_CALL_LOG naming a file, every call of
// this process to the store appends one line "<host root> <program>
// <gateway path> <first key>" to it (counts by kind and caller).
void NoteCall(const std::string& path, const std::string& key) {
  static const char* file = std::getenv("TALVENOR_STORE_CALL_LOG");
  if (file == nullptr || *file == '\0') return;
  static const std::string who = [] {
    std::string comm;
    std::ifstream in("/proc/self/comm");
    std::getline(in, comm);
    const std::string root = talvenor::HostRoot();
    return (root.empty() ? std::string("/") : root) + " " + (comm.empty() ? "?" : comm);
  }();
  std::string line = who + " " + path + " " + key + "\n";
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}
#else
inline void NoteCall(const std::string&, const std::string&) {}
#endif

// The URL of the host's own member (the etcd_client_url setting) as the
// last client made for it read it.
class OwnMember {
 public:
  static void Set(const std::string& url) {
    std::lock_guard<std::mutex> lock(mu());
    url_() = url;
  }
  static bool Is(const std::string& url) {
    std::lock_guard<std::mutex> lock(mu());
    return url_() == url;
  }

 private:
  // Never destroyed: a thread may call the store while the process exits.
  static std::mutex& mu() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::string& url_() {
    static auto* u = new std::string;
    return *u;
  }
};

// This thread's HTTP handle for the calls to the host's own member, kept
// from one call to the next so that its connection is used again: a
// connection per call cost this process a socket and a connect, and the
// member an accept and the match of its protocol, on every call. A call
// that failed (no answer, a time-out, a body refused) drops the handle, so
// the next call starts on a fresh connection as every call did before: a
// late answer is never taken for the next call's, and a member that went
// away is found as before (a closed connection is not used again).
class KeptHandle {
 public:
  KeptHandle() = default;
  KeptHandle(const KeptHandle&) = delete;
  KeptHandle& operator=(const KeptHandle&) = delete;
  ~KeptHandle() {
    if (curl_ && pid_ == getpid()) curl_easy_cleanup(curl_);
  }

  // The handle, reset to no options and holding its connection; nullptr
  // when none can be made.
  CURL* Take() {
    const pid_t pid = getpid();
    if (curl_ && pid_ != pid) {
      // A child forked by this thread: the connection is its parent's.
      // Closing the child's copy of the socket sends nothing on it.
      curl_easy_cleanup(curl_);
      curl_ = nullptr;
    }
    if (curl_) {
      curl_easy_reset(curl_);
      return curl_;
    }
    curl_ = curl_easy_init();
    pid_ = pid;
    return curl_;
  }

  void Drop() {
    if (curl_) curl_easy_cleanup(curl_);
    curl_ = nullptr;
  }

 private:
  CURL* curl_ = nullptr;
  pid_t pid_ = 0;
};

}  // namespace

namespace {

constexpr char kDefaultEndpoint[] = "http://127.0.0.1:2379";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t WriteBody(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // The gateway never answers more than a few megabytes for our ranges;
  // refuse runaway bodies instead of growing without bound.
  if (out->size() + size * n > (64u << 20)) return 0;
  out->append(data, size * n);
  return size * n;
}

int64_t JsonInt64(const Json::Value& v) {
  if (v.isString()) {
    try {
      return std::stoll(v.asString());
    } catch (const std::exception&) {
      return 0;
    }
  }
  if (v.isIntegral()) return v.asInt64();
  return 0;
}

// Encodes the key-like members of a transaction at any depth.
void EncodeTxnMembers(Json::Value* v) {
  if (v->isObject()) {
    for (const auto& name : v->getMemberNames()) {
      Json::Value& m = (*v)[name];
      if ((name == "key" || name == "range_end" || name == "value") && m.isString()) {
        m = Base64Encode(m.asString());
      } else {
        EncodeTxnMembers(&m);
      }
    }
  } else if (v->isArray()) {
    for (Json::ArrayIndex i = 0; i < v->size(); ++i) EncodeTxnMembers(&(*v)[i]);
  }
}

bool ReadKvs(const Json::Value& answer, std::vector<EtcdKv>* out) {
  const Json::Value& kvs = answer["kvs"];
  if (kvs.isNull()) return true;
  if (!kvs.isArray()) return false;
  for (const auto& kv : kvs) {
    EtcdKv item;
    if (!Base64Decode(kv["key"].asString(), &item.key)) return false;
    if (kv.isMember("value") && !Base64Decode(kv["value"].asString(), &item.value)) return false;
    item.create_revision = JsonInt64(kv["create_revision"]);
    item.mod_revision = JsonInt64(kv["mod_revision"]);
    item.lease = JsonInt64(kv["lease"]);
    out->push_back(std::move(item));
  }
  return true;
}

}  // namespace

namespace {

// Blanks trimmed from both ends, without a copy.
std::string_view TrimView(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

}  // namespace

bool HostSettingsRead(std::string* text) {
  return talvenor::ReadSmallFile(talvenor::RootPath("/etc/talvenor/host.conf"), text);
}

std::string HostSettingIn(std::string_view text, std::string_view key, const std::string& def) {
  // Views into the text: the daemons look settings up several times a
  // second, and a copy of each line was most of what that cost.
  std::string_view value;
  bool found = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    std::string_view line =
        TrimView(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (TrimView(line.substr(0, eq)) != key) continue;
    std::string_view v = TrimView(line.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // The last line naming the key wins.
    value = v;
    found = true;
  }
  return found ? std::string(value) : def;
}

std::string HostSetting(const std::string& key, const std::string& def) {
  std::string text;
  if (!HostSettingsRead(&text)) return def;
  return HostSettingIn(text, key, def);
}

std::string Base64Encode(const std::string& in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  while (i + 2 < in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += kB64[n & 63];
    i += 3;
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kB64[(n >> 18) & 63];
    out += kB64[(n >> 12) & 63];
    out += kB64[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

bool Base64Decode(const std::string& in, std::string* out) {
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      v = 62;
    } else if (c == '/' || c == '_') {
      v = 63;
    } else if (c == '=') {
      ++pad;
      continue;
    } else {
      return false;
    }
    if (pad) return false;  // data after padding
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return pad <= 2;
}

EtcdClient::EtcdClient(std::string endpoint, int timeout_sec)
    : endpoint_(std::move(endpoint)), timeout_sec_(timeout_sec > 0 ? timeout_sec : 5) {
  const bool own = endpoint_.empty();
  if (own) endpoint_ = HostSetting("etcd_client_url", kDefaultEndpoint);
  // Only the first URL of a list is used: the host's own member.
  size_t comma = endpoint_.find(',');
  if (comma != std::string::npos) endpoint_.resize(comma);
  while (!endpoint_.empty() && endpoint_.back() == '/') endpoint_.pop_back();
  if (own) OwnMember::Set(endpoint_);
}

int EtcdClient::Call(const std::string& path, const Json::Value& body, Json::Value* answer) const {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // The host's own member is called on this thread's kept connection; any
  // other member (another host's, a temporary one) on a connection of the
  // call's own, so that each call to it is bounded by the connect time-out
  // as well (a kept connection to a host whose link went down would wait
  // for the call's whole time-out).
  thread_local KeptHandle kept;
  const bool own_member = OwnMember::Is(endpoint_);
  CURL* curl = own_member ? kept.Take() : curl_easy_init();
  if (!curl) return kEtcdUnreachable;
  std::string url = endpoint_ + path;
  std::string payload = talvenor::JsonToString(body);
  if (TALVENOR_FAILPOINTS) {
    std::string key;
    if (body.isMember("key")) Base64Decode(body["key"].asString(), &key);
    NoteCall(path, key);
  }
  std::string received;
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_sec_));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 2L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenStoreSocket);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  if (!own_member) {
    curl_easy_cleanup(curl);
  } else if (rc != CURLE_OK) {
    kept.Drop();
  }
  if (rc != CURLE_OK) return kEtcdUnreachable;
  Json::Value parsed;
  if (!talvenor::JsonParse(received, &parsed) || !parsed.isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d etcd %s: answer is not JSON (HTTP %ld)", __FILE__, __LINE__,
                  path.c_str(), status);
    return kEtcdBadAnswer;
  }
  // A streamed call (keepalive) wraps its first message in "result".
  if (parsed.isMember("result") && parsed["result"].isObject()) parsed = parsed["result"];
  if (status != 200 || parsed.isMember("error")) {
    *answer = parsed;
    return kEtcdBadAnswer;
  }
  *answer = std::move(parsed);
  return kEtcdOk;
}

int EtcdClient::Put(const std::string& key, const std::string& value, int64_t lease) const {
  if (key.empty()) return kEtcdBadArgument;
  Json::Value fences(Json::arrayValue);
  std::string tags;
  if (LockFenceCompares(endpoint_, &fences, &tags)) {
    Json::Value txn;
    txn["compare"] = fences;
    Json::Value& op = txn["success"].append(Json::Value())["request_put"];
    op["key"] = key;
    op["value"] = value;
    if (lease) op["lease"] = std::to_string(lease);
    bool ok = false;
    int rc = TxnUnfenced(txn, &ok, nullptr);
    if (rc != kEtcdOk) return rc;
    return ok ? kEtcdOk : LockLost(key, tags);
  }
  Json::Value body;
  body["key"] = Base64Encode(key);
  body["value"] = Base64Encode(value);
  if (lease) body["lease"] = std::to_string(lease);
  Json::Value answer;
  return Call("/v3/kv/put", body, &answer);
}

int EtcdClient::Get(const std::string& key, std::string* value) const {
  EtcdKv kv;
  const int rc = GetKv(key, &kv);
  if (rc == kEtcdOk && value) *value = std::move(kv.value);
  return rc;
}

int EtcdClient::GetKv(const std::string& key, EtcdKv* kv) const {
  if (key.empty()) return kEtcdBadArgument;
  Json::Value body;
  body["key"] = Base64Encode(key);
  Json::Value answer;
  int rc = Call("/v3/kv/range", body, &answer);
  if (rc != kEtcdOk) return rc;
  std::vector<EtcdKv> kvs;
  if (!ReadKvs(answer, &kvs)) return kEtcdBadAnswer;
  if (kvs.empty()) return kEtcdNotFound;
  *kv = std::move(kvs[0]);
  return kEtcdOk;
}

int EtcdClient::GetPrefix(const std::string& prefix, std::vector<EtcdKv>* out, bool keys_only,
                          int64_t* revision, int64_t at_revision) const {
  out->clear();
  if (prefix.empty() || at_revision < 0) return kEtcdBadArgument;
  Json::Value body;
  body["key"] = Base64Encode(prefix);
  body["range_end"] = Base64Encode(PrefixEnd(prefix));
  body["sort_order"] = "ASCEND";
  body["sort_target"] = "KEY";
  if (keys_only) body["keys_only"] = true;
  if (at_revision > 0) body["revision"] = std::to_string(at_revision);
  Json::Value answer;
  int rc = Call("/v3/kv/range", body, &answer);
  // "required revision has been compacted" (gRPC code 11, out of range).
  if (rc == kEtcdBadAnswer && at_revision > 0 && answer["code"].asInt() == 11)
    return kEtcdCompacted;
  if (rc != kEtcdOk) return rc;
  if (!ReadKvs(answer, out)) return kEtcdBadAnswer;
  if (revision) {
    *revision = JsonInt64(answer["header"]["revision"]);
    if (*revision <= 0) return kEtcdBadAnswer;
  }
  return kEtcdOk;
}

void EtcdWatchControl::Cut() {
  std::lock_guard<std::mutex> lock(mu_);
  cut_ = true;
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

void EtcdWatchControl::Rearm() {
  std::lock_guard<std::mutex> lock(mu_);
  cut_ = false;
}

bool EtcdWatchControl::Opened(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (cut_) return false;
  fd_ = fd;
  return true;
}

void EtcdWatchControl::Closed(int fd) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ == fd) fd_ = -1;
}

namespace {

// The state of one watch stream while curl runs it.
struct WatchStream {
  const std::function<bool(const std::vector<EtcdEvent>&)>* on_events = nullptr;
  EtcdWatchControl* control = nullptr;
  std::string pending;        // bytes of a message not complete yet
  int result = kEtcdOk;       // why the callback ended the stream
  bool ended_by_us = false;   // the callback refused more bytes
  int64_t compact_revision = 0;
  EtcdWatchProgress* progress = nullptr;
  bool stalled = false;       // the deadline passed in silence
  bool deaf = false;          // failure switch: the stream's bytes are dropped
  int64_t start_revision = 0;
  // Every watch of the stream is followed on its own: the member sends
  // progress notices per watch, so one watch it cancelled or left silent
  // (while the others hear on) is noticed as well as a silent stream.
  size_t watches = 0;         // create requests sent
  std::chrono::steady_clock::time_point stream_heard = std::chrono::steady_clock::now();
  std::map<int64_t, std::chrono::steady_clock::time_point> heard;  // watch id -> last message
  const std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  size_t messages = 0;        // messages read
  int mute = -1;              // failure switch: the watch created so manieth hears nothing
  int64_t muted_id = -1;      // its watch id once created
};

// Handles one message of the stream: false to end it (result set).
bool WatchMessage(WatchStream* w, const std::string& text) {
  Json::Value m;
  if (!talvenor::JsonParse(text, &m) || !m.isObject()) {
    w->result = kEtcdBadAnswer;
    return false;
  }
  if (m.isMember("error")) {
    // The member ended the stream (no leader, shutting down): a loss.
    w->result = kEtcdUnreachable;
    return false;
  }
  const Json::Value& r = m["result"];
  if (!r.isObject()) {
    w->result = kEtcdBadAnswer;
    return false;
  }
  // The member writes watch id 0 as no id at all.
  const int64_t id = JsonInt64(r["watch_id"]);
  const bool created = r["created"].asBool();
  if (created && !r["canceled"].asBool()) {
    if (w->mute >= 0 && w->heard.size() == static_cast<size_t>(w->mute)) w->muted_id = id;
    w->heard[id] = std::chrono::steady_clock::now();
  } else if (id == w->muted_id) {
    // Tests: this watch's messages are lost on the way.
    return true;
  } else if (auto h = w->heard.find(id); h != w->heard.end()) {
    h->second = std::chrono::steady_clock::now();
  }
  // A member whose store is behind the revision the watch started from
  // (a member made anew, its data replaced) would stay silent until its
  // revisions caught up: the watch ends and its owner reads again.
  const int64_t at = JsonInt64(r["header"]["revision"]);
  if (at > 0 && at + 1 < w->start_revision) {
    w->result = kEtcdStalled;
    return false;
  }
  if (r["canceled"].asBool()) {
    w->compact_revision = JsonInt64(r["compact_revision"]);
    w->result = w->compact_revision > 0 ? kEtcdCompacted : kEtcdUnreachable;
    return false;
  }
  const Json::Value& evs = r["events"];
  if (!evs.isArray() || evs.empty()) {
    // Created, or a progress notice.
    if (!created && w->progress) w->progress->progress_seen = true;
    return true;
  }
  std::vector<EtcdEvent> events;
  for (const auto& e : evs) {
    EtcdEvent ev;
    ev.deleted = e["type"].asString() == "DELETE";
    Json::Value one(Json::objectValue);
    one["kvs"].append(e["kv"]);
    std::vector<EtcdKv> kv;
    if (!ReadKvs(one, &kv) || kv.size() != 1) {
      w->result = kEtcdBadAnswer;
      return false;
    }
    ev.kv = std::move(kv[0]);
    events.push_back(std::move(ev));
  }
  if (!(*w->on_events)(events)) {
    w->result = kEtcdOk;
    return false;
  }
  return true;
}

size_t WatchBody(char* data, size_t size, size_t n, void* user) {
  auto* w = static_cast<WatchStream*>(user);
  if (w->deaf) return size * n;
  w->stream_heard = std::chrono::steady_clock::now();
  w->pending.append(data, size * n);
  // Messages are JSON objects, one a line.
  size_t nl;
  while ((nl = w->pending.find('\n')) != std::string::npos) {
    std::string line = w->pending.substr(0, nl);
    w->pending.erase(0, nl + 1);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    ++w->messages;
    if (!WatchMessage(w, line)) {
      w->ended_by_us = true;
      return 0;
    }
  }
  if (w->pending.size() > (64u << 20)) {
    w->result = kEtcdBadAnswer;
    w->ended_by_us = true;
    return 0;
  }
  return size * n;
}

// The member's notices come per watch at its interval (a second on every
// host), but after a change of a watch it skips that watch's next one: a
// single watch may be quiet this much longer than its stream.
constexpr std::chrono::milliseconds kSkippedNotice(1000);

// Called by curl about once a second while the stream is quiet (and as
// bytes come): once its member is known to send progress notices, the
// stream is given up when it stayed silent past the deadline, or any one
// of its watches did (allowing a skipped notice), or was not created
// within it. A silent watch cannot be told apart from one the member
// dropped, and the stream cannot re-create one watch alone: its owner
// reads again and watches anew.
int WatchTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* w = static_cast<WatchStream*>(user);
  const EtcdWatchProgress* p = w->progress;
  if (!p || p->deadline_ms <= 0 || !(p->expect_progress || p->progress_seen)) return 0;
  const auto now = std::chrono::steady_clock::now();
  const auto deadline = std::chrono::milliseconds(p->deadline_ms);
  const auto ms = [&](std::chrono::steady_clock::time_point since) {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count());
  };
  std::string why;
  if (now - w->stream_heard >= deadline) {
    why = "the stream, silent " + ms(w->stream_heard) + " ms";
  } else if (w->heard.size() < w->watches && now - w->opened >= deadline + kSkippedNotice) {
    why = std::to_string(w->watches - w->heard.size()) + " watch(es) not created after " +
          ms(w->opened) + " ms (" + std::to_string(w->messages) + " messages, " +
          std::to_string(w->pending.size()) + " bytes of one pending, stream heard " +
          ms(w->stream_heard) + " ms ago)";
  } else {
    for (const auto& [id, at] : w->heard)
      if (now - at >= deadline + kSkippedNotice) {
        why = "watch " + std::to_string(id) + ", silent " + ms(at) + " ms";
        break;
      }
  }
  if (why.empty()) return 0;
  w->stalled = true;
  if (w->progress) w->progress->stalled_on = why;
  return 1;
}

// The body of a watch stream's request: the create requests, one a line,
// the first one led by as many spaces as it takes for the member's gateway
// to read the whole body before it passes the first request on; empty when
// the body is too long for that. The gateway reads the body through a JSON
// decoder whose buffer starts at 512 bytes and grows to 2n + 512 while the
// first message is not complete; once the member's first answer goes out,
// the member's HTTP server drops whatever of the body the gateway has not
// read yet, and the watches it asked for are never created (one stream of
// five prefixes in twenty on a busy machine). When the first message ends
// past the buffer before the last one, the read that completes it takes in
// the rest of the body, as long as the server holds the body already: its
// first read of the connection is 4096 bytes, the request's head included.
// Spaces before a JSON value are no part of it.
std::string WatchRequestBody(const std::vector<std::string>& creates) {
  constexpr size_t kMaxBody = 3584;
  size_t total = 0;
  for (const auto& c : creates) total += c.size();
  const size_t first = creates.empty() ? 0 : creates.front().size();
  size_t before = 0, buffer = 512, pad = 0;
  while (true) {
    // The first message's closing brace (before its newline) past `before`.
    pad = before + 2 > first ? before + 2 - first : 0;
    if (total + pad <= buffer) break;
    if (buffer >= kMaxBody) return "";
    before = buffer;
    buffer = 2 * buffer + 512;
  }
  std::string body(pad, ' ');
  body.reserve(total + pad);
  for (const auto& c : creates) body += c;
  return body;
}

int WatchSocketOpened(void* user, curl_socket_t fd, curlsocktype) {
  auto* w = static_cast<WatchStream*>(user);
  // Cut before the stream opened: it ends at once.
  if (w->control && !w->control->Opened(fd)) return CURL_SOCKOPT_ERROR;
  return CURL_SOCKOPT_OK;
}

int WatchSocketClose(void* user, curl_socket_t fd) {
  auto* w = static_cast<WatchStream*>(user);
  if (w->control) w->control->Closed(fd);
  return close(fd);
}

}  // namespace

int EtcdClient::Watch(const std::vector<std::string>& prefixes, int64_t start_revision,
                      const std::function<bool(const std::vector<EtcdEvent>&)>& on_events,
                      EtcdWatchControl* control, int64_t* compact_revision,
                      EtcdWatchProgress* progress) const {
  if (prefixes.empty() || start_revision <= 0) return kEtcdBadArgument;
  const bool notices = progress && progress->deadline_ms > 0;
  if (progress) {
    progress->progress_seen = false;
    progress->stalled_on.clear();
  }
  // One create request per prefix, one a line, on the same stream.
  std::vector<std::string> creates;
  for (const auto& p : prefixes) {
    if (p.empty()) return kEtcdBadArgument;
    Json::Value create;
    create["key"] = Base64Encode(p);
    create["range_end"] = Base64Encode(PrefixEnd(p));
    create["start_revision"] = std::to_string(start_revision);
    if (notices) create["progress_notify"] = true;
    Json::Value req;
    req["create_request"] = create;
    creates.push_back(talvenor::JsonToString(req) + "\n");
  }
  const std::string payload = WatchRequestBody(creates);
  if (payload.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d A watch of %zu prefixes asks too much of one stream", __FILE__,
                  __LINE__, prefixes.size());
    return kEtcdBadArgument;
  }
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return kEtcdUnreachable;
  WatchStream w;
  w.on_events = &on_events;
  w.control = control;
  w.progress = progress;
  w.start_revision = start_revision;
  // Tests make a stream hear nothing (a stuck member or connection).
  int unused = 0;
  w.deaf = notices && FaultTake("EtcdWatchDeaf", &unused);
  // ... or one watch of the stream hear nothing after its creation (the
  // switch's result: which one, in the order of `prefixes`).
  int mute = -1;
  if (notices && FaultTake("EtcdWatchMuteOne", &mute) && mute >= 0) w.mute = mute;
  w.watches = prefixes.size();
  const std::string url = endpoint_ + "/v3/watch";
  if (TALVENOR_FAILPOINTS) {
    std::string keys;
    for (const auto& p : prefixes) keys += (keys.empty() ? "" : ",") + p;
    NoteCall("/v3/watch", keys);
  }
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // The member ends the stream when it loses its cluster's leader, instead
  // of going quiet.
  headers = curl_slist_append(headers, "Grpc-Metadata-hasleader: true");
  // The body goes with the request's head (no wait for a "100 Continue").
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WatchBody);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, OpenStoreSocket);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &w);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, WatchSocketOpened);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &w);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, WatchSocketClose);
  curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &w);
  if (notices) {
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, WatchTick);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &w);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 2L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A fresh connection: the stream's socket is its own.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (compact_revision) *compact_revision = w.compact_revision;
  if (w.stalled) return kEtcdStalled;
  if (w.ended_by_us) return w.result;
  if (rc == CURLE_OK && status != 200) return kEtcdBadAnswer;
  // The stream never ends on its own: an end is a loss.
  return kEtcdUnreachable;
}

int EtcdClient::Delete(const std::string& key, bool prefix, int64_t* deleted) const {
  if (key.empty()) return kEtcdBadArgument;
  Json::Value fences(Json::arrayValue);
  std::string tags;
  if (LockFenceCompares(endpoint_, &fences, &tags)) {
    Json::Value txn;
    txn["compare"] = fences;
    Json::Value& op = txn["success"].append(Json::Value())["request_delete_range"];
    op["key"] = key;
    if (prefix) op["range_end"] = PrefixEnd(key);
    bool ok = false;
    Json::Value answer;
    int rc = TxnUnfenced(txn, &ok, &answer);
    if (rc != kEtcdOk) return rc;
    if (!ok) return LockLost(key, tags);
    if (deleted) *deleted = JsonInt64(answer["responses"][0]["response_delete_range"]["deleted"]);
    return kEtcdOk;
  }
  Json::Value body;
  body["key"] = Base64Encode(key);
  if (prefix) body["range_end"] = Base64Encode(PrefixEnd(key));
  Json::Value answer;
  int rc = Call("/v3/kv/deleterange", body, &answer);
  if (rc != kEtcdOk) return rc;
  if (deleted) *deleted = JsonInt64(answer["deleted"]);
  return kEtcdOk;
}

int EtcdClient::Txn(const Json::Value& txn, bool* succeeded, Json::Value* response) const {
  Json::Value fences(Json::arrayValue);
  std::string tags;
  if (!LockFenceCompares(endpoint_, &fences, &tags)) return TxnUnfenced(txn, succeeded, response);
  Json::Value fenced = txn;
  if (!fenced["compare"].isArray()) fenced["compare"] = Json::Value(Json::arrayValue);
  for (const auto& c : fences) fenced["compare"].append(c);
  bool ok = false;
  int rc = TxnUnfenced(fenced, &ok, response);
  if (rc != kEtcdOk) return rc;
  if (!ok) {
    // The caller's compares or the fences: the fences alone tell.
    Json::Value check;
    check["compare"] = fences;
    bool held = false;
    rc = TxnUnfenced(check, &held, nullptr);
    if (rc != kEtcdOk) return rc;
    if (!held) return LockLost("a transaction", tags);
  }
  if (succeeded) *succeeded = ok;
  return kEtcdOk;
}

int EtcdClient::LockLost(const std::string& what, const std::string& tags) const {
  talvenor::Log(LOG_ERR, "%s:%d Write of [%s] refused: record lock [%s] is no longer held",
                __FILE__, __LINE__, talvenor::LogText(what, 200).c_str(),
                talvenor::LogText(tags, 200).c_str());
  return kEtcdLockLost;
}

int EtcdClient::TxnUnfenced(const Json::Value& txn, bool* succeeded, Json::Value* response) const {
  Json::Value body = txn;
  EncodeTxnMembers(&body);
  Json::Value answer;
  int rc = Call("/v3/kv/txn", body, &answer);
  if (rc != kEtcdOk) return rc;
  if (succeeded) *succeeded = answer["succeeded"].asBool();
  if (response) *response = std::move(answer);
  return kEtcdOk;
}

int EtcdClient::LeaseGrant(int ttl_sec, int64_t* lease_id) const {
  Json::Value body;
  body["TTL"] = std::to_string(ttl_sec);
  Json::Value answer;
  int rc = Call("/v3/lease/grant", body, &answer);
  if (rc != kEtcdOk) return rc;
  int64_t id = JsonInt64(answer["ID"]);
  if (id == 0) return kEtcdBadAnswer;
  *lease_id = id;
  return kEtcdOk;
}

int EtcdClient::LeaseKeepAlive(int64_t lease_id) const {
  Json::Value body;
  body["ID"] = std::to_string(lease_id);
  Json::Value answer;
  int rc = Call("/v3/lease/keepalive", body, &answer);
  if (rc != kEtcdOk) return rc;
  // An expired lease is answered without a TTL.
  return JsonInt64(answer["TTL"]) > 0 ? kEtcdOk : kEtcdNotFound;
}

int EtcdClient::LeaseRevoke(int64_t lease_id) const {
  Json::Value body;
  body["ID"] = std::to_string(lease_id);
  Json::Value answer;
  int rc = Call("/v3/lease/revoke", body, &answer);
  if (rc == kEtcdBadAnswer && answer["code"].asInt() == 5) return kEtcdNotFound;
  return rc;
}

int EtcdClient::Ping() const {
  Json::Value answer;
  return Call("/v3/maintenance/status", Json::Value(Json::objectValue), &answer);
}

int EtcdClient::Status(int64_t* db_size, int64_t* db_in_use, int64_t* revision) const {
  Json::Value answer;
  int rc = Call("/v3/maintenance/status", Json::Value(Json::objectValue), &answer);
  if (rc != kEtcdOk) return rc;
  // The gateway writes 64-bit numbers as text.
  auto number = [](const Json::Value& v, int64_t* out) {
    if (v.isIntegral()) {
      *out = v.asInt64();
      return true;
    }
    if (!v.isString() || v.asString().empty()) return false;
    char* end = nullptr;
    *out = std::strtoll(v.asCString(), &end, 10);
    return end != nullptr && *end == '\0';
  };
  int64_t size = 0, in_use = 0;
  if (!number(answer["dbSize"], &size)) return kEtcdBadAnswer;
  if (!number(answer["dbSizeInUse"], &in_use)) in_use = size;  // older members
  if (db_size) *db_size = size;
  if (db_in_use) *db_in_use = in_use;
  if (revision && !number(answer["header"]["revision"], revision)) return kEtcdBadAnswer;
  return kEtcdOk;
}

int EtcdClient::Compact(int64_t revision) const {
  Json::Value body(Json::objectValue), answer;
  body["revision"] = std::to_string(revision);
  body["physical"] = true;
  return Call("/v3/kv/compaction", body, &answer);
}

int EtcdClient::Defragment() const {
  Json::Value answer;
  return Call("/v3/maintenance/defragment", Json::Value(Json::objectValue), &answer);
}

int EtcdClient::MemberList(Json::Value* members) const {
  Json::Value answer;
  int rc = Call("/v3/cluster/member/list", Json::Value(Json::objectValue), &answer);
  if (rc != kEtcdOk) return rc;
  *members = answer["members"].isArray() ? answer["members"] : Json::Value(Json::arrayValue);
  return kEtcdOk;
}

int EtcdClient::MemberAdd(const std::vector<std::string>& peer_urls, Json::Value* added) const {
  if (peer_urls.empty()) return kEtcdBadArgument;
  Json::Value body;
  for (const auto& u : peer_urls) body["peerURLs"].append(u);
  Json::Value answer;
  int rc = Call("/v3/cluster/member/add", body, &answer);
  if (rc != kEtcdOk) return rc;
  if (added) *added = answer["member"];
  return kEtcdOk;
}

int EtcdClient::MemberAddLearner(const std::vector<std::string>& peer_urls,
                                 Json::Value* added) const {
  if (peer_urls.empty()) return kEtcdBadArgument;
  Json::Value body;
  for (const auto& u : peer_urls) body["peerURLs"].append(u);
  body["isLearner"] = true;
  Json::Value answer;
  int rc = Call("/v3/cluster/member/add", body, &answer);
  if (rc != kEtcdOk) return rc;
  if (added) *added = answer["member"];
  return kEtcdOk;
}

int EtcdClient::MemberPromote(const std::string& member_id) const {
  if (member_id.empty() || member_id.find_first_not_of("0123456789") != std::string::npos) {
    return kEtcdBadArgument;
  }
  Json::Value body;
  body["ID"] = member_id;
  Json::Value answer;
  int rc = Call("/v3/cluster/member/promote", body, &answer);
  if (rc == kEtcdBadAnswer && answer["code"].asInt() == 5) return kEtcdNotFound;
  return rc;
}

int EtcdClient::MemberRemove(const std::string& member_id) const {
  if (member_id.empty() || member_id.find_first_not_of("0123456789") != std::string::npos) {
    return kEtcdBadArgument;
  }
  Json::Value body;
  body["ID"] = member_id;
  Json::Value answer;
  int rc = Call("/v3/cluster/member/remove", body, &answer);
  if (rc == kEtcdBadAnswer && answer["code"].asInt() == 5) return kEtcdNotFound;
  return rc;
}

int EtcdClient::MemberUpdate(const std::string& member_id,
                             const std::vector<std::string>& peer_urls) const {
  if (member_id.empty() || member_id.find_first_not_of("0123456789") != std::string::npos ||
      peer_urls.empty()) {
    return kEtcdBadArgument;
  }
  Json::Value body;
  body["ID"] = member_id;
  for (const auto& u : peer_urls) body["peerURLs"].append(u);
  Json::Value answer;
  return Call("/v3/cluster/member/update", body, &answer);
}

std::string EtcdClient::PrefixEnd(const std::string& prefix) {
  std::string end = prefix;
  while (!end.empty()) {
    unsigned char c = static_cast<unsigned char>(end.back());
    if (c < 0xff) {
      end.back() = static_cast<char>(c + 1);
      return end;
    }
    end.pop_back();
  }
  // Every byte was 0xff: the range runs to the end of the key space.
  return std::string(1, '\0');
}

Json::Value EtcdCompareKeyExists(const std::string& key) {
  Json::Value c;
  c["key"] = key;
  c["target"] = "CREATE";
  c["result"] = "GREATER";
  c["create_revision"] = "0";
  return c;
}

Json::Value EtcdCompareValue(const std::string& key, const std::string& value) {
  Json::Value c;
  c["key"] = key;
  c["target"] = "VALUE";
  c["result"] = "EQUAL";
  c["value"] = value;
  return c;
}

Json::Value EtcdCompareModRevision(const std::string& key, int64_t mod_revision) {
  Json::Value c;
  c["key"] = key;
  c["target"] = "MOD";
  c["result"] = "EQUAL";
  c["mod_revision"] = std::to_string(mod_revision);
  return c;
}

Json::Value EtcdCompareKeyAbsent(const std::string& key) {
  Json::Value c;
  c["key"] = key;
  c["target"] = "CREATE";
  c["result"] = "EQUAL";
  c["create_revision"] = "0";
  return c;
}

}  // namespace UlvoQXC
