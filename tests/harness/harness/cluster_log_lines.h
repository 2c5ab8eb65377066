// Test helper: the cluster-log lines as seen from one harness host (those
// after line `after`), as a JSON array of {"id", "user", "priority", "text"}
// in log order (empty when the log cannot be read). Header only: a test that
// includes it links qxc.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <vector>

#include "harness/harness.h"
#include "qxc/clusterlog/cluster_log.h"

namespace talvenor::test {

inline Json::Value ClusterLogLines(Cluster& cluster, int host, int64_t after = 0) {
  Json::Value out(Json::arrayValue);
  cluster.RunInJson(
      host,
      [after] {
        std::vector<UlvoQXC::ClusterLogEntry> lines;
        Json::Value a(Json::arrayValue);
        if (UlvoQXC::ClusterLogRead(&lines, after) != 0) return a;
        for (const auto& l : lines) {
          Json::Value e;
          e["id"] = Json::Int64(l.id);
          e["user"] = l.user;
          e["priority"] = l.priority;
          e["text"] = l.text;
          a.append(e);
        }
        return a;
      },
      &out);
  return out;
}

}  // namespace talvenor::test
