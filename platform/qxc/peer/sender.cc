// Built only together with the DR core library (request and answer types).
#if __has_include("drcore/request.h")
#include "qxc/peer/sender.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <syslog.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "qxc/peer/sender_tls.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"
#include "talvenor/random.h"

namespace UlvoQXC {
namespace {

constexpr const char* kFile = "sender.cc";
constexpr int kConnectTimeoutSec = 5;

// MultiSender reaches this from several threads at once. call_once runs the global set-up a single
// time and holds the other threads until it has finished.
void CurlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl's write callback. Returning anything but the number of bytes offered makes curl abort the
// transfer with a write error, so an answer above 64 MiB ends in process as kSenderUnreachable.
size_t Collect(char* ptr, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // Answers of the web API are JSON; anything near this size is not one.
  if (out->size() + size * n > (64u << 20)) return 0;
  out->append(ptr, size * n);
  return size * n;
}

// Gives the sender's own failures the shape {"reason", "host"}, the place where
// SenderFailureReason looks for the text to log.
UlvoDRCore::Response Failure(int code, const std::string& reason, const std::string& host) {
  Json::Value errors(Json::objectValue);
  errors["reason"] = reason;
  errors["host"] = host;
  UlvoDRCore::Response r;
  r.setError(code, errors);
  return r;
}

// Takes a port stored as a number or as decimal text; other types give -1. The range is left to
// MemberAddressOf: "5001" gives 5001, "99999" passes here and is refused there, and "50a" or ""
// gives -1.
long long PortOf(const Json::Value& v) {
  if (v.isIntegral()) return v.asLargestInt();
  if (v.isString()) {
    const std::string& s = v.asString();
    // Five digits at most keep stoll within range, and the digit test rules out signs and spaces.
    if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), ::isdigit)) return -1;
    return std::stoll(s);
  }
  return -1;
}

// The address and HTTPS port of Host record `rec`; false with a reason.
bool MemberAddressOf(const Json::Value& rec, std::string* ip, long long* port, std::string* why) {
  *ip = rec.get(DB::_k::ip, "").asString();
  *port = PortOf(rec[DB::_k::https_port]);
  // inet_pton needs somewhere to write, but only its verdict is used. The size of an IPv6 address
  // holds either family. Host names fail both tests, so no name lookup is started from a record.
  unsigned char buf[sizeof(in6_addr)];
  if (inet_pton(AF_INET, ip->c_str(), buf) != 1 && inet_pton(AF_INET6, ip->c_str(), buf) != 1) {
    *why = "the host record has no usable ip";
    return false;
  }
  if (*port < 1 || *port > 65535) {
    // Members call each other over TLS only: a record without the HTTPS
    // port (written by an older host) is not called over plain HTTP.
    *why = "the host record has no https_port (the host must start again to record it)";
    return false;
  }
  return true;
}

}  // namespace

