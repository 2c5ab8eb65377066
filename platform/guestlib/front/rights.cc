/*
 * Decides who may use a guest and stores the rules and holdings those decisions rest on. Rules
 * from a request are parsed into structs, refused as a batch if one is malformed, and written as
 * one part of the guest's record; a permission check reads that part back, looks up the caller's
 * local groups and weighs the rules in a single pass. Holding a guest is a second route, stored
 * per user and honoured only for advanced users. Nothing is cached here between calls, so each
 * decision works on what the store and the account files give at that moment. MAC addresses are
 * checked against the vNIC records in the same way.
 */
#include "guestlib/front/rights.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "qxc/store/dashboard.h"
#include "qxc/store/faults.h"
#include "qxc/store/records.h"
#include "qxc/web/front_support.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"

namespace UlvoQXC {
namespace {

namespace DB = UlvoQXC::DB;
constexpr char kPrivilegePart[] = "privilege";

// The stored rules of a guest (an empty array when none were stored).
int ReadRules(const std::string& guest_id, Json::Value& out) {
  // Set before the first check, so the result can be iterated even after a failure or when the
  // stored value is not an array.
  out = Json::Value(Json::arrayValue);
  if (!Utils::isUUID(guest_id)) return -1;
  Json::Value v;
  int rc = DB::Dashboard(DB::DashCate::Guest, guest_id).Get(v, kPrivilegePart);
  // Code 2 means nothing is stored, which is a normal guest without rules; other non-zero codes
  // are failures, and callers must be able to tell the two apart.
  if (rc == 2) return 0;
  if (rc != 0) return -1;
  if (v.isArray()) out = v;
  return 0;
}

// Missing members take the same defaults as the struct, so a stored rule that holds only a name
// reads back as an allowing rule for a local user.
tagGuestAdminRule RuleFromStored(const Json::Value& v) {
  tagGuestAdminRule r;
  r.entry_type = v.get("entry_type", "user").asString();
  r.auth_type = v.get("authtype", "local").asString();
  r.name = v.get("name", "").asString();
  r.auth_level = v.get("authlevel", "basic").asString();
  r.id = v.get("id", 0).asUInt();
  r.allow = v.get("allow", true).asBool();
  return r;
}

// The ':'-separated fields of one line.
std::vector<std::string> Fields(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, sep)) out.push_back(field);
  // std::getline gives no field after a trailing separator, so the empty last one is added here:
  // "staff:x:100:" yields four fields, not three. An empty line yields none.
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

// The lines of a host file: 0, 1 when it does not exist, -1 when it cannot
// be read.
int ReadLines(const std::string& abs_path, std::vector<std::string>& lines) {
  lines.clear();
  const std::string path = talvenor::RootPath(abs_path);
  struct stat st;
  // Absence is kept apart from other errors because UserGroupsGet lets a missing file add nothing
  // but fails on an unreadable one.
  if (stat(path.c_str(), &st) != 0) return errno == ENOENT ? 1 : -1;
  std::ifstream in(path);
  if (!in) return -1;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  // The loop ends the same way at end of file and on a read error; only bad() tells them apart.
  return in.bad() ? -1 : 0;
}

// The auth type a stored rule names ("local" when it names none).
std::string RuleAuthType(const Json::Value& v) { return v.get("authtype", "local").asString(); }

// Lets IsGuestPermitted skip the account files when no rule depends on them, so guests with user
// rules alone can be decided even if those files are unreadable.
bool RulesHaveGroups(const Json::Value& rules) {
  for (const auto& v : rules)
    if (v.isObject() && v.get("entry_type", "user").asString() == "group") return true;
  return false;
}

}  // namespace

