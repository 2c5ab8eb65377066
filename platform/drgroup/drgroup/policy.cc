/*
 * Stores schedule and retention policies in the cluster's dashboard, binds protections to them,
 * works out which snapshots a retention rule gives up, and applies policies on the hosts. A policy
 * record holds its object and one array of protection ids per plan kind; the binding exists only
 * there, so finding or changing a protection's policy means walking the policies of that format.
 * Schedules reach a host as a scheduler task written by GuestSnapLocalSched, and retention ends in
 * GuestSnapLocalRetention, which deletes through GuestSnapDelete. In the store helpers 0 is
 * success, 2 means no such record, and other values are failures.
 */
#include "drgroup/policy.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "drcore/util.h"
#include "drgroup/drgroup.h"
#include "qxc/store/dashboard.h"
#include "qxc/store/etcd_client.h"
#include "qxc/services/service.h"
#include "qxc/peer/sender.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/log.h"

namespace UlvoQXC {

using DB::Dashboard;
using DB::DashCate;
namespace _k = DB::_k;

namespace {

constexpr const char* kFile = "policy.cc";

// Any value other than the schedule format selects the retention category, so functions that take
// a format from a caller check it with IsFormat before they get here.
const DashCate& CateOf(int format) {
  return format == kSnapPolicySched ? DashCate::SchedPolicy : DashCate::RetentionPolicy;
}

bool IsFormat(int format) { return format == kSnapPolicySched || format == kSnapPolicyRetention; }

// A kind is also the name of the field that holds its bindings, so this check keeps a caller from
// addressing some other field of the record, such as the object.
bool IsKind(const std::string& kind) { return kind == _k::snap_plans || kind == _k::replica_plans; }

// The protections of one kind bound to a policy record (0; 2 none; <0).
int ReadKind(const DashCate& cate, const std::string& id, const std::string& kind,
             std::set<std::string>& out) {
  // Ids are added to `out` without clearing it. A missing field (2) or a value that is not an
  // array reads as no bindings and gives 0, so callers can treat every nonzero result as a
  // failure.
  Json::Value v;
  int rc = Dashboard(cate, id).Get(v, kind);
  if (rc == 2) return 0;
  if (rc != 0) return rc;
  if (!v.isArray()) return 0;
  for (const auto& e : v) {
    if (e.isString() && !e.asString().empty()) out.insert(e.asString());
  }
  return 0;
}

// Replaces the whole array. An empty set is stored as [], not removed.
int WriteKind(const DashCate& cate, const std::string& id, const std::string& kind,
              const std::set<std::string>& ids) {
  Json::Value arr(Json::arrayValue);
  for (const auto& p : ids) arr.append(p);
  return Dashboard(cate, id).Set(arr, kind);
}

// 0 when a policy record of `format` with this id exists, 2 when not.
int PolicyExists(const std::string& id, int format) {
  // A text that is not a UUID, the "not set" marker included, is answered with 2 before any store
  // path is built from it.
  if (!Utils::isUUID(id)) return 2;
  return Dashboard(CateOf(format), id).Exist(_k::object);
}

// Moves protection `protect` of plan kind `kind` to policy `id` of
// `format` ("id_not_set": to none).
int BindOne(const std::string& protect, const std::string& kind, int format,
            const std::string& id) {
  // The binding is kept on the policy side, so every policy of the format is visited. Moving P
  // from A to B removes it from A's array, adds it to B's and leaves C unwritten; with the "not
  // set" id no policy matches and P is removed wherever it is found. Policies already in the
  // wanted state are skipped, so repeating a call that failed halfway writes only what still
  // differs.
  std::vector<std::string> ids;
  int rc = SnapPolicyIdsList(ids, format);
  if (rc != 0) return rc;
  for (const auto& pid : ids) {
    std::set<std::string> bound;
    if ((rc = ReadKind(CateOf(format), pid, kind, bound)) != 0) return rc;
    bool want = pid == id;
    bool has = bound.count(protect) != 0;
    if (want == has) continue;
    if (want) bound.insert(protect); else bound.erase(protect);
    if ((rc = WriteKind(CateOf(format), pid, kind, bound)) != 0) return rc;
  }
  return 0;
}

}  // namespace

// ---- retention rules ----

Json::Value RecentNumRetention::ToJson() const {
  Json::Value v(Json::objectValue);
  v["type"] = "recent_num";
  v["recent_num"] = keep_;
  return v;
}

namespace {
// The order is shared by three places: the index into counts_, the argument order of the
// SmartRetention constructor, and the bucket number of PeriodOf. Reordering one without the others
// would apply, say, the daily count to weeks.
const char* const kSmartKeys[5] = {"hourly", "daily", "weekly", "monthly", "yearly"};
}

Json::Value SmartRetention::ToJson() const {
  Json::Value v(Json::objectValue);
  v["type"] = "smart";
  for (int i = 0; i < 5; ++i) v[kSmartKeys[i]] = counts_[i];
  return v;
}

// With each count at most 100000 the sum stays within 500000 and cannot overflow. A rule of five
// zeros is refused because it would keep nothing and so give up every unlocked snapshot.
bool SmartRetention::IsValid() const {
  int sum = 0;
  for (int c : counts_) {
    if (c < 0 || c > 100000) return false;
    sum += c;
  }
  return sum > 0;
}

// The rule is kept as JSON, the form ToDelete reads. A refused rule leaves the previous one in
// place.
bool GuestSnapRetention::Set(const RecentNumRetention& rule) {
  if (!rule.IsValid()) return false;
  content_ = rule.ToJson();
  return true;
}

bool GuestSnapRetention::Set(const SmartRetention& rule) {
  if (!rule.IsValid()) return false;
  content_ = rule.ToJson();
  return true;
}

// Parsing ends in Set, so stored rules pass the same range checks as new ones, and members that
// the rule does not know are dropped.
bool GuestSnapRetention::FromJson(const Json::Value& value) {
  if (!value.isObject() || !value["type"].isString()) return false;
  std::string type = value["type"].asString();
  if (type == "recent_num") {
    if (!value["recent_num"].isInt()) return false;
    return Set(RecentNumRetention(value["recent_num"].asInt()));
  }
  if (type == "smart") {
    int c[5];
    for (int i = 0; i < 5; ++i) {
      // All five counts must be present, zeros too: {"type":"smart","daily":7} is refused because
      // the absent "hourly" reads as null, which is not an int.
      if (!value[kSmartKeys[i]].isInt()) return false;
      c[i] = value[kSmartKeys[i]].asInt();
    }
    return Set(SmartRetention(c[0], c[1], c[2], c[3], c[4]));
  }
  return false;
}

namespace {
// The calendar period (local time) of `t` for bucket 0 hour, 1 day,
// 2 week (Monday first), 3 month, 4 year.
int64_t PeriodOf(int64_t t, int bucket) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  // 400 is larger than any tm_yday (at most 365), so years cannot overlap: 31 Dec 2024 gives
  // 124*400+365 = 49965 and 1 Jan 2025 gives 125*400 = 50000. The gap does no harm, because
  // periods are only compared for equality.
  int64_t days = static_cast<int64_t>(tm.tm_year) * 400 + tm.tm_yday;  // unique per day
  switch (bucket) {
    case 0: return days * 24 + tm.tm_hour;
    case 1: return days;
    case 2: {
      // Days since a fixed Monday, counted in local calendar days.
      struct tm d = tm;
      // Noon lies 12 hours from either midnight, so a clock change of an hour between `t` and noon
      // cannot push the division below onto a neighbouring day. tm_isdst = -1 lets mktime find out
      // whether summer time applies at noon.
      d.tm_hour = 12; d.tm_min = d.tm_sec = 0; d.tm_isdst = -1;
      time_t noon = mktime(&d);
      int64_t day_no = (static_cast<int64_t>(noon) + tm.tm_gmtoff) / 86400;  // days since epoch
      // Adding 3 moves the week boundary to Monday: Sunday 1970-01-04 is day 3 and gives 6/7 = 0,
      // Monday 1970-01-05 is day 4 and gives 7/7 = 1.
      return (day_no + 3) / 7;  // 1970-01-01 was a Thursday
    }
    case 3: return static_cast<int64_t>(tm.tm_year) * 12 + tm.tm_mon;
    default: return tm.tm_year;
  }
}
}  // namespace

