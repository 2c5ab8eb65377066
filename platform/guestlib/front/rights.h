// Guest rights: who may act on a guest, and the checks a new guest's
// request passes before any task starts (name, MAC address, image paths).
//
// Rules are stored in the cluster store, so every host reads the same:
//   - per guest: part "privilege" of the guest's record, a JSON array of
//     rule objects {"entry_type", "authtype", "name", "authlevel", "id",
//     "allow"};
//   - per advanced user: the GuestAdmin record keyed by the user name,
//     member "guests" (the guest ids the user holds).
// Who is an advanced user is the front's advanced-users file
// (UlvoQXC::gaIsAdvancedUser); which local groups a user belongs to is the
// host's group file (UserGroupsGet).
//
// The right on a guest: an administrator; an advanced user who holds the
// guest; or any user whom the guest's rules allow. A rule names a local
// user ("entry_type" "user") or a local group ("group", every member of the
// group); rules of another auth type name no local login. A rule with
// "allow" false refuses: any refusing rule that names the user or one of
// its groups outweighs the allowing ones. "authlevel" is kept as given.
//
// Nothing here throws; every call answers through its return value.
//
// Thread safety: plain functions; each call is a few store requests.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "webapi/webapi.h"

namespace UlvoQXC {

// Auth types of a rule (0: a word strType2authType does not accept).
enum GaAuthType : int { kAuthNone = 0, kAuthLocal = 1, kAuthDomain = 2, kAuthLdap = 3 };

// One permission rule of a guest.
struct tagGuestAdminRule {
  std::string entry_type = "user";  // "user" or "group"
  std::string auth_type = "local";  // "local", "domain" or "ldap"
  std::string name;
  std::string auth_level = "basic";
  uint32_t id = 0;
  bool allow = true;
  // False when the request's rule could not be read; gaGuestSet refuses it.
  bool valid = true;
};

// "local" 1, "domain" 2, "ldap" 3, anything else 0.
int strType2authType(const std::string& text);

// Replaces the rules of a guest. 0 on success; negative when the guest has
// no record, a rule is malformed (its name, or "#<index>" when it has none,
// goes to `failed_users`) or the store cannot be written (every rule's name
// goes to `failed_users`). Nothing is stored when it fails.
int gaGuestSet(const std::string& guest_id, const std::vector<tagGuestAdminRule>& rules,
               std::vector<std::string>& failed_users);

// The rules of a guest matching `entry_type` ("" any; "users" and "groups"
// name "user" and "group") and `auth_type`
// (0 any) whose name contains `substr` ("" all), in stored order; `offset`
// rules skipped and at most `limit` given (limit <= 0: all); `total` counts
// every match. 0; negative when the rules cannot be read.
int gaGuestGet(const std::string& guest_id, const std::string& entry_type, int auth_type,
               std::vector<tagGuestAdminRule>& rules, int offset, int limit, int& total,
               const std::string& substr);

// Copies the rules of one guest to another. 0; negative on failure.
int gaGuestClone(const std::string& from_guest, const std::string& to_guest);

// The resources `user` may use: {"guests", "networks", "repositories",
// "hosts"} (arrays of ids). With `all` (an administrator) every record of
// each category; otherwise the guests on which the user has the right
// (held as an advanced user, or allowed by their rules, see above) and the
// resources its GuestAdmin record lists. 0; negative on failure (store,
// advanced-users file or group file unreadable).
int gaUserListAvail(const std::string& user, bool all, Json::Value& out);

// The local groups `user` belongs to, from the host's group file
// <root>/etc/group ("name:password:gid:member,member,..."): the groups that
// list the user as a member, and the group whose gid is the user's primary
// gid in <root>/etc/passwd ("name:password:uid:gid:..."). A missing file
// adds nothing. 0; negative when a file exists but cannot be read.
int UserGroupsGet(const std::string& user, std::vector<std::string>& groups);

// How the rules `rules` (the stored JSON array of a guest) treat `user`
// with the local groups `groups`: 1 allowed, -1 refused, 0 not named.
int GaRulesDecide(const Json::Value& rules, const std::string& user,
                  const std::vector<std::string>& groups);

// Rules as JSON and back.
Json::Value GaRuleToJson(const tagGuestAdminRule& rule);

}  // namespace UlvoQXC

namespace UlvoTalvenor {

// The request's caller is an administrator or an advanced user.
bool IsAdminOrAdvancedUser(const ULVO::APIRequest* request);

// The caller may act on the guest: an administrator, an advanced user who
// holds the guest, or a user whom the guest's rules allow (by user name or
// through one of its local groups). False also when the rules or the
// user's groups cannot be read.
bool IsGuestPermitted(const ULVO::APIRequest* request, const std::string& guest_id);

// Adds `guest_id` to the guests `user` holds (its GuestAdmin record is
// created when absent). 0; non-zero on failure.
int AdvancedUserAddGuest(const std::string& user, const std::string& guest_id);

// How many advanced users hold the guest; negative on failure.
int GetGuestAdvUserCount(const std::string& guest_id);

// True when the JSON array holds the string `item`.
bool IsContainJs(const Json::Value& array, const std::string& item);

// The strings joined with `sep`.
std::string JoinVecString(const std::vector<std::string>& items, const std::string& sep);

// 0 when `mac` is a well-formed unicast address ("xx:xx:xx:xx:xx:xx", hex,
// either case) that no vNIC of the cluster uses (other than `except_guest`'s
// own); otherwise non-zero with {"reason": "invalid_mac" | "mac_in_use" |
// "store_unreadable", "mac"[, "guest_id"]} in `detail`.
int MacAddrCheck(const std::string& mac, Json::Value& detail, const std::string& except_guest = "");

namespace Guest {
// The request's rule array as rules. Never throws: an entry that is not an
// object with a non-empty "name" string (and, when present, "entry_type"
// "user"/"group", "authtype" a known word, "authlevel" text, "id" an
// unsigned integer, "allow" a boolean) becomes a rule marked not valid.
// A value that is not an array gives no rule.
std::vector<UlvoQXC::tagGuestAdminRule> jsObject2vcGaRuleList(const Json::Value& rules);
}  // namespace Guest

}  // namespace UlvoTalvenor
