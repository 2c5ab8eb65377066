// "ULVO.Talvenor.Host": adding hosts to the cluster and removing them, as
// background tasks that report each host's progress, and the host list.
//
// Thread safety: handlers keep no state; any number may run at once.
#pragma once

#include "webapi/webapi.h"

namespace TalvenorWebAPI {

class HostAPI {
 public:
  static void Add(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Remove(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Remove_v2(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void List(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void GetResource(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void GetSetting(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Set(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Whether hosts may be removed (or the cluster deleted): a refusal code,
  // 609 with the hosts that still hold data, or null.
  static void CheckDeletable(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Administrators only: the token opens an administrator session.
  static void GetTmpToken(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // One host in depth: CPU, memory, cards, repositories and guests.
  static void Get(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Discovered hosts, each available or with the reason it cannot join.
  static void ListAvailServer(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Logs in to a remote host ("http"/"https" only) and answers what it
  // reports about itself; 604 when the login is refused, 1303 when its
  // package cannot join. The login always ends with a logout.
  static void CheckCredential(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // The repositories and guests a remote host would bring along.
  static void ListImportData(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void SetPreferConnect(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Every host's network state as the named host sees it.
  static void NetAnalyze(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

inline constexpr char kHostAddPrefix[] = "talvenor_host_add";
inline constexpr char kHostRemovePrefix[] = "talvenor_host_remove";

}  // namespace TalvenorWebAPI