std::vector<std::string> GuestSnapRetention::ToDelete(const std::vector<RetentionSnap>& snaps,
                                                      int64_t /*now*/) const {
  std::vector<std::string> out;
  // Without a rule nothing is given up.
  if (!content_.isObject()) return out;
  std::vector<const RetentionSnap*> cand;
  for (const auto& s : snaps) {
    // Locked snapshots are neither deleted nor counted: with recent_num 3 and two locked ones, up
    // to five remain.
    if (!s.is_user_locked) cand.push_back(&s);
  }
  // Newest first (ids order equal times).
  std::sort(cand.begin(), cand.end(), [](const RetentionSnap* a, const RetentionSnap* b) {
    if (a->create_time != b->create_time) return a->create_time > b->create_time;
    return a->id > b->id;
  });
  std::set<std::string> keep;
  std::string type = content_["type"].asString();
  if (type == "recent_num") {
    // The clamp matters because a negative count cast to size_t would become huge.
    size_t n = static_cast<size_t>(std::max(0, content_["recent_num"].asInt()));
    for (size_t i = 0; i < cand.size() && i < n; ++i) keep.insert(cand[i]->id);
  } else if (type == "smart") {
    // Each bucket walks the same newest-first list on its own and the kept sets are united, so one
    // snapshot can serve several buckets. With hourly 2 and daily 2, snapshots from today at
    // 10:40, 10:10 and 09:50 and from yesterday at 23:00: hourly keeps 10:40 and 09:50, daily
    // keeps 10:40 and 23:00, and 10:10 is given up. Only periods that hold a snapshot use up the
    // count, so gaps do not age older ones out.
    for (int b = 0; b < 5; ++b) {
      int want = content_[kSmartKeys[b]].asInt();
      std::set<int64_t> seen;
      for (const auto* s : cand) {
        // Tested before the insert, so a count of 0 keeps nothing for its bucket.
        if (static_cast<int>(seen.size()) >= want) break;
        int64_t p = PeriodOf(s->create_time, b);
        if (seen.insert(p).second) keep.insert(s->id);  // newest of its period
      }
    }
  } else {
    // An unknown type must return here; falling through with an empty keep set would give up every
    // unlocked snapshot.
    return out;
  }
  for (const auto* s : cand) {
    if (!keep.count(s->id)) out.push_back(s->id);
  }
  return out;
}

