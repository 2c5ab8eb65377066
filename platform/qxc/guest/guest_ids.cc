#include "qxc/guest/guest_ids.h"

#include <grp.h>
#include <pwd.h>
#include <syslog.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/store/validators.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"

namespace UlvoQXC {
namespace {

constexpr char kFile[] = "guest_ids.cc";
// One key per id given: its value names the guest holding it. Created only
// where absent, so no id is ever given twice, whichever member asks.
constexpr char kClaimPrefix[] = "/talvenor/qemu_uids/";
// The part of a guest's record holding its id.
constexpr char kPart[] = "qemu_uid";

constexpr uint64_t kDefaultBase = 1500000000;
constexpr uint64_t kDefaultCount = 1000000;

// A decimal host setting, `def` when absent; false when it is not a number.
bool Number(const char* key, uint64_t def, uint64_t* out) {
  const std::string v = HostSetting(key, "");
  if (v.empty()) {
    *out = def;
    return true;
  }
  if (v.size() > 10) return false;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = n;
  return true;
}

// True when some account or group of the host has an id in
// [base, base + count) (its name in *who).
bool HostIdWithin(uint64_t base, uint64_t count, std::string* who) {
  static std::mutex mu;  // the account walks share state
  std::lock_guard<std::mutex> lock(mu);
  bool hit = false;
  setpwent();
  while (struct passwd* pw = getpwent()) {
    if (pw->pw_uid >= base && pw->pw_uid - base < count) {
      *who = std::string("account ") + pw->pw_name;
      hit = true;
      break;
    }
  }
  endpwent();
  if (hit) return true;
  setgrent();
  while (struct group* gr = getgrent()) {
    if (gr->gr_gid >= base && gr->gr_gid - base < count) {
      *who = std::string("group ") + gr->gr_name;
      hit = true;
      break;
    }
  }
  endgrent();
  return hit;
}

// The recorded id of guest `id`, when it has one and its claim still names
// it (a record copied from another guest's keeps no id of the other's).
bool Recorded(const EtcdClient& etcd, const std::string& id, uint64_t* uid) {
  Json::Value v;
  if (DB::Dashboard(DB::DashCate::Guest, id).Get(v, kPart) != 0 || !v.isUInt64()) return false;
  std::string holder;
  if (etcd.Get(kClaimPrefix + std::to_string(v.asUInt64()), &holder) != kEtcdOk ||
      holder != id)
    return false;
  *uid = v.asUInt64();
  return true;
}

}  // namespace

bool GuestUidRange(uint64_t* base, uint64_t* count, std::string* error) {
  if (!Number("guest_uid_base", kDefaultBase, base) ||
      !Number("guest_uid_count", kDefaultCount, count) || *base == 0 || *count == 0 ||
      *base + *count > UINT32_MAX) {
    *error = "host settings guest_uid_base and guest_uid_count must give a range of ids above 0 "
             "and below 4294967295";
    return false;
  }
  std::string who;
  if (HostIdWithin(*base, *count, &who)) {
    *error = "the range of guest ids (guest_uid_base, guest_uid_count) holds the " + who +
             " of this host";
    return false;
  }
  return true;
}

namespace {

// The ids of guest `guest_id` from its kept id `have`; false when that id
// has become an account or group of this host.
bool KeptIds(const std::string& guest_id, uint64_t have, uid_t* uid, gid_t* gid) {
  // An id kept from another range stays the guest's, unless it is an
  // account of this host now.
  std::string who;
  if (HostIdWithin(have, 1, &who)) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: its QEMU id %llu is the %s here", kFile, __LINE__,
                  guest_id.c_str(), static_cast<unsigned long long>(have), who.c_str());
    return false;
  }
  *uid = static_cast<uid_t>(have);
  *gid = static_cast<gid_t>(have);
  return true;
}

// The ids given so far; a free one after them (or, once the range is used
// up to its end, the first gap) in *pick. False when the store does not
// answer or every id of [base, base + count) is given.
bool FreeId(const EtcdClient& etcd, const std::string& guest_id, uint64_t base, uint64_t count,
            int attempt, uint64_t* pick) {
  std::vector<EtcdKv> claims;
  if (etcd.GetPrefix(kClaimPrefix, &claims, true) != kEtcdOk) return false;
  std::set<uint64_t> used;
  for (const auto& kv : claims) {
    const std::string n = kv.key.substr(sizeof(kClaimPrefix) - 1);
    if (!n.empty() && n.size() <= 10 && n.find_first_not_of("0123456789") == std::string::npos)
      used.insert(std::stoull(n));
  }
  // The range's last id is the accelerator probe's (qxc/guest/guest_accel.h).
  const uint64_t end = base + count - 1;
  *pick = base + static_cast<uint64_t>(attempt);
  while (*pick < end && used.count(*pick)) ++*pick;
  if (*pick >= end) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: every QEMU id of the range is given", kFile,
                  __LINE__, guest_id.c_str());
    return false;
  }
  return true;
}

// Claims id `pick` for guest `guest_id` and records it in its record, both
// together and only while the id is free and the guest has none: of two
// members giving ids at once, one wins (*won), the other reads the
// winner's. False when the store does not answer.
bool ClaimId(const EtcdClient& etcd, const DB::Dashboard& rec, const std::string& guest_id,
             uint64_t pick, bool* won) {
  const std::string claim = kClaimPrefix + std::to_string(pick);
  Json::Value txn;
  txn["compare"].append(EtcdCompareKeyAbsent(claim));
  txn["compare"].append(EtcdCompareKeyAbsent(rec.PathOf(kPart)));
  txn["compare"].append(EtcdCompareKeyExists(rec.PathOf(DB::_k::object)));
  Json::Value put;
  put["request_put"]["key"] = claim;
  put["request_put"]["value"] = guest_id;
  txn["success"].append(put);
  put["request_put"]["key"] = rec.PathOf(kPart);
  put["request_put"]["value"] = talvenor::JsonToString(Json::Value(Json::UInt64(pick)));
  txn["success"].append(put);
  if (etcd.Txn(txn, won) != kEtcdOk) return false;
  DB::ReadSnapshot::DropAll();
  return true;
}