// The passwd file is read first because a user's primary group need not list the user as a member.
// With "u1:x:1026:100:..." in passwd, the group line "users:x:100:" makes u1 a member of users
// through the gid alone.
int UserGroupsGet(const std::string& user, std::vector<std::string>& groups) {
  groups.clear();
  if (user.empty()) return 0;
  std::vector<std::string> lines;
  std::string primary_gid;
  int rc = ReadLines("/etc/passwd", lines);
  if (rc < 0) return -1;
  for (const auto& line : lines) {
    std::vector<std::string> f = Fields(line, ':');
    if (f.size() >= 4 && f[0] == user) {
      primary_gid = f[3];
      break;
    }
  }
  // ReadLines empties the vector first, so passwd lines are never scanned as groups, even when the
  // group file is missing.
  rc = ReadLines("/etc/group", lines);
  if (rc < 0) return -1;
  for (const auto& line : lines) {
    // Lines starting with '+' or '-' are NIS compatibility entries, not local groups.
    if (line.empty() || line[0] == '#' || line[0] == '+' || line[0] == '-') continue;
    std::vector<std::string> f = Fields(line, ':');
    if (f.size() < 3 || f[0].empty()) continue;
    // The gids are compared as text. Without the emptiness check, a user with no passwd entry
    // would match a group line whose gid field is empty.
    bool member = !primary_gid.empty() && f[2] == primary_gid;
    if (!member && f.size() >= 4)
      for (const auto& m : Fields(f[3], ','))
        if (m == user) member = true;
    // A group name that stands on several lines is reported once.
    if (member && std::find(groups.begin(), groups.end(), f[0]) == groups.end())
      groups.push_back(f[0]);
  }
  return 0;
}

// The result does not depend on the order of the rules: an allow is only remembered, while a
// refusal ends the pass. For u1 in group staff, an allowing rule for u1 and a refusing rule for
// staff give -1 whichever comes first.
int GaRulesDecide(const Json::Value& rules, const std::string& user,
                  const std::vector<std::string>& groups) {
  if (!rules.isArray() || user.empty()) return 0;
  int decision = 0;
  for (const auto& v : rules) {
    if (!v.isObject() || strType2authType(RuleAuthType(v)) != kAuthLocal) continue;
    const std::string kind = v.get("entry_type", "user").asString();
    const Json::Value& name = v["name"];
    if (!name.isString() || name.asString().empty()) continue;
    bool names_user = false;
    if (kind == "user")
      names_user = name.asString() == user;
    else if (kind == "group")
      names_user = std::find(groups.begin(), groups.end(), name.asString()) != groups.end();
    if (!names_user) continue;
    // A rule without this member counts as allowing, matching the default in RuleFromStored.
    const Json::Value& allow = v["allow"];
    if (allow.isBool() && !allow.asBool()) return -1;  // a refusal outweighs every allow
    decision = 1;
  }
  return decision;
}

// The match is exact and case-sensitive, so "Local" gives kAuthNone. The request parser rejects
// that value, while gaGuestGet takes it as a filter that lets every auth type through.
int strType2authType(const std::string& text) {
  if (text == "local") return kAuthLocal;
  if (text == "domain") return kAuthDomain;
  if (text == "ldap") return kAuthLdap;
  return kAuthNone;
}

// The keys must stay those that RuleFromStored and GaRulesDecide read. The valid flag is not
// written, so gaGuestSet has to refuse malformed rules before converting them.
Json::Value GaRuleToJson(const tagGuestAdminRule& rule) {
  Json::Value v(Json::objectValue);
  v["entry_type"] = rule.entry_type;
  v["authtype"] = rule.auth_type;
  v["name"] = rule.name;
  v["authlevel"] = rule.auth_level;
  v["id"] = rule.id;
  v["allow"] = rule.allow;
  return v;
}

int gaGuestSet(const std::string& guest_id, const std::vector<tagGuestAdminRule>& rules,
               std::vector<std::string>& failed_users) {
  failed_users.clear();
  int rc = 0;
  Json::Value out;
  // When a fault is taken, its code and names are the whole answer and the store is not touched.
  if (FaultTake("gaGuestSet", &rc, &out)) {
    if (out.isArray())
      for (const auto& n : out) failed_users.push_back(n.asString());
    return rc;
  }
  // All rules are checked before giving up, so the caller learns every bad one at once. The index
  // counts from zero: a nameless malformed rule in third place is reported as "#2".
  for (size_t i = 0; i < rules.size(); ++i)
    if (!rules[i].valid)
      failed_users.push_back(rules[i].name.empty() ? "#" + std::to_string(i) : rules[i].name);
  if (!failed_users.empty()) return -1;
  Json::Value list(Json::arrayValue);
  for (const auto& r : rules) list.append(GaRuleToJson(r));
  // One transaction that compares what it read: written only while the
  // guest's record exists, and over the rules as they are then.
  if (!Utils::isUUID(guest_id) ||
      UpdateRecordPart(DB::DashCate::Guest, guest_id, kPrivilegePart, [&](Json::Value& v) {
        // The old value is ignored, so the list given is the complete new set, and an empty list
        // clears the rules.
        v = list;
        return 0;
      }) != 0) {
    for (const auto& r : rules) failed_users.push_back(r.name);
    return -1;
  }
  return 0;
}