// ---- protection sets ----

const ProtectSet::Kinds& ProtectSet::AllKinds() {
  static const Kinds kinds{_k::replica_plans, _k::snap_plans};
  return kinds;
}

// Indexing creates an empty set for a kind that was absent, so the callback can fill it in place.
// Unknown kinds are skipped.
void ProtectSet::Selector(const Kinds& kinds,
                          const std::function<void(const std::string&, Ids&)>& fn) {
  for (const auto& k : kinds) {
    if (IsKind(k)) fn(k, sets_[k]);
  }
}

void ProtectSet::Selector(const Kinds& kinds,
                          const std::function<void(const std::string&, const Ids&)>& fn) const {
  for (const auto& k : kinds) {
    if (IsKind(k)) fn(k, Get(k));
  }
}

// Looks at the ids and not at the map's size, because the non-const Get and Selector leave empty
// sets behind.
int ProtectSet::isEmpty() const {
  for (const auto& [k, ids] : sets_) {
    if (!ids.empty()) return 0;
  }
  return 1;
}

ProtectSet::Ids& ProtectSet::Get(const std::string& kind) { return sets_[kind]; }

const ProtectSet::Ids& ProtectSet::Get(const std::string& kind) const {
  // Static, so the reference returned for an absent kind stays valid after the call.
  static const Ids kEmpty;
  auto it = sets_.find(kind);
  return it == sets_.end() ? kEmpty : it->second;
}

// Both kinds appear in the result, as [] when nothing is bound.
Json::Value ProtectSet::ToJson() const {
  Json::Value v(Json::objectValue);
  for (const auto& k : AllKinds()) {
    Json::Value arr(Json::arrayValue);
    for (const auto& id : Get(k)) arr.append(id);
    v[k] = arr;
  }
  return v;
}

// ---- policy records ----

int GuestSnapPolicy::PolicyIdSet(const std::string& id) {
  if (!Utils::isUUID(id)) return -1;
  for (int f : {kSnapPolicySched, kSnapPolicyRetention}) {
    int rc = PolicyExists(id, f);
    if (rc == 0) {
      id_ = id;
      format_ = f;
      return 0;
    }
    if (rc != 2) return -2;
  }
  return -1;
}

// Needs an id from PolicyIdSet or SnapPolicyCreate. 2 means that the record vanished in between,
// -1 that its content does not parse.
int GuestSnapPolicy::SnapPolicyGet() {
  if (id_.empty()) return -1;
  Json::Value obj;
  int rc = Dashboard(CateOf(format_), id_).Get(obj, _k::object);
  if (rc != 0) return rc;
  if (!obj.isObject()) return -1;
  name_ = obj[_k::name].asString();
  if (format_ == kSnapPolicySched) {
    if (!sched_.FromJson(obj[_k::schedule])) return -1;
  } else if (!retention_.FromJson(obj[_k::retention])) {
    return -1;
  }
  return 0;
}

std::string GuestSnapPolicy::PolicyIdGet(int format) const {
  return format == format_ ? id_ : std::string();
}

std::string GuestSnapPolicy::PolicyNameGet(int format) const {
  return format == format_ ? name_ : std::string();
}

// This is also the stored form: SnapPolicyCreate and SnapPolicySet write it and SnapPolicyGet
// reads the same members back. Another format than the policy's own gives an empty object.
Json::Value GuestSnapPolicy::ToJson(int format) const {
  Json::Value v(Json::objectValue);
  if (format != format_) return v;
  v[_k::name] = name_;
  v[_k::type] = format_;
  if (format_ == kSnapPolicySched) {
    v[_k::schedule] = sched_.ToJson();
  } else {
    v[_k::retention] = retention_.ToJson();
  }
  return v;
}