// A part left from a copied record (its claim names another guest) goes,
// so that this guest may get one of its own.
void DropCopiedId(const EtcdClient& etcd, const DB::Dashboard& rec, const std::string& guest_id) {
  Json::Value v;
  std::string holder;
  if (rec.Get(v, kPart) == 0 && v.isUInt64() &&
      (etcd.Get(kClaimPrefix + std::to_string(v.asUInt64()), &holder) != kEtcdOk ||
       holder != guest_id)) {
    Json::Value del;
    del["compare"].append(EtcdCompareValue(rec.PathOf(kPart), talvenor::JsonToString(v)));
    del["success"][0]["request_delete_range"]["key"] = rec.PathOf(kPart);
    bool gone = false;
    etcd.Txn(del, &gone);
    DB::ReadSnapshot::DropAll();
  }
}

}  // namespace

bool GuestQemuIds(const std::string& guest_id, uid_t* uid, gid_t* gid) {
  if (!Utils::isUUID(guest_id)) return false;
  uint64_t base = 0, count = 0;
  std::string error;
  if (!GuestUidRange(&base, &count, &error)) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s] gets no QEMU ids: %s", kFile, __LINE__,
                  guest_id.c_str(), error.c_str());
    return false;
  }
  EtcdClient etcd;
  DB::Dashboard rec(DB::DashCate::Guest, guest_id);
  uint64_t have = 0;
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (Recorded(etcd, guest_id, &have)) return KeptIds(guest_id, have, uid, gid);
    if (DB::Dashboard(DB::DashCate::Guest, guest_id).Exist(DB::_k::object) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Guest [%s] has no record: no QEMU ids", kFile, __LINE__,
                    guest_id.c_str());
      return false;
    }
    uint64_t pick = 0;
    if (!FreeId(etcd, guest_id, base, count, attempt, &pick)) return false;
    bool won = false;
    if (!ClaimId(etcd, rec, guest_id, pick, &won)) return false;
    if (!won) {
      DropCopiedId(etcd, rec, guest_id);
      continue;
    }
    talvenor::Log(LOG_INFO, "%s:%d Guest [%s] runs its QEMU as id %llu", kFile, __LINE__,
                  guest_id.c_str(), static_cast<unsigned long long>(pick));
  }
  talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: no QEMU id could be given", kFile, __LINE__,
                guest_id.c_str());
  return false;
}

}  // namespace UlvoQXC

namespace UlvoQXC {

std::string GuestSeclabelXml(uid_t uid, gid_t gid) {
  return "<seclabel type='static' model='dac' relabel='no'><label>+" + std::to_string(uid) +
         ":+" + std::to_string(gid) + "</label></seclabel>";
}

bool GuestSeclabelSet(const std::string& guest_id, std::string* xml) {
  uid_t uid;
  gid_t gid;
  if (!GuestQemuIds(guest_id, &uid, &gid)) return false;
  // Any DAC label already there goes: the guest's own is the only one.
  for (size_t b = xml->find("<seclabel"); b != std::string::npos;
       b = xml->find("<seclabel", b)) {
    const size_t close = xml->find('>', b);
    if (close == std::string::npos) return false;
    size_t end = close + 1;
    if ((*xml)[close - 1] != '/') {
      const size_t e = xml->find("</seclabel>", close);
      if (e == std::string::npos) return false;
      end = e + 11;
    }
    const std::string head = xml->substr(b, close - b);
    // Only domain-level DAC labels: a label inside a device (a <source>'s)
    // has no type attribute.
    if (head.find("model='dac'") != std::string::npos ||
        head.find("model=\"dac\"") != std::string::npos ||
        head.find("type=") != std::string::npos) {
      xml->erase(b, end - b);
    } else {
      b = end;
    }
  }
  const size_t at = xml->rfind("</domain>");
  if (at == std::string::npos) return false;
  xml->insert(at, "  " + GuestSeclabelXml(uid, gid) + "\n");
  return true;
}

bool GuestQemuIdsRelease(const std::string& guest_id) {
  if (!Utils::isUUID(guest_id)) return false;
  DB::Dashboard rec(DB::DashCate::Guest, guest_id);
  Json::Value v;
  const int rc = rec.Get(v, kPart);
  if (rc == 2 || (rc == 0 && !v.isUInt64())) return true;
  if (rc != 0) return false;
  const std::string claim = kClaimPrefix + std::to_string(v.asUInt64());
  EtcdClient etcd;
  Json::Value txn;
  txn["compare"].append(EtcdCompareValue(claim, guest_id));
  txn["success"][0]["request_delete_range"]["key"] = claim;
  bool done = false;
  if (etcd.Txn(txn, &done) != kEtcdOk) {
    talvenor::Log(LOG_ERR, "%s:%d Guest [%s]: its QEMU id %llu not given back", kFile, __LINE__,
                  guest_id.c_str(), static_cast<unsigned long long>(v.asUInt64()));
    return false;
  }
  if (done)
    talvenor::Log(LOG_INFO, "%s:%d Guest [%s] gave back its QEMU id %llu", kFile, __LINE__,
                  guest_id.c_str(), static_cast<unsigned long long>(v.asUInt64()));
  return true;
}

}  // namespace UlvoQXC