int gaGuestGet(const std::string& guest_id, const std::string& entry_type, int auth_type,
               std::vector<tagGuestAdminRule>& rules, int offset, int limit, int& total,
               const std::string& substr) {
  rules.clear();
  total = 0;
  Json::Value stored;
  if (ReadRules(guest_id, stored) != 0) return -1;
  for (const auto& v : stored) {
    tagGuestAdminRule r = RuleFromStored(v);
    // The front names the kinds in the plural ("users", "groups").
    if (!entry_type.empty() && r.entry_type != entry_type && r.entry_type + "s" != entry_type)
      continue;
    // A stored rule with an unknown auth type is listed only when no auth type is asked for.
    if (auth_type != kAuthNone && strType2authType(r.auth_type) != auth_type) continue;
    if (!substr.empty() && r.name.find(substr) == std::string::npos) continue;
    // Counted before paging, so the total does not depend on offset or limit. With five matches,
    // offset 1 and limit 2, the first is skipped, the second and third are returned, and the total
    // still reaches 5.
    ++total;
    if (total <= std::max(0, offset)) continue;
    if (limit > 0 && static_cast<int>(rules.size()) >= limit) continue;
    rules.push_back(r);
  }
  return 0;
}

int gaGuestClone(const std::string& from_guest, const std::string& to_guest) {
  int rc = 0;
  if (UlvoQXC::FaultTake("gaGuestClone", &rc)) return rc;
  Json::Value stored;
  // A source without stored rules is no error: its empty array replaces whatever rules the target
  // had.
  if (ReadRules(from_guest, stored) != 0 || !Utils::isUUID(to_guest)) return -1;
  // Only onto a guest that still exists (as gaGuestSet).
  return UpdateRecordPart(DB::DashCate::Guest, to_guest, kPrivilegePart, [&](Json::Value& v) {
           v = stored;
           return 0;
         }) == 0
             ? 0
             : -1;
}

int gaUserListAvail(const std::string& user, bool all, Json::Value& out) {
  out = Json::Value(Json::objectValue);
  // An empty resource marks the guests, whose access is worked out one by one; for the other kinds
  // it names the member of the user's "resources" object that lists the granted ids.
  struct Kind {
    const char* member;
    DB::DashCate cate;
    const char* resource;
  };
  const Kind kinds[] = {{"guests", DB::DashCate::Guest, ""},
                        {"networks", DB::DashCate::NetworkGroup, "network_group"},
                        {"repositories", DB::DashCate::Repository, "repository"},
                        {"hosts", DB::DashCate::Host, "host"}};
  Json::Value admin;
  int arc = DB::Dashboard(DB::DashCate::GuestAdmin, user).Get(admin, DB::_k::object);
  // An administrator's list does not use this record, so failing to read it matters only for other
  // users. Code 2 is a user without a record, who may still be allowed by rules.
  if (!all && arc != 0 && arc != 2) return -1;
  if (!admin.isObject()) admin = Json::Value(Json::objectValue);
  // Held guests count for advanced users only; rules for every user.
  bool advanced = false;
  std::vector<std::string> groups;
  if (!all) {
    // Level and groups are fetched once, before the loop, because they are the same for every
    // guest.
    const int level = gaIsAdvancedUser(user);
    if (level < 0 || UserGroupsGet(user, groups) != 0) return -1;
    advanced = level == 1;
  }
  for (const Kind& k : kinds) {
    std::vector<std::string> ids;
    // A category with no records (code 2) still gets its member in the result, as an empty array.
    int rc = k.cate.List(ids);
    if (rc != 0 && rc != 2) return -1;
    Json::Value list(Json::arrayValue);
    for (const auto& id : ids) {
      bool ok = all;
      if (!ok && k.resource[0] == '\0') {
        // The held list is tried first because it is already in memory; the guest's rules are read
        // from the store only when it does not settle the matter.
        ok = advanced && UlvoTalvenor::IsContainJs(admin["guests"], id);
        if (!ok) {
          Json::Value rules;
          // A guest whose rules cannot be read is left out, and the rest of the list is still
          // built.
          ok = ReadRules(id, rules) == 0 && GaRulesDecide(rules, user, groups) == 1;
        }
      } else if (!ok) {
        ok = admin["resources"].isObject() &&
             UlvoTalvenor::IsContainJs(admin["resources"][k.resource], id);
      }
      if (ok) list.append(id);
    }
    out[k.member] = list;
  }
  return 0;
}

}  // namespace UlvoQXC

