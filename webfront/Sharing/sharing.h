// "ULVO.Talvenor.Sharing.VNC": console sharing links across the cluster.
// Each host keeps its own links in its sharing service ("ULVO.Core.Sharing");
// these handlers pass calls on to the link's host, gather the lists, check
// the per-host link limit and record connected links in the state daemon.
//
// An administrator may use any link of any host; another user only links
// of the local host that the user owns (else 409).
//
// Thread safety: handlers keep no state; "connected_claim" serialises its
// read-modify-write with a host-wide lock.
#pragma once

#include "webapi/webapi.h"

namespace TalvenorWebAPI {
namespace SharingAPI {

// Links a host may hold.
inline constexpr int kMaxSharing = 16;
// The application the console links belong to.
inline constexpr char kSharingProject[] = "ULVO.UDX.Talvenor.Application";

class VNC {
 public:
  static void Get(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Set(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Delete(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // {"sharings": page, "total"}; 2102 (with "list_fail_host" when some
  // hosts answered) when a host fails.
  static void List(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // null while the local host holds fewer than 16 links, else 2106.
  static void CanCreate(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void CanConnect(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Records a link as connected; no concurrent claim is lost.
  static void ConnectedClaim(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

}  // namespace SharingAPI
}  // namespace TalvenorWebAPI
