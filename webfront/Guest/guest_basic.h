// The front's light guest methods ("ULVO.Talvenor.Guest" version 1), all
// answered at once from the cluster store, the guest library and at most a
// few cluster requests: the basic guest lists, a guest's settings, its
// permission rules and advanced-user count, fresh MAC addresses, the
// resources a user may pick, the replica-state and storage-move checks, and
// the host assignment of a stopped guest.
//
// Thread safety: handlers keep no state between calls.
#pragma once

#include "webapi/webapi.h"

namespace TalvenorWebAPI {
namespace GuestAPI {

// {"guests": [basic record...]}: the guests the caller may see, each the
// guest record with its display state "status" / "status_type"; with the
// "extra_info" name in "additional", one placeholder per replication plan
// whose extra information holds a guest comes first.
void ListBasic(ULVO::APIRequest* request, ULVO::APIResponse* response);
// {"guest": basic record} of "guest_id"; 409 when the caller may not act on
// the guest.
void GetBasic(ULVO::APIRequest* request, ULVO::APIResponse* response);

// The guest library's settings of "guest_id" plus "networks_on_host".
void GetSetting(ULVO::APIRequest* request, ULVO::APIResponse* response);
// One page of the guest's permission rules: {"rules", "total"}.
void GetPrivilege(ULVO::APIRequest* request, ULVO::APIResponse* response);
// {"adv_user_num"}: how many advanced users hold the guest.
void GetUserCount(ULVO::APIRequest* request, ULVO::APIResponse* response);
// {"mac"}: a MAC address no vNIC of the cluster uses.
void GenMac(ULVO::APIRequest* request, ULVO::APIResponse* response);

// The largest host sizes, the networks and the repositories with whether
// the caller may use them.
void ListResource(ULVO::APIRequest* request, ULVO::APIResponse* response);

// Null when every replication plan of the guest is normal and both of its
// ends answer; 938 otherwise.
void CheckReplicaState(ULVO::APIRequest* request, ULVO::APIResponse* response);
// Null when the guest's storage may move (to "repo_id"), else {"reason"}.
void CheckStorMigrate(ULVO::APIRequest* request, ULVO::APIResponse* response);

// Assigns the stopped guest "guest_id" to "host_id" (through this host's
// cluster module).
void HostSet(ULVO::APIRequest* request, ULVO::APIResponse* response);

}  // namespace GuestAPI
}  // namespace TalvenorWebAPI
