// The notice of a host removal (qxc/cluster/removal_notice.h).
#include "qxc/cluster/removal_notice.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "qxc/cluster/membership.h"
#include "qxc/network/ovs.h"
#include "qxc/peer/sender.h"
#include "qxc/ca/cluster_ca.h"
#include "qxc/services/service_defs.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace {

namespace fs = std::filesystem;
using DB::Dashboard;
using DB::DashCate;

constexpr char kFile[] = "removal_notice.cc";
constexpr char kPartPrefix[] = "removed/";

// The tag of host `host_id`'s removal under credential `key` (hex); "" on
// failure.
std::string Tag(const std::string& key, const std::string& host_id) {
  if (key.empty()) return "";
  const std::string msg = "talvenor-host-removed:" + host_id;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &len))
    return "";
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

size_t Collect(char* ptr, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // A notice is a few dozen bytes; anything large is no answer of ours.
  if (out->size() + size * n > (64u << 10)) return 0;
  out->append(ptr, size * n);
  return size * n;
}

// The "removal" answer's data of the host at `ip`:`port` for `host_id`;
// null when it gave none.
// The tag of a pending CA re-key entry for `host_id` under credential `key`.
std::string RekeyTag(const std::string& key, const std::string& host_id, const Json::Value& entry) {
  return Tag(key, "ca-rekey:" + host_id + "\n" + talvenor::JsonToString(entry["sealed_ca"]) +
                      "\n" + entry["next_crl"].asString());
}

// The tag of a "nothing pending" answer for `host_id` naming the cluster's
// CA by its fingerprint `fp`.
std::string CurrentCaTag(const std::string& key, const std::string& host_id,
                         const std::string& fp) {
  return Tag(key, "ca-current:" + host_id + "\n" + fp);
}

bool SameTag(const std::string& want, const std::string& got) {
  return !want.empty() && got.size() == want.size() &&
         CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

Json::Value AskHost(const std::string& ip, long long port, const std::string& host_id) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Json::Value body(Json::objectValue);
  body["api"] = "ULVO.QXC.Cluster.Member";
  body["version"] = 1;
  body["method"] = "removal";
  body["params"]["host_id"] = host_id;
  const std::string payload = talvenor::JsonToString(body);
  const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  const std::string url = "https://" + host + ":" + std::to_string(port) + "/webapi/entry.cgi";
  std::string answer;
  long status = 0;
  CURL* c = curl_easy_init();
  if (c == nullptr) return Json::Value();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 15L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // The member's certificate cannot be verified any more (its CA was
  // re-keyed); nothing secret goes, and the answer counts only through its
  // tag, which this host's own credential checks.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  const CURLcode cc = curl_easy_perform(c);
  if (cc == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  Json::Value v;
  if (cc != CURLE_OK || status != 200 || !talvenor::JsonParse(answer, &v) || !v.isObject() ||
      !v["success"].isBool() || !v["success"].asBool() || !v["data"].isObject())
    return Json::Value();
  return v["data"];
}

long long PortOf(const Json::Value& v) {
  if (v.isIntegral()) return v.asInt64();
  if (v.isString()) {
    char* end = nullptr;
    const long long p = std::strtoll(v.asCString(), &end, 10);
    return end && *end == 0 ? p : -1;
  }
  return -1;
}

// The address and HTTPS port of a host entry of a note, when both are sound.
bool HostAddress(const Json::Value& h, std::string* ip, long long* port) {
  *ip = h[DB::_k::ip].asString();
  *port = PortOf(h[DB::_k::https_port]);
  unsigned char buf[sizeof(in6_addr)];
  return (inet_pton(AF_INET, ip->c_str(), buf) == 1 || inet_pton(AF_INET6, ip->c_str(), buf) == 1) &&
         *port >= 1 && *port <= 65535;
}

}  // namespace

int RemovalNoticeWrite(const std::string& host_id) {
  if (!DB::IsValidKeySegment(host_id)) return -EINVAL;
  const std::string tag = Tag(ClusterKey(), host_id);
  if (tag.empty()) return -EIO;
  Json::Value notice(Json::objectValue);
  notice["tag"] = tag;
  if (Dashboard(DashCate::ClusterController, DB::kSkipPath)
          .Set(notice, std::string(kPartPrefix) + host_id) != 0)
    return -EIO;
  talvenor::Log(LOG_NOTICE, "%s:%d Removal of host [%s] noted for its next start", kFile, __LINE__,
                host_id.c_str());
  return 0;
}

