// "ULVO.Talvenor.Cluster": whether and how this host belongs to a cluster,
// cluster creation and deletion, the overview counts, and control of the
// front's background tasks.
//
// Thread safety: handlers keep no state; any number may run at once.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <map>
#include <string>

#include "webapi/webapi.h"

namespace TalvenorWebAPI {

class ClusterAPI {
 public:
  static void CheckExist(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CheckStatus(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Create(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Delete(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Get(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void GetProgress(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void GetTotalProgress(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ClearPollTask(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CleanEnv(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void GetGuest(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void GetRepo(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Each host with its CPU and memory use and its network cards.
  static void GetHost(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // {"tmp_dir_type": 1 with room for "file_size" bytes, else 0, "tmp_dir"}.
  static void CheckUploadTmpDir(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Which of "host_ids" have room for the upload (this host without asking).
  static void CheckMultiHostUpload(ULVO::APIRequest* request, ULVO::APIResponse* response);

  // Puts one running host's reports into its overview item: "cpu_usage"
  // from the utilisation, "ram_usage" = ceil(100 x (1 - free / size)) from
  // the memory reply (0, and a log line, without "memory_size"), and one
  // card per utilisation "network" entry but "total", with "status" and
  // "type" of the first interface whose name contains the device name;
  // wireless client cards are left out.
  static void ApplyHostFigures(const Json::Value& util, const Json::Value& ifaces,
                               const Json::Value& memory, Json::Value& item);

  // Puts one host's usage reports into the overview's guest items:
  // "cpu_usage" and "ram_usage" (vmem_used x 10000 / total, 0 when total is
  // 0) from `usage`, cards from `network` ({"guests": [{"guest_id",
  // "network": [{"device", ...}]}]}), each card "connected" or
  // "disconnected" by the bit its device's trailing number names in the
  // guest's connection value ("connected" when unknown).
  static void ApplyGuestFigures(const Json::Value& usage, const Json::Value& network,
                                uint64_t total, const std::map<std::string, uint32_t>& connected,
                                const std::map<std::string, Json::ArrayIndex>& index,
                                Json::Value& guests);
};

// The task prefix of cluster creation.
inline constexpr char kClusterCreatePrefix[] = "talvenor_cluster_create";

}  // namespace TalvenorWebAPI
