// "ULVO.Talvenor.Repo": repositories (storage locations for guests on one
// volume of one host). The changing methods forward the work to the
// cluster module of the host concerned and write the outcome to the cluster
// log under the caller's name; the queries read the cluster records and ask
// the hosts for their volumes.
//
// Thread safety: handlers keep no state; any number may run at once.
#pragma once

#include <json/json.h>

#include <string>

#include "webapi/webapi.h"

namespace TalvenorWebAPI {

class RepoAPI {
 public:
  static void Create(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ForceCreate(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ImportCreate(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Delete(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Set(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CheckEmpty(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void List(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Get(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ListAvailVolume(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CheckDeletable(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

// Front codes of the repository methods.
constexpr int kErrRepoCreate = 700;
constexpr int kErrRepoDelete = 701;
constexpr int kErrRepoInUse = 702;
constexpr int kErrRepoEdit = 703;
constexpr int kErrRepoBusy = 704;
constexpr int kErrRepoIsoRunning = 705;
constexpr int kErrRepoRecord = 403;
constexpr int kErrRepoSyncing = 2203;

// The repository as list and get show it (keys name .. raid_type). True
// only when the record, its host, its state and its volume's figures were
// all read; on false the keys filled so far stay.
bool GetRepoJson(const std::string& repo_id, Json::Value& out);

// The host's display name and the volume label of a path: the path less
// its first seven characters ("/volume1" gives "1"), "X" for a path of
// seven characters or fewer. Each at most 1023 characters.
void GetHostAndVolumeLabel(const std::string& host_id, const std::string& volume_path,
                           std::string& host_label, std::string& volume_label);

}  // namespace TalvenorWebAPI