// Exactly one of the two must be non-null, and it decides the format. Parsing goes into a local,
// so a bad value leaves the policy as it was.
int GuestSnapPolicy::FromJson(const Json::Value& schedule, const Json::Value& retention) {
  if (!schedule.isNull() && retention.isNull()) {
    UlvoDR::Schedule s;
    if (!s.FromJson(schedule)) return -1;
    sched_ = s;
    format_ = kSnapPolicySched;
    return 0;
  }
  if (schedule.isNull() && !retention.isNull()) {
    GuestSnapRetention r;
    if (!r.FromJson(retention)) return -1;
    retention_ = r;
    format_ = kSnapPolicyRetention;
    return 0;
  }
  return -1;
}

// Resets both rules. The retention side starts at the newest 8 snapshots, so that a retention
// policy has a valid rule before the caller supplies one.
void GuestSnapPolicy::FormatSet(int format) {
  format_ = format == kSnapPolicySched ? kSnapPolicySched : kSnapPolicyRetention;
  sched_ = UlvoDR::Schedule();
  retention_ = GuestSnapRetention();
  retention_.Set(RecentNumRetention(8));
}

int GuestSnapPolicy::SnapPolicyCreate(std::string& id) {
  if (name_.empty()) return -1;
  if (format_ == kSnapPolicyRetention && !retention_.ToJson().isObject()) return -1;
  std::string nid = UlvoDRCore::GenerateUUID();
  if (nid.empty()) return -1;
  Dashboard rec(CateOf(format_), nid);
  // The object and both empty binding arrays belong together; when one write fails the whole
  // record is removed, and the id is handed out only after all three succeeded.
  if (rec.Set(ToJson(format_), _k::object) != 0 ||
      rec.Set(Json::Value(Json::arrayValue), _k::snap_plans) != 0 ||
      rec.Set(Json::Value(Json::arrayValue), _k::replica_plans) != 0) {
    rec.RmDirForce();
    return -1;
  }
  id_ = nid;
  id = nid;
  return 0;
}

// Rewrites only the object, so the protections bound to the policy stay bound. The existence check
// keeps a policy removed meanwhile from coming back without its binding arrays.
int GuestSnapPolicy::SnapPolicySet() {
  if (id_.empty() || name_.empty()) return -1;
  if (PolicyExists(id_, format_) != 0) return -1;
  return Dashboard(CateOf(format_), id_).Set(ToJson(format_), _k::object) == 0 ? 0 : -1;
}

// The binding arrays go with the record, so its protections have no policy of this format
// afterwards without being touched themselves.
int GuestSnapPolicy::SnapPolicyRemove() {
  if (id_.empty()) return -1;
  return Dashboard(CateOf(format_), id_).RmDirForce() == 0 ? 0 : -1;
}

int SnapPoliciesList(std::vector<GuestSnapPolicy>& out, int format) {
  out.clear();
  std::vector<std::string> ids;
  int rc = SnapPolicyIdsList(ids, format);
  if (rc != 0) return rc;
  for (const auto& id : ids) {
    GuestSnapPolicy p;
    int r = p.PolicyIdSet(id);
    if (r == -1) continue;  // removed meanwhile
    if (r != 0) return r;
    r = p.SnapPolicyGet();
    // The record went between the lookup and the read, which is no failure for a listing.
    if (r == 2) continue;
    if (r != 0) return r;
    out.push_back(p);
  }
  return 0;
}

int SnapPolicyIdsList(std::vector<std::string>& out, int format) {
  out.clear();
  if (!IsFormat(format)) return -1;
  std::vector<std::string> ids;
  int rc = CateOf(format).List(ids);
  // A category that does not exist yet is an empty list.
  if (rc == 2) return 0;
  if (rc != 0) return rc;
  for (const auto& id : ids) {
    // An id counts as a policy only while its object is there; other remains under the category
    // are left out.
    if (Dashboard(CateOf(format), id).Exist(_k::object) == 0) out.push_back(id);
  }
  return 0;
}

// Adds to what `out` already holds, so callers pass an empty set. 2 means that there is no such
// policy.
int SnapPolicyProtectList(const std::string& id, ProtectSet& out, int format) {
  if (!IsFormat(format)) return -1;
  int rc = PolicyExists(id, format);
  if (rc != 0) return rc;
  for (const auto& k : ProtectSet::AllKinds()) {
    if ((rc = ReadKind(CateOf(format), id, k, out.Get(k))) != 0) return rc;
  }
  return 0;
}

