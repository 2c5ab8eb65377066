// Which host serves an access key on a site: the guest's own host on the
// main site, the replication plan's DR host on the DR site.
//
// Access keys: key type 0 names a guest by its id, key type 1 a protection
// (a GuestReplica record, whose object holds `guest_id`, and for a
// replication plan `dr_repo_id` and `dr_host_id`). Sites: 0 main, 1 DR.
//
// Thread safety: plain functions reading the cluster store; any thread.
#pragma once

#include <json/json.h>

#include <string>

namespace UlvoQXC {

enum RelaySite : int { kSiteMain = 0, kSiteDR = 1 };

// Finds the host that serves `key` on `site` and adds to `info` (an object;
// anything else is replaced by one) "host_id" and, for key type 1,
// "guest_id" (the protected guest) and "dr_repo_id" when the plan has one.
//   key type 0, site 0: the host of the guest's repository;
//   key type 1, site 0: the same for the plan's guest;
//   key type 1, site 1: the plan's `dr_host_id`.
// 0 on success; -1 when an id is not a UUID, a record or member is absent,
// the site does not exist for the key (key type 0 on site 1, a plan
// without DR host on site 1) or the store cannot be read. `info` is left
// untouched on failure.
int ReplicaInfoAppend(const std::string& key, int key_type, int site, Json::Value& info);

// The host of a guest's repository (object member `repository_id`, then
// that repository's `host_id`). 0; -1 when not found.
int GuestRepoHostGet(const std::string& guest_id, std::string& host_id);

}  // namespace UlvoQXC
