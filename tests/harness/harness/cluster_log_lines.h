// Test helper: the cluster-log lines as seen from one harness host, as a
// JSON array of {"user", "priority", "text"} in log order (empty when the
// log cannot be read). Header only: a test that includes it links qxc.
#pragma once

#include <json/json.h>

#include <vector>

#include "harness/harness.h"
#include "qxc/cluster_log.h"

namespace talvenor::test {

inline Json::Value ClusterLogLines(Cluster& cluster, int host) {
  Json::Value out(Json::arrayValue);
  cluster.RunInJson(
      host,
      [] {
        std::vector<UlvoQXC::ClusterLogEntry> lines;
        Json::Value a(Json::arrayValue);
        if (UlvoQXC::ClusterLogRead(&lines, 0) != 0) return a;
        for (const auto& l : lines) {
          Json::Value e;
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
