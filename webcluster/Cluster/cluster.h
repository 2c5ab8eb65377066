// Handlers of "ULVO.QXC.Cluster" that found a cluster (create,
// force_new_cluster) and of "ULVO.QXC.Cluster.Member" on the member's side
// (export, join pre-checks, join, OVS registration, raft recovery,
// connection probe, settings, cluster address update).
//
// Handlers run in a single-threaded web worker, one request at a time.
#pragma once

#include <json/json.h>

#include <string>
#include <vector>

#include "cred/cred.h"
#include "drcore/request.h"
#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

// The credential and login session toward a host that is not yet a member:
// one owner of both handles. Release (also run by the destructor) logs out
// when both exist, then frees both, so every path of a member add ends the
// login and frees the handles exactly once.
class NewMemberCredential {
 public:
  NewMemberCredential() : cred_(ULVOCredAlloc()), sess_(ULVOCredSessAlloc()) {}
  ~NewMemberCredential() { Release(); }
  NewMemberCredential(const NewMemberCredential&) = delete;
  NewMemberCredential& operator=(const NewMemberCredential&) = delete;
  ULVOCred* cred() const { return cred_; }
  ULVOCredSess* sess() const { return sess_; }
  void Release();

 private:
  ULVOCred* cred_;
  ULVOCredSess* sess_;
};

class ClusterAPI {
 public:
  static void Create(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void ForceNewCluster(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void MemberAdd(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Disjoin(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void Remove(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // state_get and udc_check (Cluster/cluster_state.cc).
  static void StateGet(ULVO::APIRequest* request, ULVO::APIResponse* response);
  static void UDCCheck(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Removes the one-host cluster of this host and answers.
  static void RemoveCluster(bool reserve_repo_data, ULVO::APIResponse* response);
  // Removes one host (another member, or this host) from the cluster: 0
  // done, negative a local failure, positive the leaving host's refusal.
  static int DisjoinHost(const std::string& member_id, const std::string& host_id,
                         const std::string& hostname, const std::string& mgmt_ip, bool reserve,
                         bool remain_operational, bool skip_member_remove);
  // The number of Host records, -1 when they cannot be listed.
  static int GetClusterHostCount();

  // Requests to a host that is not yet a member, through the login of
  // member add. Each sets an error on `response` when it fails (-1/false).
  // `encrypt_mode` as CredRequest::SetEncryptMode: 2 for the login's
  // session, 3 for a request that carries the cluster's own secrets.
  static int CredWebAPIRequest(ULVO::APIResponse* response, ULVOCred* cred, ULVOCredSess* sess,
                               const std::string& api, const std::string& method, int version,
                               const Json::Value& params, Json::Value& out,
                               int encrypt_mode = 2);
  static int RemoteBeforeJoin(ULVO::APIResponse* response, ULVOCred* cred, ULVOCredSess* sess,
                              const std::string& token, const std::string& addr);
  // The join hands over the cluster credential and the CA key: only over
  // https to a host whose certificate fingerprint the administrator
  // confirmed (530 before anything is sent otherwise; 531 when the host
  // shows another certificate).
  static int RemoteJoin(ULVO::APIResponse* response, ULVOCred* cred, ULVOCredSess* sess,
                        const std::string& import_text, const std::string& initial_cluster,
                        const std::string& token, const std::string& addr,
                        const std::string& uuid, const Json::Value& volume_paths);
  static int RemoteArpIgnoreSet(ULVO::APIResponse* response, ULVOCred* cred, ULVOCredSess* sess,
                                bool enable);
  static bool RemoteHasOVSInterface(ULVO::APIResponse* response, ULVOCred* cred,
                                    ULVOCredSess* sess, const std::string& api);
  static int RemotePackagePush(ULVO::APIResponse* response, ULVOCred* cred, ULVOCredSess* sess,
                               const std::string& volume_path);
  // Network checks between the new host and every member; 0 when clean.
  static int MemberAdd_net_status_check(ULVO::APIResponse* response, ULVOCred* cred,
                                        ULVOCredSess* sess, const std::string& hostname,
                                        const std::string& addr, bool has_cluster);
  // The summary of collected network reports (error data of 524).
  static int NetStateJsonParser(const std::string& hostname, const std::string& addr,
                                const Json::Value& status, Json::Value& out);
  // Names of guests that collide with this cluster's guests.
  static int FindIdConflictGuests(const Json::Value& records, std::vector<std::string>& names);
  static int FindRunningIdConflictGuests(const Json::Value& ids, std::vector<std::string>& names);

  class Member {
   public:
    static void Export(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void BeforeJoin(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void BeforeJoinv2(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void Join(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void RegisterOVS(ULVO::APIRequest* request, ULVO::APIResponse* response);
    // A host that left the store's member list at a clean stop asks to be
    // added back (qxc/cluster/store_leave.h, StoreRejoinServe).
    static void StoreRejoin(ULVO::APIRequest* request, ULVO::APIResponse* response);
    // Whether a host was removed, with the notice's tag (open to callers
    // without a login: qxc/cluster/removal_notice.h).
    static void Removal(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void RaftCorruptedHandle(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void UpdateConnection(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void Set(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void ClusterIPUpdate(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void Disjoin(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void RenewSession(ULVO::APIRequest* request, ULVO::APIResponse* response);
    // Member upkeep (Cluster/upkeep.cc).
    static void CompatibilityRecordGet(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void CompatibilityRecordUpdate(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void IncompatibleUpgrade(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void UpdateStorageKey(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void CreatePkgUserTmpToken(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void CreateUserTmpToken(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void UtilizationGet(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void WaitHostReady(ULVO::APIRequest* request, ULVO::APIResponse* response);
    static void RenewArpTable(ULVO::APIRequest* request, ULVO::APIResponse* response);
  };
};

// Sends "export" to this host and copies the answer into `resp`; true when
// the export succeeded.
bool ExportLocalClusterData(UlvoDRCore::Response& resp);

// True for an IPv4 or IPv6 address text.
bool IsIP(const std::string& text);

}  // namespace UlvoQXCWebAPI