// Replaces the bindings of both kinds: a kind that is empty in `set` is cleared on this policy.
int SnapPolicyProtectSet(const std::string& id, const ProtectSet& set, int format) {
  if (!IsFormat(format) || PolicyExists(id, format) != 0) return -1;
  std::vector<std::string> ids;
  int rc = SnapPolicyIdsList(ids, format);
  if (rc != 0) return rc;
  for (const auto& k : ProtectSet::AllKinds()) {
    const auto& want = set.Get(k);
    // The wanted protections are taken from the other policies before this one receives them, so
    // these writes never put a protection under two policies of one format and kind. If P is in A
    // and B is to get {P, Q}, A is written without P first, then B as {P, Q}.
    for (const auto& pid : ids) {
      if (pid == id) continue;
      std::set<std::string> bound;
      if ((rc = ReadKind(CateOf(format), pid, k, bound)) != 0) return rc;
      // Comparing sizes spares a write for policies that held none of the wanted ids.
      size_t before = bound.size();
      for (const auto& p : want) bound.erase(p);
      if (bound.size() != before && (rc = WriteKind(CateOf(format), pid, k, bound)) != 0)
        return rc;
    }
    if ((rc = WriteKind(CateOf(format), id, k, want)) != 0) return rc;
  }
  return 0;
}

int SnapPolicyIdCheck(const std::set<std::string>& sched_ids,
                      const std::set<std::string>& retention_ids) {
  for (int f : {kSnapPolicySched, kSnapPolicyRetention}) {
    for (const auto& id : f == kSnapPolicySched ? sched_ids : retention_ids) {
      if (id == kPolicyIdNotSet) continue;
      // A store failure is treated like a missing policy, so an id passes only when its record was
      // actually seen.
      if (PolicyExists(id, f) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Bad %s policy id [%s]", kFile, __LINE__,
                      f == kSnapPolicySched ? "schedule" : "retention", id.c_str());
        return -1;
      }
    }
  }
  return 0;
}

int ProtectSnapPolicySet(const std::string& protect_id, const std::string& sched_id,
                         const std::string& dr_sched_id, const std::string& retention_id,
                         const std::string& dr_retention_id) {
  if (!Utils::isUUID(protect_id)) return -1;
  // All four ids are checked before the first binding is written, so a wrong one leaves every
  // binding unchanged.
  if (SnapPolicyIdCheck({sched_id, dr_sched_id}, {retention_id, dr_retention_id}) != 0) return -1;
  struct {
    const char* kind;
    int format;
    const std::string& id;
  } binds[] = {{_k::snap_plans, kSnapPolicySched, sched_id},
               {_k::replica_plans, kSnapPolicySched, dr_sched_id},
               {_k::snap_plans, kSnapPolicyRetention, retention_id},
               {_k::replica_plans, kSnapPolicyRetention, dr_retention_id}};
  for (const auto& b : binds) {
    int rc = BindOne(protect_id, b.kind, b.format, b.id);
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to bind protection [%s] to policy [%s]", kFile,
                    __LINE__, protect_id.c_str(), b.id.c_str());
      return rc;
    }
  }
  return 0;
}

// An unbound protection also returns 0, with `id` left at the "not set" marker, so callers have to
// compare the id and not just the result.
int ProtectSnapPolicyIdGet(const std::string& protect_id, const std::string& kind, int format,
                           std::string& id) {
  id = kPolicyIdNotSet;
  if (!IsKind(kind) || !IsFormat(format)) return -1;
  std::vector<std::string> ids;
  int rc = SnapPolicyIdsList(ids, format);
  if (rc != 0) return rc;
  for (const auto& pid : ids) {
    std::set<std::string> bound;
    if ((rc = ReadKind(CateOf(format), pid, kind, bound)) != 0) return rc;
    if (bound.count(protect_id)) {
      id = pid;
      return 0;
    }
  }
  return 0;
}

int ProtectSnapPolicyGet(const std::string& protect_id, const std::string& kind, int format,
                         GuestSnapPolicy& out) {
  std::string id;
  int rc = ProtectSnapPolicyIdGet(protect_id, kind, format, id);
  if (rc != 0) return rc;
  // Turns "not bound" into 2, the code that GuestSnapLocalRetention takes as nothing to do. A
  // policy removed between the two lookups is mapped to the same code below.
  if (id == kPolicyIdNotSet) return 2;
  GuestSnapPolicy p;
  if ((rc = p.PolicyIdSet(id)) != 0) return rc == -1 ? 2 : rc;
  if ((rc = p.SnapPolicyGet()) != 0) return rc;
  out = p;
  return 0;
}