namespace UlvoTalvenor {

namespace DB = UlvoQXC::DB;

// A missing member arrives here as null and gives false, so callers can pass an indexed value
// without checking it. Elements that are not strings are passed over.
bool IsContainJs(const Json::Value& array, const std::string& item) {
  if (!array.isArray()) return false;
  for (const auto& v : array)
    if (v.isString() && v.asString() == item) return true;
  return false;
}

bool IsAdminOrAdvancedUser(const ULVO::APIRequest* request) {
  if (request == nullptr) return false;
  if (request->IsAdmin()) return true;
  const std::string& user = request->GetLoginUserName();
  // Compared with 1 because a negative level reports a failure and would otherwise count as true.
  return !user.empty() && UlvoQXC::gaIsAdvancedUser(user) == 1;
}

// The order of the checks is part of the rule: administrators and holders pass before any rule is
// read, so a refusing rule does not bar them.
bool IsGuestPermitted(const ULVO::APIRequest* request, const std::string& guest_id) {
  if (request == nullptr) return false;
  if (request->IsAdmin()) return true;
  const std::string& user = request->GetLoginUserName();
  if (user.empty() || !UlvoQXC::Utils::isUUID(guest_id)) return false;
  Json::Value admin;
  // If the user's record cannot be read, the decision falls through to the guest's rules.
  if (UlvoQXC::gaIsAdvancedUser(user) == 1 &&
      DB::Dashboard(DB::DashCate::GuestAdmin, user).Get(admin, DB::_k::object) == 0 &&
      IsContainJs(admin["guests"], guest_id))
    return true;
  Json::Value rules;
  if (UlvoQXC::ReadRules(guest_id, rules) != 0) return false;
  std::vector<std::string> groups;
  // Unknown groups could hide a refusing group rule, so the answer is no even if another rule
  // names the user directly.
  if (UlvoQXC::RulesHaveGroups(rules) && UlvoQXC::UserGroupsGet(user, groups) != 0) return false;
  return UlvoQXC::GaRulesDecide(rules, user, groups) == 1;
}

int AdvancedUserAddGuest(const std::string& user, const std::string& guest_id) {
  int rc = 0;
  if (UlvoQXC::FaultTake("AdvancedUserAddGuest", &rc)) return rc;
  // The user name becomes a record key, so it must be a valid key segment.
  if (user.empty() || !DB::IsValidKeySegment(user) || !UlvoQXC::Utils::isUUID(guest_id)) return -1;
  // Added to the user's record as it is when written (one transaction that
  // compares what it read): two guests added at once both stay.
  const int rc2 = UlvoQXC::UpdateOrCreateRecordObject(
      DB::DashCate::GuestAdmin, user, [&](Json::Value& admin) {
        if (!admin.isObject()) {
          admin = Json::Value(Json::objectValue);
          admin[DB::_k::type] = "local";
          admin[DB::_k::host] = DB::DBLocalhostID();
          admin["authlevel"] = "advanced";
          admin["resources"] = Json::Value(Json::objectValue);
        }
        if (!admin["guests"].isArray()) admin["guests"] = Json::Value(Json::arrayValue);
        // Keeps the list free of duplicates; the 1 returned for a guest already held is counted as
        // success below.
        if (IsContainJs(admin["guests"], guest_id)) return 1;
        admin["guests"].append(guest_id);
        return 0;
      });
  return rc2 == 0 || rc2 == 1 ? 0 : -1;
}

// Goes by the GuestAdmin records alone, without asking the advanced-users file. Records that
// cannot be read are not counted.
int GetGuestAdvUserCount(const std::string& guest_id) {
  std::vector<std::string> users;
  int rc = DB::DashCate::GuestAdmin.List(users);
  if (rc == 2) return 0;
  if (rc != 0) return -1;
  int n = 0;
  for (const auto& u : users) {
    Json::Value admin;
    if (DB::Dashboard(DB::DashCate::GuestAdmin, u).Get(admin, DB::_k::object) != 0) continue;
    if (IsContainJs(admin["guests"], guest_id)) ++n;
  }
  return n;
}

std::string JoinVecString(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

namespace {

bool WellFormedMac(const std::string& mac) {
  if (mac.size() != 17) return false;
  // Seventeen characters are six hex pairs and five colons, so the colons fall on indexes 2, 5, 8,
  // 11 and 14, the ones that leave 2 when divided by 3.
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i % 3 == 2) {
      if (mac[i] != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(mac[i]))) {
      return false;
    }
  }
  // Multicast addresses cannot name a card.
  int first = std::stoi(mac.substr(0, 2), nullptr, 16);
  return (first & 1) == 0;
}

std::string Lower(std::string s) {
  // The cast is needed because std::tolower is undefined for negative char values.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// The return code tells the cases apart: 1 malformed, 2 in use, 3 vNIC list unreadable. The format
// is checked first, so a malformed address costs no store request.
int MacAddrCheck(const std::string& mac, Json::Value& detail, const std::string& except_guest) {
  detail = Json::Value(Json::objectValue);
  detail["mac"] = mac;
  if (!WellFormedMac(mac)) {
    detail["reason"] = "invalid_mac";
    return 1;
  }
  std::vector<std::string> ids;
  int rc = DB::DashCate::vNic.List(ids);
  if (rc != 0 && rc != 2) {
    detail["reason"] = "store_unreadable";
    return 3;
  }
  // Both sides are lowered, so an address differing only in case counts as the same.
  const std::string want = Lower(mac);
  for (const auto& id : ids) {
    Json::Value nic;
    if (DB::Dashboard(DB::DashCate::vNic, id).Get(nic, DB::_k::object) != 0) continue;
    if (Lower(nic[DB::_k::mac_address].asString()) != want) continue;
    std::string owner = nic[DB::_k::guest_id].asString();
    // Lets a guest keep its own address. The emptiness check matters: without it, a vNIC with no
    // guest id would be skipped whenever no guest is excepted.
    if (!except_guest.empty() && owner == except_guest) continue;
    detail["reason"] = "mac_in_use";
    detail["guest_id"] = owner;
    return 2;
  }
  return 0;
}

namespace Guest {

// Gives one rule per array entry, malformed ones included, so the positions gaGuestSet reports
// match those in the request.
std::vector<UlvoQXC::tagGuestAdminRule> jsObject2vcGaRuleList(const Json::Value& rules) {
  std::vector<UlvoQXC::tagGuestAdminRule> out;
  if (!rules.isArray()) return out;
  for (const auto& v : rules) {
    UlvoQXC::tagGuestAdminRule r;
    if (!v.isObject()) {
      r.valid = false;
      out.push_back(r);
      continue;
    }
    const Json::Value& name = v["name"];
    if (name.isString()) r.name = name.asString();
    // Once false, this stays false: later members are no longer copied, and the rule keeps its
    // defaults for them. The name is taken beforehand so that the refusal can quote it.
    bool ok = name.isString() && !r.name.empty();
    if (v.isMember("entry_type")) {
      ok = ok && v["entry_type"].isString() &&
           (v["entry_type"].asString() == "user" || v["entry_type"].asString() == "group");
      if (ok) r.entry_type = v["entry_type"].asString();
    }
    if (v.isMember("authtype")) {
      ok = ok && v["authtype"].isString() &&
           UlvoQXC::strType2authType(v["authtype"].asString()) != UlvoQXC::kAuthNone;
      if (ok) r.auth_type = v["authtype"].asString();
    }
    if (v.isMember("authlevel")) {
      ok = ok && v["authlevel"].isString();
      if (ok) r.auth_level = v["authlevel"].asString();
    }
    if (v.isMember("id")) {
      // asUInt throws for a negative or too large number, so the type is tested first.
      ok = ok && v["id"].isUInt();
      if (ok) r.id = v["id"].asUInt();
    }
    if (v.isMember("allow")) {
      ok = ok && v["allow"].isBool();
      if (ok) r.allow = v["allow"].asBool();
    }
    r.valid = ok;
    out.push_back(r);
  }
  return out;
}

}  // namespace Guest
}  // namespace UlvoTalvenor