int RemovalNoticeServe(const std::string& host_id, Json::Value* data) {
  *data = Json::Value(Json::objectValue);
  if (!DB::IsValidKeySegment(host_id)) return -EINVAL;
  Json::Value notice;
  const int rc = Dashboard(DashCate::ClusterController, DB::kSkipPath)
                     .Get(notice, std::string(kPartPrefix) + host_id);
  if (rc == 2) {
    (*data)["removed"] = false;
    // A member that missed a re-key of the CA: its entry of the job (the
    // new CA sealed for its own peer key), tagged with the cluster
    // credential, which it holds when it took the renewal.
    Json::Value entry, job;
    bool settled = false;
    if (CaRekeyJobEntry(host_id, &entry, &settled) != 0) return -EIO;
    std::string job_ca;
    if (!entry.isObject()) {
      const int jrc =
          Dashboard(DashCate::ClusterController, DB::kSkipPath).Get(job, "ca_rekey");
      if (jrc != 0 && jrc != 2) return -EIO;
      if (jrc == 0 && job.isObject()) {
        // A job whose stages are still being sent (or whose sender stopped
        // half way: the next removal goes on with it) names no CA yet for
        // a member it does not list: its sender itself is such a member.
        if (!(job["settled"].isBool() && job["settled"].asBool())) return 0;
        job_ca = job["ca"].asString();
      }
    }
    if (entry.isObject()) {
      const std::string tag = RekeyTag(ClusterKey(), host_id, entry);
      if (tag.empty()) return -EIO;
      Json::Value out(Json::objectValue);
      out["sealed_ca"] = entry["sealed_ca"];
      out["next_crl"] = entry["next_crl"].asString();
      out["tag"] = tag;
      // Whether the member running the re-key went through every stage:
      // a running member retries only then (it changes no trust on its
      // own; the tag above stands for what does).
      out["settled"] = settled;
      if (entry.isMember("finish_after")) out["finish_after"] = entry["finish_after"];
      (*data)["ca_rekey"] = out;
      return 0;
    }
    // Nothing pending: the answer names the cluster's CA (the job's while
    // one runs, else this member's issuing one) by fingerprint, tagged, so
    // that the asking host checks it against what it trusts itself.
    std::string ca_pem = job_ca;
    CertPair ca;
    if (ca_pem.empty() && ClusterCaLoad(&ca)) ca_pem = ca.cert;
    const std::string fp = ClusterCaFingerprint(ca_pem);
    const std::string tag = fp.empty() ? "" : CurrentCaTag(ClusterKey(), host_id, fp);
    if (!tag.empty()) {
      (*data)["ca_fp"] = fp;
      (*data)["ca_tag"] = tag;
    }
    return 0;
  }
  if (rc != 0) return -EIO;
  (*data)["removed"] = notice.isObject() && notice["tag"].isString();
  if ((*data)["removed"].asBool()) (*data)["tag"] = notice["tag"];
  return 0;
}