int ProtectSnapPolicyRemoveAll(const std::string& protect_id, bool sync_hosts) {
  std::set<std::string> left;
  for (int f : {kSnapPolicySched, kSnapPolicyRetention}) {
    for (const auto& k : ProtectSet::AllKinds()) {
      std::string was;
      // The schedule policy has to be read before BindOne erases the binding, because its id tells
      // the hosts which task to reconsider. Retention policies have no scheduler task, so they are
      // not collected.
      if (f == kSnapPolicySched && ProtectSnapPolicyIdGet(protect_id, k, f, was) == 0 &&
          was != kPolicyIdNotSet)
        left.insert(was);
      int rc = BindOne(protect_id, k, f, kPolicyIdNotSet);
      if (rc != 0) return rc;
    }
  }
  if (sync_hosts && !left.empty()) {
    ProtectSet ps;
    ps.Get(_k::snap_plans).insert(protect_id);
    // The bindings are already gone at this point, so a host that cannot be reached is only logged
    // and the removal still succeeds.
    if (SyncHostSchedule(left, ps) != 0) {
      talvenor::Log(LOG_WARNING, "%s:%d Failed to sync host schedule", kFile, __LINE__);
    }
  }
  return 0;
}

// ---- hosts ----

int SyncHostSchedule(const std::set<std::string>& policy_ids, const ProtectSet& /*protects*/) {
  if (policy_ids.empty()) return 0;
  UlvoDRCore::Request req;
  req.setAPI("ULVO.QXC.GuestSnap.Policy");
  req.setVersion(1);
  req.setMethod("sync_schedule");
  Json::Value ids(Json::arrayValue);
  for (const auto& id : policy_ids) ids.append(id);
  req.addParam("policy_ids", ids);
  MultiResponse resp = MultiSender::allHosts().process(req);
  if (!resp.isSuccess()) {
    resp.logBadResponse();
    return -1;
  }
  return 0;
}

namespace {
// The host that runs the retention of a protection for a plan kind: the
// host of the guest's repository (snapshot plans) or the DR host
// (replication plans); "" when unknown.
std::string RetentionHost(const std::string& protect, const std::string& kind) {
  // A replication plan names its DR host in the protection record itself. For a snapshot plan the
  // way leads from the protection to its guest, the guest's repository and that repository's host;
  // a failed read on the way gives "".
  Json::Value rep;
  if (!Utils::isUUID(protect) ||
      Dashboard(DashCate::GuestReplica, protect).Get(rep, _k::object) != 0 || !rep.isObject())
    return "";
  if (kind == _k::replica_plans) return rep[_k::dr_host_id].asString();
  std::string guest = rep[_k::guest_id].asString();
  Json::Value g, repo;
  if (!Utils::isUUID(guest) || Dashboard(DashCate::Guest, guest).Get(g, _k::object) != 0)
    return "";
  std::string repo_id = g[_k::repository_id].asString();
  if (!Utils::isUUID(repo_id) ||
      Dashboard(DashCate::Repository, repo_id).Get(repo, _k::object) != 0)
    return "";
  return repo[_k::host_id].asString();
}
}  // namespace

int RunProtectRetention(const ProtectSet& protects) {
  int result = 0;
  for (const auto& kind : ProtectSet::AllKinds()) {
    // Protections are grouped by host, so a host gets one request per plan kind with all its ids.
    // A protection without a host or a failed request sets the result to -1 but does not hold back
    // the others.
    std::map<std::string, Json::Value> per_host;
    for (const auto& p : protects.Get(kind)) {
      std::string host = RetentionHost(p, kind);
      if (host.empty()) {
        talvenor::Log(LOG_WARNING, "%s:%d No host runs the retention of protection [%s]", kFile,
                      __LINE__, p.c_str());
        result = -1;
        continue;
      }
      // The entry starts as a null value, which the first append turns into an array.
      per_host[host].append(p);
    }
    if (per_host.empty()) continue;
    MultiSender ms;
    for (const auto& [host, ids] : per_host) {
      UlvoDRCore::Request req;
      req.setAPI("ULVO.QXC.GuestSnap.Policy");
      req.setVersion(1);
      req.setMethod("run_retention");
      req.addParam("protect_ids", ids);
      req.addParam("plan_type", kind);
      ms.addHostRequest(host, req);
    }
    MultiResponse resp = ms.process();
    if (!resp.isSuccess()) {
      resp.logBadResponse();
      result = -1;
    }
  }
  return result;
}

namespace Utils {
int GetLocalRepoGuestIDs(std::vector<std::string>& out) {
  out.clear();
  std::vector<std::string> repos;
  int rc = RepoListInHost(repos);
  // Callers read 2 as "none", so other positive codes are folded into -1.
  if (rc != 0 && rc != 2) return rc < 0 ? rc : -1;
  std::set<std::string> mine(repos.begin(), repos.end());
  std::vector<std::string> guests;
  rc = DashCate::Guest.List(guests);
  if (rc == 2) return 0;
  if (rc != 0) return rc;
  for (const auto& g : guests) {
    Json::Value obj;
    // A guest whose record cannot be read is left out and the scan goes on.
    if (Dashboard(DashCate::Guest, g).Get(obj, _k::object) != 0 || !obj.isObject()) continue;
    if (mine.count(obj[_k::repository_id].asString())) out.push_back(g);
  }
  return 0;
}
}  // namespace Utils

