// Guest snapshots of "ULVO.QXC.GuestSnap": take, list, read, edit, delete,
// restore and clone snapshots of one guest on this host (the DR-group
// library, drgroup/drgroup.h, does the snapshot work), and answer whether a
// snapshot or restore may run now. create, restore and clone also run as
// background tasks (prefix "QXCGuestSnap", group "admin", kept after their
// end). Bad input answers 402 and changes nothing.
#pragma once

#include <json/json.h>

#include <map>
#include <set>
#include <string>

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class GuestSnapAPI {
 public:
  static void Create(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CreateStart(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void List(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ListAll(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Delete(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Get(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Set(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Restore(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void RestoreStart(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Clone(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CloneStart(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CanDo(ULVO::APIRequest* request, ULVO::APIResponse* response);

  static void wrapperCreateStart(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  static void wrapperRestoreStart(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);
  static void wrapperCloneStart(ULVO::APIRequest* request, ULVO::APIResponse* response, void*);

  using RecordMap = std::map<std::string, Json::Value>;
  // Each only asks the library for the records of the key's snapshots.
  static bool ListGuestConf(const std::string& key, int key_type, RecordMap& out);
  static bool ListGuestDisks(const std::string& key, int key_type, RecordMap& out);
  static bool ListGuestNics(const std::string& key, int key_type, RecordMap& out);
  // False as soon as one requested list cannot be loaded.
  static bool ListAdditionalInit(const std::set<std::string>& additional, const std::string& key,
                                 int key_type, RecordMap& confs, RecordMap& disks,
                                 RecordMap& nics);
  // False when the entry has no text gsnap_id or a requested map lacks it.
  static bool ListAdditionalSet(const std::set<std::string>& additional, const RecordMap& confs,
                                const RecordMap& disks, const RecordMap& nics, Json::Value& entry);
  // False when the entry has no text gsnap_id or a requested read fails.
  static bool GetAdditional(const std::set<std::string>& additional, const std::string& key,
                            int key_type, Json::Value& entry);
};

}  // namespace UlvoQXCWebAPI