bool RemovalNoticeProves(const Json::Value& answer, const std::string& host_id) {
  if (!answer.isObject() || !answer["removed"].isBool() || !answer["removed"].asBool() ||
      !answer["tag"].isString() || !DB::IsValidKeySegment(host_id))
    return false;
  const std::string want = Tag(ClusterKey(), host_id);
  const std::string got = answer["tag"].asString();
  return !want.empty() && got.size() == want.size() &&
         CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

int RemovedHostLeaveIfProven(const Json::Value& hosts, std::string* via) {
  const std::string self = HostSetting("host_id");
  if (self.empty() || !hosts.isArray()) return 0;
  for (const auto& h : hosts) {
    std::string ip;
    long long port = 0;
    if (!HostAddress(h, &ip, &port)) continue;
    const Json::Value answer = AskHost(ip, port, self);
    if (answer.isNull()) continue;
    // A member's word that no notice is there is the store's: the others
    // would say the same.
    if (answer["removed"].isBool() && !answer["removed"].asBool()) return 0;
    if (!RemovalNoticeProves(answer, self)) {
      if (answer["removed"].asBool())
        talvenor::Log(LOG_WARNING,
                      "%s:%d Host [%s] says this host was removed, with a tag this "
                      "host's credential does not make: nothing is dropped",
                      kFile, __LINE__, h["host_id"].asString().c_str());
      continue;
    }
    *via = h["host_id"].asString();
    talvenor::Log(LOG_WARNING,
                  "%s:%d This host [%s] was removed from the cluster (host [%s] holds "
                  "its notice): the cluster is taken off it",
                  kFile, __LINE__, self.c_str(), via->c_str());
    QXCHostRemove();
    // Its switch registration too: Open vSwitch does not run at a start,
    // so the removal above left its bridge device behind.
    if (QXCHostRegisterOVS(false) != 0)
      talvenor::Log(LOG_WARNING, "%s:%d Open vSwitch of the removed host not fully withdrawn",
                    kFile, __LINE__);
    // The note of its leave and the data put aside go with the cluster.
    talvenor::ScopedRootIds root;
    std::error_code ec;
    fs::remove(ServiceDefs::StoreLeftPath(), ec);
    fs::remove_all(talvenor::RootPath("/var/lib/talvenor/etcd.left"), ec);
    const bool gone = HostSetting("host_id").empty() &&
                      access(talvenor::RootPath("/etc/talvenor/cluster.key").c_str(), F_OK) != 0;
    return gone ? 1 : -EIO;
  }
  return 0;
}

int RekeyJobCatchUpAtStart(const std::function<void(const std::string&)>& say) {
  auto tell = [&](const std::string& what) {
    if (say) say(what);
  };
  const std::string self = HostSetting("host_id");
  if (self.empty()) return 0;
  Json::Value note;
  {
    talvenor::ScopedRootIds root;
    if (!talvenor::JsonFromFile(ServiceDefs::StoreLeftPath(), &note) || !note.isObject() ||
        !note["hosts"].isArray())
      note = Json::Value(Json::objectValue);
  }
  // Without a leave note (a host that died or was killed), the members its
  // store member knew at its join, at this host's HTTPS port.
  if (!note["hosts"].isArray()) {
    note["hosts"] = Json::Value(Json::arrayValue);
    const std::string own_peer = HostSetting("etcd_peer_url");
    std::stringstream list(HostSetting("etcd_initial_cluster"));
    std::string item;
    while (std::getline(list, item, ',')) {
      const size_t eq = item.find('=');
      const std::string url = eq == std::string::npos ? "" : item.substr(eq + 1);
      const size_t at = url.find("://");
      if (at == std::string::npos || url == own_peer) continue;
      std::string host = url.substr(at + 3);
      if (!host.empty() && host[0] == '[') {
        const size_t end = host.find(']');
        host = end == std::string::npos ? "" : host.substr(1, end - 1);
      } else {
        host = host.substr(0, host.find(':'));
      }
      Json::Value h(Json::objectValue);
      h["host_id"] = item.substr(0, eq);
      h[DB::_k::ip] = host;
      h[DB::_k::https_port] = HostSetting("https_port", "5001");
      note["hosts"].append(h);
    }
  }
  const RekeyAskResult asked = RekeyAskHosts(note["hosts"], tell);
  switch (asked.kind) {
    case RekeyAskResult::kEntry:
      if (CaRekeyJobApplyHere(asked.entry) != 0) {
        tell("the cluster CA was re-keyed while this host was away, and this host could not "
             "take the new one (see the log)");
        return -EIO;
      }
      tell("took the cluster CA re-keyed while this host was away; the former one is no "
           "longer trusted");
      return 1;
    case RekeyAskResult::kCurrent:
    case RekeyAskResult::kNoAnswer:
      return 0;
    case RekeyAskResult::kNotCurrent:
    case RekeyAskResult::kForeignTag:
      // Its trust is of a CA the cluster may have dropped: it serves
      // nothing on it (the caller starts no service).
      talvenor::Log(LOG_ERR, "%s:%d This host's cluster trust cannot be confirmed (it missed the "
                    "renewal of the cluster credential, or trusts another CA than the "
                    "cluster's): it starts no service and must be removed and added again",
                    kFile, __LINE__);
      return -EPERM;
  }
  return 0;
}

RekeyAskResult RekeyAskHosts(const Json::Value& hosts,
                             const std::function<void(const std::string&)>& tell) {
  auto say = [&](const std::string& what) {
    if (tell) tell(what);
  };
  RekeyAskResult out;
  const std::string self = HostSetting("host_id");
  if (self.empty() || !hosts.isArray()) return out;
  // Every host is asked: one that answers "nothing pending" may be the
  // removed host itself, so that answer counts only with a tag of this
  // host's credential, and only for the CA this host trusts.
  for (const auto& h : hosts) {
    std::string ip;
    long long port = 0;
    if (!HostAddress(h, &ip, &port)) continue;
    const Json::Value answer = AskHost(ip, port, self);
    if (answer.isNull()) continue;
    const std::string who = h["host_id"].asString();
    RekeyAskResult one = RekeyAnswerCheck(answer, self, who);
    one.via = who;
    switch (one.kind) {
      case RekeyAskResult::kNoAnswer:
        continue;
      case RekeyAskResult::kForeignTag:
        say("host " + who + " says the cluster CA was re-keyed while this host was away, but "
            "this host's credential does not confirm it (the credential was renewed "
            "meanwhile): remove this host and add it again");
        out.kind = RekeyAskResult::kForeignTag;
        continue;
      case RekeyAskResult::kNotCurrent:
        say("host " + who + " confirms that nothing is pending for this host, but this host "
            "does not trust the cluster's CA alone (its CA files name another): remove this "
            "host and add it again");
        return one;
      case RekeyAskResult::kEntry:
      case RekeyAskResult::kCurrent:
        return one;
    }
  }
  return out;
}

RekeyAskResult RekeyAnswerCheck(const Json::Value& answer, const std::string& self,
                                const std::string& who) {
  RekeyAskResult out;
  // (A removal notice is for the removal's own check.)
  if (!answer.isObject() || (answer["removed"].isBool() && answer["removed"].asBool())) return out;
  const std::string key = ClusterKey();
  const Json::Value& entry = answer["ca_rekey"];
  if (entry.isObject()) {
    if (!SameTag(RekeyTag(key, self, entry), entry["tag"].asString())) {
      talvenor::Log(LOG_WARNING, "%s:%d Host [%s] names a CA re-key for this host with a tag "
                    "this host's credential does not make: not taken", kFile, __LINE__,
                    who.c_str());
      out.kind = RekeyAskResult::kForeignTag;
      return out;
    }
    out.kind = RekeyAskResult::kEntry;
    out.entry = entry;
    out.settled = entry["settled"].isBool() && entry["settled"].asBool();
    return out;
  }
  // "Nothing pending": checked against what this host trusts.
  const std::string fp = answer["ca_fp"].asString();
  if (fp.empty() || !SameTag(CurrentCaTag(key, self, fp), answer["ca_tag"].asString())) {
    talvenor::Log(LOG_WARNING, "%s:%d Host [%s] answers that no CA re-key is pending for this "
                  "host without a tag of this host's credential: not taken", kFile, __LINE__,
                  who.c_str());
    return out;
  }
  CertPair ca;
  const bool issues_it = ClusterCaLoad(&ca) && ClusterCaFingerprint(ca.cert) == fp;
  // Issuing from the cluster's CA with the former one still beside it:
  // nothing is left to wait for, the former one goes.
  if (issues_it && ClusterCaRekeyPending() && ClusterCaRekeyFinish() != 0)
    talvenor::Log(LOG_ERR, "%s:%d This host could not drop the former cluster CA", kFile,
                  __LINE__);
  if (issues_it && ClusterCaTrustedFingerprints() == std::set<std::string>{fp}) {
    out.kind = RekeyAskResult::kCurrent;
    return out;
  }
  talvenor::Log(LOG_ERR, "%s:%d Host [%s] confirms that no CA re-key is pending for this host, "
                "but this host's CA files name another cluster CA than [%s]: it must be "
                "removed and added again", kFile, __LINE__, who.c_str(), fp.c_str());
  out.kind = RekeyAskResult::kNotCurrent;
  return out;
}

}  // namespace UlvoQXC