// ---- local retention ----

GuestSnapLocalRetention::GuestSnapLocalRetention(const std::string& key, int key_type)
    : key_(key), key_type_(key_type) {}

// Finds the policy, narrows the group's snapshots to the kind it governs, lets ToDelete choose and
// removes the result in one GuestSnapDelete. deleted_ is filled only after that delete succeeded.
bool GuestSnapLocalRetention::Run() {
  ClearErr();
  deleted_.clear();
  std::string guest = GuestIdGetByAccessKey(key_, key_type_);
  if (guest.empty()) {
    SetErr(103, "no such guest or protection");
    return false;
  }
  // The retention policy: the protection's replication-plan retention
  // (key type 1), or the snapshot-plan retention of the guest's first
  // protection that has one (key type 0).
  GuestSnapPolicy policy;
  bool found = false;
  if (key_type_ == kKeyProtect) {
    int rc = ProtectSnapPolicyGet(key_, _k::replica_plans, kSnapPolicyRetention, policy);
    if (rc != 0 && rc != 2) {
      SetErr(500, "cannot read the retention policy");
      return false;
    }
    found = rc == 0;
  } else {
    std::vector<std::string> protects;
    int rc = DashCate::GuestReplica.List(protects);
    if (rc != 0 && rc != 2) {
      SetErr(500, "cannot list protections");
      return false;
    }
    for (const auto& p : protects) {
      // The list covers the protections of all guests, so each one is resolved to its guest first.
      // The first match with a retention policy decides, and later ones are not looked at.
      if (GuestIdGetByAccessKey(p, kKeyProtect) != guest) continue;
      rc = ProtectSnapPolicyGet(p, _k::snap_plans, kSnapPolicyRetention, policy);
      if (rc == 0) {
        found = true;
        break;
      }
      if (rc != 2) {
        SetErr(500, "cannot read the retention policy");
        return false;
      }
    }
  }
  // Having no retention policy is a success that deletes nothing.
  if (!found) return true;

  std::vector<UlvoDRGroup::Gsnapshot> snaps;
  if (!UlvoDRGroup::Operation::GsnapshotList(guest, snaps, false)) {
    SetErr(500, "cannot list snapshots");
    return false;
  }
  std::vector<RetentionSnap> rs;
  for (const auto& s : snaps) {
    // Local snapshots for key type 0, received copies for key type 1.
    if (s.is_received != (key_type_ == kKeyProtect)) continue;
    rs.push_back({s.gsnap_id, s.create_time, s.is_user_locked});
  }
  std::vector<std::string> del = policy.Retention().ToDelete(rs, time(nullptr));
  if (del.empty()) return true;
  // Addressed by guest id even when the run was started with a protection key, because the key has
  // already been resolved.
  GuestSnapDelete op(del, guest, kKeyGuest);
  if (!op.Run()) {
    SetErr(op.GetErrCode() ? op.GetErrCode() : 500, op.GetErrMsg());
    return false;
  }
  deleted_ = del;
  talvenor::Log(LOG_INFO, "%s:%d Retention of guest [%s] deleted %zu snapshot(s)", kFile,
                __LINE__, guest.c_str(), del.size());
  return true;
}

}  // namespace UlvoQXC