// The file is read again on each call, so a replaced key is used from the next request on. A
// missing file, an empty one and a refused key all give "", which process reports as
// kSenderNoCredential.
std::string ClusterKey() {
  // The key file is root's (0600); web workers read it with root ids.
  talvenor::ScopedRootIds root;
  std::ifstream in(talvenor::RootPath("/etc/talvenor/cluster.key"), std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  std::string key = ss.str();
  while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
  // The key travels in a header: refuse anything that could split it.
  for (char c : key) {
    // Below 0x21 lie the space and the control characters, line breaks among them. A trailing
    // newline is already gone here, so "abc\n" yields "abc", while "a b" yields "".
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return "";
  }
  return key;
}

bool Sender::memberAddress(std::string* ip, long long* port, std::string* why) {
  UlvoDRCore::Response err;
  if (!isValid()) {
    *why = "the sender aims at no host";
    return false;
  }
  // Resolve replaces record_ as a side effect, so the address always comes from a fresh lookup or
  // from the preset record, not from an earlier call.
  if (!Resolve(&err)) {
    *why = SenderFailureReason(err);
    return false;
  }
  return MemberAddressOf(record_, ip, port, why);
}

// Looks in three places, the most specific first: the "reason" of the reply's error object, then
// the "reason" inside its errors, then the errors as a whole with secrets masked. Each result is
// cut to 512 characters' worth by LogText, and null errors give "".
std::string SenderFailureReason(const UlvoDRCore::Response& resp) {
  const Json::Value told = resp.isSuccess() ? Json::Value() : resp.toJson()["error"]["reason"];
  if (told.isString() && !told.asString().empty()) return talvenor::LogText(told.asString(), 512);
  const Json::Value errors = resp.getErrMsg();
  if (errors.isObject() && errors["reason"].isString())
    return talvenor::LogText(errors["reason"].asString(), 512);
  return errors.isNull() ? "" : talvenor::LogText(talvenor::RedactedText(errors), 512);
}

void SenderLogFailure(const UlvoDRCore::Request& request, const UlvoDRCore::Response& resp,
                      const std::string& host, const std::string& request_id) {
  // Of the request only the API and method names are printed. An empty id shows as "-" so that the
  // line keeps its form.
  TV_LOG(LOG_ERR, "%s:%d %s.%s on host [%s] failed: %d %s (request %s)", kFile, __LINE__,
         talvenor::LogText(request.getAPI(), 128).c_str(),
         talvenor::LogText(request.getMethod(), 128).c_str(), talvenor::LogText(host, 64).c_str(),
         resp.getErrCode(), SenderFailureReason(resp).c_str(),
         request_id.empty() ? "-" : request_id.c_str());
}

// ---- Sender ----

Sender Sender::localhost() {
  // host_ stays empty here, so local_ alone makes isValid true.
  Sender s;
  s.local_ = true;
  return s;
}

// Also drops the resolved and the preset record; otherwise a sender aimed anew could call the
// previous host's address.
void Sender::setHost(const std::string& host_id) {
  host_ = host_id;
  local_ = false;
  record_ = Json::Value();
  preset_ = Json::Value();
}

void Sender::setHostRecord(const std::string& host_id, const Json::Value& record) {
  setHost(host_id);
  // Must come after setHost, which clears preset_. If the record is not an object, preset_ stays
  // null and Resolve reads the store instead.
  if (!host_id.empty() && record.isObject()) preset_ = record;
}

// Sources are tried in order: the preset record, the store, and for localhost() the loopback
// address. An object only shows that a record exists; its ip and port are checked later by
// MemberAddressOf.
bool Sender::Resolve(UlvoDRCore::Response* err) {
  // Cleared first so that a failed lookup cannot leave the previous address in place.
  record_ = Json::Value();
  if (!local_ && preset_.isObject()) {
    record_ = preset_;
    return true;
  }
  std::string id = host_;
  if (local_) {
    id = DB::DBLocalhostID();
    if (id == DB::kErrorPath) id.clear();
  }
  Json::Value rec;
  // Code 2 is treated as "no such record". An empty id gets the same code without asking the
  // store; other non-zero codes are reported as a store that cannot be read.
  int rc = id.empty() ? 2 : DB::Dashboard(DB::DashCate::Host, id).Get(rec, DB::_k::object);
  if (rc == 0 && rec.isObject()) {
    record_ = rec;
    return true;
  }
  // A local sender gets here when its id is unknown, its record is absent or the store fails, so
  // Resolve does not fail for localhost().
  if (local_) {
    record_ = Json::Value(Json::objectValue);
    record_[DB::_k::ip] = "127.0.0.1";
    record_[DB::_k::http_port] = HostSetting("http_port", "5000");
    record_[DB::_k::https_port] = HostSetting("https_port", "5001");
    return true;
  }
  *err = Failure(kSenderUnknownHost,
                 rc == 2 ? "no record of this host" : "the cluster store cannot be read", host_);
  return false;
}

UlvoDRNode::Conn Sender::getConn() {
  std::string ip, why;
  long long port = -1;
  // Members call each other over member TLS only: a record without the
  // HTTPS port gives no connection rather than one over plain HTTP.
  if (!memberAddress(&ip, &port, &why)) {
    TV_LOG(LOG_ERR, "%s:%d No connection to host [%s]: %s", kFile, __LINE__,
           talvenor::LogText(local_ ? std::string("localhost") : host_, 64).c_str(), why.c_str());
    return UlvoDRNode::Conn();
  }
  // The port has passed the 1 to 65535 check, so the cast to int loses nothing.
  return UlvoDRNode::Conn::member(ip, static_cast<int>(port));
}

// Runs as an ordinary request through process, so it replaces requestId() and a failure is logged
// there. The caller only sees "".
std::string Sender::getSession() {
  UlvoDRCore::Request req;
  req.setAPI("ULVO.DR.Node.Session");
  req.setVersion(1);
  req.setMethod("temp_create");
  UlvoDRCore::Response r = process(req);
  const Json::Value s = r.getData()["session"];
  return r.isSuccess() && s.isString() ? s.asString() : "";
}

namespace {

// The JSON body of the web-API call `request` as a host's entry point takes it.
std::string RequestPayload(const UlvoDRCore::Request& request) {
  Json::Value body(Json::objectValue);
  body["api"] = request.getAPI();
  body["version"] = request.getVersion();
  body["method"] = request.getMethod();
  // Parameters that are not an object, such as null when none were set, go out as {}, so "params"
  // is an object in each body.
  body["params"] =
      request.getParams().isObject() ? request.getParams() : Json::Value(Json::objectValue);
  return talvenor::JsonToString(body);
}

// The result of posting `payload` with cluster key `key` to the member at
// `ip`:`port` over member TLS as `id`; reply in *answer, *status.
// `request_id` goes along in header X-Talvenor-Request, for the called host's log.
// With `any_member` the called certificate may name any address (this host
// reached on its loopback address).
CURLcode PostToEntry(MemberTlsClient* id, const std::string& ip, long long port, bool any_member,
                     const std::string& key, const std::string& payload,
                     const std::string& request_id, long timeout, std::string* answer,
                     long* status) {
  // Remains the result if curl gives no handle, so the caller sees an ordinary transfer failure.
  CURLcode cc = CURLE_FAILED_INIT;
  if (CURL* c = curl_easy_init()) {
    curl_slist* connect_to = nullptr;
    const std::string url = MemberTlsSetup(c, id, ip, port, &connect_to);
    // The set-up may have filled connect_to before failing, so the list is freed here too; freeing
    // a null list does nothing.
    if (url.empty()) {
      curl_slist_free_all(connect_to);
      curl_easy_cleanup(c);
      return CURLE_URL_MALFORMAT;
    }
    if (any_member) id->peer_ip.clear();
    std::string target = url + "/webapi/entry.cgi";
    std::string cred = "X-Talvenor-Cluster: " + key;
    const std::string id_head = "X-Talvenor-Request: " + request_id;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    headers = curl_slist_append(headers, cred.c_str());
    if (!request_id.empty()) headers = curl_slist_append(headers, id_head.c_str());
    // A header name without a value removes the header curl would add. Without this, curl may hold
    // back a larger body while it waits for a "100 Continue" reply.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    // Keeps curl from using signals for time-outs, which matters because MultiSender runs
    // transfers on several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The star matches all hosts, so proxy settings from the environment are not applied to calls
    // between members.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // The connect limit never exceeds the whole limit: a time-out of 3 gives 3 seconds to connect,
    // one of 30 gives 5.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::min<long>(kConnectTimeoutSec, timeout));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // curl keeps this pointer and does not copy the text, so `payload` must live until the
    // transfer is done.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, answer);
    cc = curl_easy_perform(c);
    // Written only after a completed transfer; otherwise the caller's initial value stands.
    if (cc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, status);
    // curl refers to both lists during the transfer, so they are freed only after it.
    curl_slist_free_all(headers);
    curl_slist_free_all(connect_to);
    curl_easy_cleanup(c);
  }
  return cc;
}

}  // namespace

// Works in two stages. The first checks the sender and the request, then finds the address, the
// member certificate and the cluster key; the first failure fills `resp` and leaves `key` empty.
// The second posts the request, and runs only with a key. Both stages end at the single logging
// step at the bottom.
UlvoDRCore::Response Sender::process(const UlvoDRCore::Request& request) {
  UlvoDRCore::Response resp;
  const std::string who = local_ ? std::string("localhost") : host_;
  // Each request gets an id of its own, logged here and by the called host.
  request_id_ = talvenor::RandomHex(8);
  std::string ip;
  long long port = -1;
  MemberTlsClient tls;
  std::string key;
  if (!isValid()) {
    resp = Failure(kSenderBadRequest, "the sender aims at no host", who);
  } else if (!request.isValid()) {
    resp = Failure(kSenderBadRequest, "the request has no API, method or version", who);
  } else if (!request.getUploadFile().first.empty()) {
    resp = Failure(kSenderBadRequest, "uploads are not sent between hosts", who);
  } else if (Resolve(&resp)) {
    std::string why;
    if (!MemberAddressOf(record_, &ip, &port, &why)) {
      resp = Failure(kSenderUnknownHost, why, who);
    } else if (!MemberTlsLoad(&tls, &why)) {
      resp = Failure(kSenderNoCredential, why, who);
    } else {
      key = ClusterKey();
      if (key.empty()) resp = Failure(kSenderNoCredential, "no cluster credential", who);
    }
  }

  // A non-empty key doubles as the sign that all earlier checks passed, so `ip`, `port` and `tls`
  // are filled in here.
  if (!key.empty()) {
    CurlInitOnce();
    std::string payload = RequestPayload(request);
    std::string answer;
    long status = 0;
    // This host reached by the loopback fallback shows its own certificate,
    // which names its cluster address.
    const bool any_member = local_ && record_.get(DB::_k::ip, "").asString() == "127.0.0.1";
    // The time-out is raised to at least one second because curl takes 0 to mean no limit.
    CURLcode cc = PostToEntry(&tls, ip, port, any_member, key, payload, request_id_,
                              std::max(1, request.getTimeout()), &answer, &status);
    // The credential is not kept beyond the exchange.
    std::fill(key.begin(), key.end(), '\0');
    if (cc != CURLE_OK) {
      resp = Failure(kSenderUnreachable, curl_easy_strerror(cc), who);
    } else if (!resp.setResp(answer)) {
      // The body could not be parsed, so the HTTP status is added as the remaining hint of what
      // answered.
      Json::Value errors(Json::objectValue);
      errors["reason"] = "the answer is not a web-API reply";
      errors["host"] = who;
      errors["http_status"] = static_cast<Json::Int64>(status);
      resp.setError(kSenderBadAnswer, errors);
    }
  }

  // This also covers errors that the called host itself returned, not only failures to reach it.
  if (!resp.isSuccess() && !quiet_) SenderLogFailure(request, resp, who, request_id_);
  return resp;
}

// ---- MultiResponse ----

MultiResponse& MultiResponse::operator=(MultiResponse&& other) noexcept {
  // Without this check a self-move would reach the clear() calls below and lose the replies.
  if (this == &other) return *this;
  success_ = other.success_;
  requests_ = std::move(other.requests_);
  responses_ = std::move(other.responses_);
  request_ids_ = std::move(other.request_ids_);
  // A moved-from map is only promised to be valid, not empty, so the three are emptied explicitly.
  other.requests_.clear();
  other.responses_.clear();
  other.request_ids_.clear();
  return *this;
}

void MultiResponse::logBadResponse() const {
  for (const auto& [host, resp] : responses_) {
    if (resp.isSuccess()) continue;
    auto req = requests_.find(host);
    auto id = request_ids_.find(host);
    SenderLogFailure(req == requests_.end() ? UlvoDRCore::Request() : req->second, resp, host,
                     id == request_ids_.end() ? "" : id->second);
  }
  // Both conditions hold when allHosts() could not read the host list and found no ids: there is
  // no failed answer to log, yet the result is a failure.
  if (!success_ && responses_.empty()) {
    TV_LOG(LOG_ERR, "%s:%d Bad response: no host could be addressed", kFile, __LINE__);
  }
}

std::vector<std::string> MultiResponse::getHostList() const {
  std::vector<std::string> hosts;
  for (const auto& kv : responses_) hosts.push_back(kv.first);
  return hosts;
}

UlvoDRCore::Response MultiResponse::getResponse(const std::string& host) const {
  auto it = responses_.find(host);
  return it == responses_.end() ? UlvoDRCore::Response() : it->second;
}

UlvoDRCore::Request MultiResponse::getRequest(const std::string& host) const {
  auto it = requests_.find(host);
  return it == requests_.end() ? UlvoDRCore::Request() : it->second;
}

void MultiResponse::add(const std::string& host, const UlvoDRCore::Request& request,
                        const UlvoDRCore::Response& response, const std::string& request_id) {
  requests_[host] = request;
  responses_[host] = response;
  request_ids_[host] = request_id;
  // The flag is only ever lowered here. Adding the same host again replaces its reply, but a later
  // success does not undo an earlier failure.
  if (!response.isSuccess()) success_ = false;
}

// ---- MultiSender ----

MultiSender::MultiSender(const std::vector<std::string>& hosts) {
  std::set<std::string> seen;
  for (const auto& h : hosts) {
    // insert reports whether the id was new, so the first occurrence keeps its place: a, b, a
    // becomes a, b.
    if (seen.insert(h).second) hosts_.push_back(h);
  }
}

MultiSender MultiSender::allHosts() {
  std::vector<std::string> ids;
  int rc = DB::DashCate::Host.List(ids);
  MultiSender s(ids);
  // Code 2 is accepted as a cluster store without host records, so an empty cluster is not a
  // failure. Other codes are remembered in list_failed_, which Run passes on through setFailed.
  if (rc != 0 && rc != 2) {
    s.list_failed_ = true;
    TV_LOG(LOG_ERR, "%s:%d Failed to list the hosts of the cluster (%d)", kFile, __LINE__, rc);
  }
  return s;
}

void MultiSender::addHostRequest(const std::string& host, const UlvoDRCore::Request& request) {
  requests_[host] = request;
  // hosts_ must stay free of duplicates, as the constructor leaves it, so a host is appended only
  // when it is not there yet.
  if (std::find(hosts_.begin(), hosts_.end(), host) == hosts_.end()) hosts_.push_back(host);
}

std::vector<std::string> MultiSender::getHostList() const {
  std::vector<std::string> hosts = hosts_;
  std::sort(hosts.begin(), hosts.end());
  return hosts;
}

MultiResponse MultiSender::process() { return Run(requests_); }

MultiResponse MultiSender::process(const UlvoDRCore::Request& request) {
  // Requests stored by addHostRequest are left out of this map and kept for process() without
  // arguments.
  std::map<std::string, UlvoDRCore::Request> work;
  for (const auto& h : hosts_) work[h] = request;
  return Run(work);
}

// Starts one thread per host, and each writes only to its own answer and id slot, so no lock is
// needed. The calling thread builds the MultiResponse after all threads have ended, and the wait
// lasts as long as the slowest host instead of the sum.
MultiResponse MultiSender::Run(const std::map<std::string, UlvoDRCore::Request>& work) const {
  std::vector<std::pair<std::string, UlvoDRCore::Response>> answers;
  // Sized in full before the threads start, as `answers` is below. The threads hold pointers into
  // both vectors, and a later reallocation would leave those dangling.
  std::vector<std::string> ids(work.size());
  answers.reserve(work.size());
  for (const auto& kv : work) answers.emplace_back(kv.first, UlvoDRCore::Response());
  std::vector<std::thread> threads;
  threads.reserve(work.size());
  size_t i = 0;
  for (const auto& kv : work) {
    // Must stay ahead of the next line, which advances `i`; the id and the answer share one index.
    auto* id = &ids[i];
    auto* slot = &answers[i++].second;
    const UlvoDRCore::Request* req = &kv.second;
    const std::string* host = &kv.first;
    // Captures pointers only. They refer to `work` and to the vectors above, which outlive the
    // threads because of the join below.
    threads.emplace_back([slot, id, req, host] {
      Sender s(*host);
      s.quiet_ = true;
      *slot = s.process(*req);
      *id = s.requestId();
    });
  }
  for (auto& t : threads) t.join();
  MultiResponse out;
  if (list_failed_) out.setFailed();
  i = 0;
  // Walking the same map again gives the same order, so index `i` meets the host it was assigned
  // to above.
  for (const auto& kv : work) {
    out.add(kv.first, kv.second, answers[i].second, ids[i]);
    ++i;
  }
  return out;
}

// ---- WebapiFunctor ----

void WebapiFunctor::operator()(const std::string& method, const Json::Value& params,
                               UlvoDRCore::Response& response, const std::string& host) {
  if (host.empty()) {
    // Replacing the whole object also drops any host or record left from an earlier call.
    sender_ = Sender::localhost();
  } else {
    sender_.setHost(host);
  }
  // Each call sends a request of its own: nothing of an earlier call's
  // parameters travels with it.
  request_.clear();
  request_.setAPI(api_);
  request_.setVersion(version_);
  request_.setMethod(method);
  // Null and {} both mean no parameters. An empty array does not count as empty here and is
  // refused below.
  bool empty = params.isNull() || (params.isObject() && params.empty());
  if (!empty && (!params.isObject() || !request_.addParam(params))) {
    Json::Value errors(Json::objectValue);
    errors["reason"] = "parameters must be a JSON object of allowed names";
    // Cleared first because the caller may pass in the response of an earlier call. This return
    // comes before the sender runs, so the refusal is not logged and requestId() does not change.
    response.clear();
    response.setError(kSenderBadRequest, errors);
    return;
  }
  response = sender_.process(request_);
}

}  // namespace UlvoQXC

#endif  // __has_include("drcore/request.h")
