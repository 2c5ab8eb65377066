// "ULVO.Talvenor.Network": virtual switches (cluster networks over the
// hosts' physical interfaces, or private to one host). create, delete and
// set change the switch record through the cluster core and ask the hosts
// concerned to follow (create in a background task with progress, see
// kNetCreatePrefix); list, get and list_avail_interface read the records
// and the member hosts' live interface figures.
//
// Thread safety: handlers keep no state; any number may run at once.
#pragma once

#include <json/json.h>

#include <string>

#include "webapi/webapi.h"

namespace TalvenorWebAPI {

class NetworkAPI {
 public:
  static void Create(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Delete(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Set(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void List(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Get(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ListAvailInterface(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Sends "fail_over" for the switch once to each distinct host named by the
  // interface references; failed answers are only logged.
  static void SendFailOverRequest(const std::string& network_id, const Json::Value& interfaces);
};

// The task prefix of a switch create: create answers {"network_id",
// "task_id"} once the record is written; the task (followed like any
// other, "ULVO.Talvenor.Cluster" get_progress) builds the switch's bridge
// on each of its hosts in turn and ends with the status of every host, or
// with kErrNetCreate and the reason in words when a host could not build
// its side (the switch is kept).
inline constexpr char kNetCreatePrefix[] = "talvenor_network_create";

// Front codes of the switch methods.
constexpr int kErrNetCreate = 800;
constexpr int kErrNetListInterfaces = 801;
constexpr int kErrNetGet = 804;
constexpr int kErrNetDelete = 802;
constexpr int kErrNetSet = 805;
constexpr int kErrNetNicInUse = 806;
constexpr int kErrNetSriovInUse = 807;
constexpr int kErrNetLimit = 808;
constexpr int kErrNetVlanInUse = 809;
constexpr int kErrNetHostInUse = 810;

}  // namespace TalvenorWebAPI