namespace UlvoQXC {

namespace {

// This text is the only link between a policy and its task; changing the format would leave
// existing tasks unfound and add second ones beside them.
std::string LocalSchedOwner(const std::string& policy_id) { return "gsnap_policy:" + policy_id; }

void SchedServiceStart() {
  // The callback yields the command line, or an empty one when the program is missing or not
  // executable.
  QXCServiceRegister("tvsched", [] {
    std::string bin = QXCProgramPath("tvsched_bin", "tvsched");
    if (bin.empty() || access(bin.c_str(), X_OK) != 0) return std::vector<std::string>{};
    return std::vector<std::string>{bin, "daemon"};
  });
  if (QXCServiceManage("tvsched", kServiceStart) != 0) {
    talvenor::Log(LOG_WARNING, "%s:%d Failed to start the task scheduler", kFile, __LINE__);
  }
}

// True when the guest of one of the policy's protections is stored on this
// host's local repositories.
bool HasLocalProtection(const ProtectSet& set) {
  std::vector<std::string> local;
  if (Utils::GetLocalRepoGuestIDs(local) != 0) return false;
  std::set<std::string> mine(local.begin(), local.end());
  bool found = false;
  set.Selector(ProtectSet::AllKinds(), [&](const std::string&, const ProtectSet::Ids& ids) {
    for (const auto& p : ids) {
      // The selector cannot be stopped early, so the `found` test spares the remaining key lookups
      // once one has matched.
      if (!found && mine.count(GuestIdGetByAccessKey(p, kKeyProtect))) found = true;
    }
  });
  return found;
}

}  // namespace

bool GuestSnapLocalSched::GetUlvoSched(UlvoDR::UlvoSchedTask& out) const {
  if (!Utils::isUUID(policy_id_)) return false;
  return UlvoDR::UlvoSchedTaskFind(LocalSchedOwner(policy_id_), out);
}

bool GuestSnapLocalSched::Clear() {
  UlvoDR::UlvoSchedTask task;
  // Looks the owner up again after each removal, so several tasks of the same policy all go, and
  // having none is a success.
  while (GetUlvoSched(task)) {
    if (UlvoDR::UlvoSchedTaskRemove(task.id) == -1) return false;
  }
  return true;
}

// Brings this host's task in line with the stored policy. The task is removed when the policy is
// gone, is not a schedule or has no protection stored here; a failed read of the policy or its
// bindings returns false and leaves the task as it is.
bool GuestSnapLocalSched::Sync() {
  if (!Utils::isUUID(policy_id_)) return false;
  GuestSnapPolicy policy;
  int rc = policy.PolicyIdSet(policy_id_);
  if (rc == -1 || (rc == 0 && policy.PolicyFormatGet() != kSnapPolicySched)) return Clear();
  if (rc != 0) return false;
  rc = policy.SnapPolicyGet();
  if (rc == 2) return Clear();
  if (rc != 0) return false;
  ProtectSet set;
  rc = SnapPolicyProtectList(policy_id_, set, kSnapPolicySched);
  if (rc == 2) return Clear();
  if (rc != 0) return false;
  if (!HasLocalProtection(set)) return Clear();

  std::string snaptimer = QXCProgramPath("snaptimer_bin", "snaptimer");
  if (snaptimer.empty()) return false;
  UlvoDR::UlvoSchedTask task;
  bool have = GetUlvoSched(task);
  task.owner = LocalSchedOwner(policy_id_);
  task.schedule = policy.Sched();
  // The command line carries the task's own id. An existing task is updated in place with its
  // known id, while a new one has none before the add, so the placeholder argument takes that
  // position.
  if (have) {
    task.argv = {snaptimer, "run", policy_id_, std::to_string(task.id)};
    rc = UlvoDR::UlvoSchedTaskSet(task);
  } else {
    task.argv = {snaptimer, "run", policy_id_, UlvoDR::kSchedTaskIdArg};
    rc = UlvoDR::UlvoSchedTaskAdd(task);
  }
  if (rc != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to write the scheduler task of policy [%s]", kFile,
                  __LINE__, policy_id_.c_str());
    return false;
  }
  // Comes after the task is written. A scheduler that does not start is only logged, and the sync
  // still counts as done.
  SchedServiceStart();
  return true;
}

// Removes the records of snapshots whose subvolume is no longer on disk, using the normal delete
// path. dropped_ is filled only when that delete succeeded.
bool GuestSnapRepair::Run() {
  ClearErr();
  dropped_.clear();
  if (!Utils::isUUID(guest_id_) || GuestIdGetByAccessKey(guest_id_, kKeyGuest).empty()) {
    SetErr(103, "no such guest");
    return false;
  }
  std::vector<UlvoDRGroup::Gsnapshot> snaps;
  if (!UlvoDRGroup::Operation::GsnapshotList(guest_id_, snaps, false)) {
    SetErr(500, "cannot list snapshots");
    return false;
  }
  std::vector<std::string> lost;
  for (const auto& s : snaps) {
    std::string path = UlvoDRGroup::GsnapPath(s.volume, s.group_id, s.gsnap_id);
    std::error_code ec;
    // An empty path means that the record holds an unusable id or volume, and counts as lost too.
    // The error_code overload keeps the existence test from throwing.
    if (path.empty() || !std::filesystem::exists(path, ec)) lost.push_back(s.gsnap_id);
  }
  if (lost.empty()) return true;
  GuestSnapDelete op(lost, guest_id_, kKeyGuest);
  if (!op.Run()) {
    SetErr(op.GetErrCode() ? op.GetErrCode() : 500, op.GetErrMsg());
    return false;
  }
  dropped_ = lost;
  talvenor::Log(LOG_WARNING, "%s:%d Dropped %zu snapshot record(s) of guest [%s] without subvolume",
                kFile, __LINE__, lost.size(), guest_id_.c_str());
  return true;
}

}  // namespace UlvoQXC
