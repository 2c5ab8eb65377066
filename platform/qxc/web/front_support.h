// Cluster-core calls the front module relies on: the cluster settings
// record, a retry helper, the cluster log query and clear, and the advanced
// users' permission file.
//
// Every call answers 0 on success and a negative value on failure unless it
// says otherwise; nothing is thrown.
//
// Thread safety: each call is one store request, one database connection or
// one file operation; any thread.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qxc/clusterlog/cluster_log.h"
#include "qxc/resources/hardware.h"

namespace UlvoQXC {

// The cluster settings record (Setting category's own record, part
// `object`): an empty object while none was written. 0, or negative when
// the store cannot be read.
int ClConfGet(Json::Value& out);
// Stores the members of `members` into the settings record; other members
// stay. 0, or negative (not an object, store failure).
int ClConfSet(const Json::Value& members);
// The stored `show_beta_program` flag (false when unset or unreadable).
bool ClConfShowBetaProgram();

// Sort keys and levels of ClusterLogList.
enum ClusterLogOrder : int { kLogByTime = 0, kLogByLevel = 1, kLogByUser = 2 };

// Lines of the cluster log that match: `priority` 1..3 (0: every level) and
// `filter` (a plain text contained in the user or the text; "" matches all),
// sorted by `order` (time, level, user; ties by line id) ascending when
// `descending` is false. `offset` lines are skipped and at most `limit` given
// (limit 0 or negative: all). `total` is the number of matching lines.
// 0 on success; negative when the log cannot be read.
int ClusterLogList(int64_t offset, int64_t limit, int order, bool descending, int priority,
                   const std::string& filter, std::vector<ClusterLogEntry>& out, int64_t& total);

// Deletes every line: 0; -2 when this host has lost its store quorum
// (nothing deleted); -1 when the database fails.
int ClusterLogDeleteAll();

// Advanced guest users: <root>/var/lib/talvenor/qxc/advanced_users.json,
// root's, mode 0600: {"<user>": {"resources": {"<kind>": [ids]}}}.
// 1 when `user` is listed, 0 when not, negative when the file is unreadable.
int gaIsAdvancedUser(const std::string& user);
// Removes `id` from the resource list `kind` of every advanced user. 0 also
// when nobody had it; negative when the file cannot be rewritten.
int gaResourceDelete(const std::string& kind, const std::string& id);

namespace Utils {
// Calls `pred` up to `tries` times, `interval_sec` seconds apart; true as
// soon as it returns true.
bool Retry(int tries, int interval_sec, const std::function<bool()>& pred);
}  // namespace Utils

}  // namespace UlvoQXC

namespace UlvoQXC {
// Stores the members of `members` into the cluster's notification settings
// (ClusterController part "notify_setting"); others stay. 0, or negative.
int NotifySettingSet(const Json::Value& members);

// Stores the address by which the cluster prefers to reach a host (its Host
// record object's "prefer_connect"). 0, or negative when the host has no
// record or the store fails.
int QXCDBHostUpdatePreferConnect(const std::string& host_id, const std::string& addr);
// The network as this host sees it: {"state": [{"host_id", "host_name",
// "webapi": "256" when the host's web port answers (this host always),
// else "128"}]}, one entry per cluster host. Only this host's own view can
// be taken (-EINVAL for another `host_id`); -EIO when the store fails.
int AnalyzeNetByHost(const std::string& host_id, Json::Value& out);
}  // namespace UlvoQXC
