/*
 * Carries out changes of a cluster's membership: it creates a cluster, rebuilds one around a
 * single surviving host, takes a new host in, takes a host out and dissolves the last one. The
 * handlers work on the etcd-backed dashboard, guard it with dashboard locks, and talk to other
 * hosts either through the cluster's own sender or, for a host not yet a member, through a login
 * credential. Helpers that are given the response write the error code there themselves and return
 * a negative or false result, so a caller just returns. Adding a host records each step it may
 * have to undo and runs one rollback at the end. Taking out another host and dissolving the
 * cluster share DisjoinHost, which expects its caller to hold the lock over all dashboard
 * categories.
 */
#include "Cluster/cluster.h"

#include <arpa/inet.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qxc/ca/cluster_ca.h"
#include "qxc/cluster/cluster_init.h"
#include "qxc/store/dashlock.h"
#include "qxc/cluster/membership.h"
#include "qxc/cluster/removal_notice.h"
#include "qxc/store/etcd_client.h"
#include "qxc/cluster/package.h"
#include "qxc/store/validators.h"
#include "qxc/clusterlog/cluster_log.h"
#include "drgroup/replica_task.h"
#include "qxc/store/dashboard.h"
#include "qxc/locks/filelock.h"
#include "qxc/cluster/importer.h"
#include "qxc/store/records.h"
#include "qxc/storage/repo_support.h"
#include "qxc/guest/guest_shutdown.h"
#include "qxc/export/disk_export.h"
#include "qxc/services/instance.h"
#include "qxc/network/port_probe.h"
#include "qxc/peer/sender.h"
#include "qxc/services/service.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/reason.h"

namespace UlvoQXCWebAPI {
namespace {

// Stands in the log texts and, through Tag and LockTag, in the labels of service pauses and
// dashboard locks.
constexpr char kSrc[] = "cluster.cc";

// Builds the label given to the pause and resume calls: Tag(217) gives
// "cluster.cc:ForceNewCluster:217", so the number tells which step of the run paused the services.
std::string Tag(int number) { return std::string(kSrc) + ":ForceNewCluster:" + std::to_string(number); }

// Member add's refusals of an unsafe join road.
constexpr int kErrJoinInsecure = 530;      // not https, or no confirmed fingerprint
constexpr int kErrJoinPeerMismatch = 531;  // the host showed another certificate

// The error data of those refusals: {"reason": text}.
Json::Value JoinRefusal(bool mismatch) {
  // Both texts go back under the same key, so a client can show "reason" for either refusal code
  // without telling them apart first.
  Json::Value v(Json::objectValue);
  v["reason"] = mismatch ? "the host showed a certificate other than the one whose fingerprint "
                           "was confirmed; nothing was sent to it"
                         : "a host joins over https only, with the SHA-256 fingerprint of its "
                           "certificate given as \"fingerprint\" (its apihost prints it at its "
                           "start and logs it on that host: read it there, not over the network)";
  return v;
}

// True when the etcd member `member_id` is listed and its peer port does
// not answer (its host stopped or dead): it is removed directly, since etcd
// admits no temporary member while one of its members is down. False when
// it answers, or when it cannot be told.
bool MemberPeerDown(const UlvoETCD::ETCD_CONTROL& etcd, const std::string& member_id) {
  Json::Value members;
  // An unreadable list counts as "not down". DisjoinHost then takes its usual way with a temporary
  // member instead of removing the member directly.
  if (etcd.MemberList(members) != 0 || !members.isArray()) return false;
  for (const auto& m : members) {
    // The right member without a peer URL is passed over like a foreign one, so the loop runs out
    // and the answer is false: with no address there is nothing to probe.
    if (m["ID"].asString() != member_id || !m["peerURLs"].isArray() || m["peerURLs"].empty())
      continue;
    // "https://<IPv4>:<port>"
    const std::string url = m["peerURLs"][0].asString();
    const size_t host = url.find("://");
    // The search runs from the end because the first colon belongs to the scheme.
    const size_t colon = url.rfind(':');
    if (host == std::string::npos || colon == std::string::npos || colon <= host + 3) return false;
    const std::string addr = url.substr(host + 3, colon - host - 3);
    const int port = std::atoi(url.c_str() + colon + 1);
    // Two probes with a second between them: one answer is enough to call the member up, and both
    // must fail before it counts as down, so a single missed probe does not lead to a direct
    // removal.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt) sleep(1);
      if (UlvoQXC::Utils::PortAnswers(addr, port, 3)) return false;
    }
    return true;
  }
  return false;
}

// 1 when the etcd member `member_id` is in the store's member list, 0 when
// it is not (its host left the list at a clean stop, or it was removed
// before), -1 when the list cannot be read.
int MemberListed(const UlvoETCD::ETCD_CONTROL& etcd, const std::string& member_id) {
  Json::Value members;
  // A failed read has its own value because DisjoinHost acts on 0 alone: were it reported as 0, a
  // member still in the list would be taken for one that has left, and its removal would be
  // skipped.
  if (etcd.MemberList(members) != 0 || !members.isArray()) return -1;
  for (const auto& m : members)
    if (m["ID"].asString() == member_id) return 1;
  return 0;
}

}  // namespace

bool IsIP(const std::string& text) {
  // Sixteen bytes hold an IPv6 address, the larger of the two results; the bytes themselves are
  // not used.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// Makes this host the first member of a new cluster. The parameters are checked,
// QXCDBClusterCreate does the work and fills in the new host id, and its result code decides the
// answer.
void ClusterAPI::Create(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto addr = request->GetAndCheckString("addr", ULVO::PARAM_REQUIRED, IsIP);
  auto volume_paths = request->GetAndCheckArray("volume_paths", ULVO::PARAM_REQUIRED);
  // IsInvalid catches a value of the wrong form and IsSet a missing one; both are asked before Get
  // is used below.
  if (addr.IsInvalid() || volume_paths.IsInvalid() || !addr.IsSet() || !volume_paths.IsSet()) {
    talvenor::Log(LOG_ERR, "%s:%d error parameter", kSrc, __LINE__);
    response->SetError(402, Json::Value());
    return;
  }
  // Nothing is imported into it here, so the cluster starts without data of an earlier one;
  // ForceNewCluster hands the same call a filled importer.
  UlvoQXC::DBImporter importer;
  std::string hostid;
  UlvoQXC::QXCResult r =
      UlvoQXC::QXCDBClusterCreate(addr.Get(), volume_paths.Get(), importer, hostid);
  // The host services beyond the store: the DR site's snapshot receiver.
  if (r.code == 0 || r.code == 700) UlvoQXC::SnapReceiverServiceStart();
  if (r.code == 0) {
    talvenor::Log(LOG_INFO, "%s:%d Cluster init finished", kSrc, __LINE__);
    Json::Value data(Json::objectValue);
    data["hostid"] = hostid;
    response->SetSuccess(data);
    return;
  }
  // Code 700 is not treated as a failure: the snapshot receiver has been started and nothing is
  // logged as an error. It still goes back through SetError with its data, so the client sees 700
  // and not a plain success.
  if (r.code != 700) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create cluster, [%d]", kSrc, __LINE__, r.code);
  }
  response->SetError(r.code, r.data.empty() ? Json::Value() : r.data);
}

// Has this host's own "export" method collect the cluster data by sending it a request through the
// local sender. resp is filled on failure too, because ForceNewCluster reads its error code to
// decide whether the store must be rebuilt first.
bool ExportLocalClusterData(UlvoDRCore::Response& resp) {
  UlvoDRCore::Request req;
  req.setAPI("ULVO.QXC.Cluster.Member");
  req.setVersion(1);
  req.setMethod("export");
  UlvoQXC::Sender sender = UlvoQXC::Sender::localhost();
  resp = sender.process(req);
  // A failure of the OVS register is logged and does not change the result, which depends on the
  // export's response alone.
  if (UlvoQXC::QXCInfoOVSRegisterUpdateFromTmp() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to export OVSRegister", kSrc, __LINE__);
  }
  return resp.isSuccess();
}

// Rebuilds the cluster as a one-host cluster from the data this host can still export. The order
// matters: guests are shut down and their disks and network cards let go, services are paused, the
// store is exported and imported into memory, local data is backed up, and just then the new
// cluster is created. A failed creation puts the backup back.
void ClusterAPI::ForceNewCluster(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  // DisjoinHost sends this as true to a host that leaves the cluster but keeps running; the check
  // that all guests, disks and network cards are let go is then skipped.
  bool remote_only = request->GetAndCheckBool("shutdown_remote_guest_only", ULVO::PARAM_OPTIONAL)
                         .Get(false);
  // Set first so that every early return answers an error even where it sets no code of its own;
  // 403, 907 or the creation's code replace it where they apply.
  response->SetError(503, Json::Value());
  const std::string user = request->GetLoginUserName();
  auto log_failure = [&] {
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogError,
                           "Failed to force create a new cluster on the host [%s].",
                           UlvoQXC::Utils::GetHostname().c_str());
  };

  // Keeps a second run on this host out while one is under way. From here on each way out has to
  // call unlock, directly or through fail_after_pause.
  if (QXCFileLock(UlvoQXC::kForceNewClusterLock, 10) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get forece new cluster flock", kSrc, __LINE__);
    response->SetError(403, Json::Value());
    log_failure();
    return;
  }
  auto unlock = [&] {
    if (QXCFileUnlock(UlvoQXC::kForceNewClusterLock) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to unlock force new cluster", kSrc, __LINE__);
    }
  };
  // A failure does not end the run here. In a full run the checks that follow look at what is
  // really still running or attached and decide from that.
  if (UlvoQXC::vgCtrlShutdownGuestAndRepo(remote_only) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to shutdown guests before ForceNewCluster", kSrc, __LINE__);
  }
  if (!remote_only) {
    bool busy = false;
    std::vector<std::string> disks;
    // With guests still running no disk is detached at all; the run ends with 907 before it
    // touches them.
    if (UlvoQXC::vgInstStatusAll() == 1) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to ForceNewCluster cause some guests are still running",
                    kSrc, __LINE__);
      busy = true;
    } else if (UlvoQXC::vDiskListGetinHost(disks) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to list vdisk in local", kSrc, __LINE__);
      busy = true;
    } else {
      for (const auto& id : disks) {
        // A disk that fails to detach is logged and the rest are still tried; the polling below
        // finds out whether anything stayed attached.
        if (UlvoQXC::vDiskDetach(id) != 0) {
          talvenor::Log(LOG_ERR, "%s:%d Failed to detach vdisk: %s", kSrc, __LINE__, id.c_str());
        }
      }
      // Taken as busy until a pass proves otherwise, so running out of passes ends as a failure
      // without a further test.
      busy = true;
      // Twenty passes with three seconds after each give disks and network cards about a minute to
      // go. Both must be gone in the same pass.
      for (int pass = 0; pass < 20; ++pass) {
        bool disk = UlvoQXC::IsvDiskAttached();
        bool nic = UlvoQXC::IsvNicAttached();
        if (disk) talvenor::Log(LOG_ERR, "%s:%d Some vdisks are attached/loaded", kSrc, __LINE__);
        if (nic) talvenor::Log(LOG_ERR, "%s:%d Some vnics are attached", kSrc, __LINE__);
        if (!disk && !nic) {
          busy = false;
          break;
        }
        sleep(3);
      }
    }
    if (busy) {
      // The services have not been paused yet at this point, so this way out logs and unlocks but
      // does not go through fail_after_pause, which would resume them.
      response->SetError(907, Json::Value());
      log_failure();
      unlock();
      return;
    }
  }

  // The common way out once services are paused. It pauses them again, because etcd has been
  // started since for the export, so that a restore does not replace data under a running service;
  // then it resumes them and lets go of the lock last. It sets no error code: the 503 from the
  // start stands unless the caller has set another. restore is true just for a failed creation,
  // the one failure that comes after a finished backup.
  auto fail_after_pause = [&](bool restore) {
    log_failure();
    talvenor::Log(LOG_ERR, "%s:%d Failed to force new cluster, restart services", kSrc, __LINE__);
    UlvoQXC::HostPauseAllService(Tag(268));
    if (restore) UlvoQXC::QXCLocalDataRestore();
    UlvoQXC::HostResumeAllService(Tag(272));
    unlock();
  };

  UlvoQXC::HostPauseAllService(Tag(217));
  // etcd alone is started again after the pause: the export needs the store, while the other
  // services stay quiet.
  UlvoQXC::QXCServiceManage("etcd", UlvoQXC::kServiceStart);
  talvenor::Log(LOG_INFO, "%s:%d wait STABLE etcd to export dashboard", kSrc, __LINE__);
  // A store that is not writable does not end the run yet. The value is kept because it decides,
  // if the export fails, whether a rebuild of the store is tried.
  const bool writable = UlvoQXC::QXCIsDashboardWritable(30);
  if (!writable) {
    talvenor::Log(LOG_ERR, "%s:%d etcd is not readable in 30 seconds", kSrc, __LINE__);
  }
  // The export and the later creation are about this host, so without its id the run ends before
  // anything is replaced.
  if (UlvoQXC::DB::DBLocalhostID() == UlvoQXC::DB::kErrorPath) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get local host id", kSrc, __LINE__);
    fail_after_pause(false);
    return;
  }
  UlvoDRCore::Response exported;
  if (!ExportLocalClusterData(exported)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to export, bad response [%s]", kSrc, __LINE__,
                  exported.toStr().c_str());
    // A store without quorum (its peers lost) cannot export either: like
    // a stopped etcd it is rebuilt from this host's own copy.
    if (exported.getErrCode() != 501 && writable) {
      // Reached when the store was writable and the export failed with a code other than 501.
      // Rebuilding the store is tried for code 501, or for any code when the store was not
      // writable; in this remaining case the run stops.
      fail_after_pause(false);
      return;
    }
    talvenor::Log(LOG_WARNING, "%s:%d Try to backup and force new cluster", kSrc, __LINE__);
    UlvoQXC::DB::DashControl control;
    // Rebuilds the store from this host's copy, so the first export's failure is made good by a
    // second one below. etcd has to be started and waited for again after it.
    if (control.ForceNewCluster() < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to backup and force new cluster", kSrc, __LINE__);
      fail_after_pause(false);
      return;
    }
    UlvoQXC::QXCServiceManage("etcd", UlvoQXC::kServiceStart);
    talvenor::Log(LOG_INFO, "%s:%d wait STABLE etcd to export dashboard", kSrc, __LINE__);
    if (!UlvoQXC::QXCIsDashboardWritable(30)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to start etcd after backup and force new cluster in 30 seconds",
                    kSrc, __LINE__);
      fail_after_pause(false);
      return;
    }
    // The second try writes over the response of the first; its failure is final.
    if (!ExportLocalClusterData(exported)) {
      fail_after_pause(false);
      return;
    }
  }
  talvenor::Log(LOG_INFO, "%s:%d Import data finished [%s]", kSrc, __LINE__,
                talvenor::RedactedText(exported.toJson()).c_str());
  // Kept beyond the import because the same data is also the answer of a successful run.
  Json::Value data = exported.getData();
  UlvoQXC::DBImporter importer;
  // The import happens in memory before the backup and the creation, so data that cannot be read
  // ends the run while the local data is still in place.
  if (importer.import(talvenor::JsonToString(data)) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to import data [%s]", kSrc, __LINE__,
                  talvenor::JsonToString(data).c_str());
    fail_after_pause(false);
    return;
  }
  // etcd was started for the export, so everything is paused again before the backup: files copied
  // while the store writes to them might not fit together.
  UlvoQXC::HostPauseAllService(Tag(239));
  if (UlvoQXC::QXCLocalDataBackup() != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to backup data", kSrc, __LINE__);
    fail_after_pause(false);
    return;
  }
  talvenor::Log(LOG_WARNING, "%s:%d Start to force new cluster", kSrc, __LINE__);
  std::string hostid;
  // The loopback address and the empty volume list make a cluster of this host alone. The importer
  // brings in the data exported above. Disjoin sets the same address when one host remains.
  UlvoQXC::QXCResult r =
      UlvoQXC::QXCDBClusterCreate("127.0.0.1", Json::Value(Json::arrayValue), importer, hostid);
  if (r.code == 0) {
    UlvoQXC::SnapReceiverServiceStart();
    // The backup goes once the new cluster stands; until then it is what fail_after_pause(true)
    // restores from.
    UlvoQXC::QXCLocalDataBackupRemove();
    // The block interface registration belongs to a cluster of several hosts: MemberAdd makes it
    // when the second host has joined, and here as in Disjoin it is dropped when one host is left.
    UlvoQXC::UnRegisterBlockIFAll();
    UlvoQXC::ClusterLogAdd(user, UlvoQXC::kClusterLogInfo,
                           "Cluster has been force created on the host [%s] successfully.",
                           UlvoQXC::Utils::GetHostname().c_str());
    response->SetSuccess(data);
    unlock();
    return;
  }
  // Replaces the 503 set at the start before the common way out runs, since that one leaves the
  // code alone.
  response->SetError(r.code, r.data.empty() ? Json::Value() : r.data);
  talvenor::Log(LOG_ERR, "%s:%d Failed to force new cluster, code: [%d], resp: [%s]", kSrc,
                __LINE__, r.code, talvenor::JsonToString(r.data).c_str());
  fail_after_pause(true);
}



// ---------------------------------------------------------------------------
// Member add, disjoin and cluster removal.

namespace {

namespace K = UlvoQXC::DB::_k;
using UlvoQXC::DB::Dashboard;
using UlvoQXC::DB::DashCate;
using UlvoQXC::DB::DashLockTable;

// Tag types of the dashboard locks (one per lock site).
struct LDBG1052 {};
struct LDBG1227 {};
struct LDBG1275 {};
struct LDBG1544 {};
struct LDBG1653 {};

// LockTag("MemberAdd", 1052) gives "cluster.cc:MemberAdd:1052". The number is the same as in the
// lock's tag type, so keep the two alike when a lock site is added.
std::string LockTag(const char* fn, int number) {
  return std::string(kSrc) + ":" + fn + ":" + std::to_string(number);
}

// For answers and parameters that go into the log. before_join's answer, for one, can hold the
// cluster's access token, so such a body is redacted before it is written out.
std::string Text(const Json::Value& v) { return talvenor::RedactedText(v); }

// Reads the Host record parts disjoin relies on; false when one is missing.
bool ReadHostInfo(const std::string& host_id, std::string& member_id, std::string& hostname,
                  std::string& mgmt_ip, bool& has_name, bool& has_ip) {
  // The member id has a key of its own beside the record's object, so two reads are needed. What
  // could be read is filled in even when the result is false, and the two flags tell the caller's
  // log line which part was missing.
  Dashboard host(DashCate::Host, host_id);
  Json::Value obj;
  bool id_ok = host.Get(member_id, K::etcd_member_id) == 0 && !member_id.empty();
  bool obj_ok = host.Get(obj, K::object) == 0 && obj.isObject();
  // obj_ok comes first in the condition because a JSON value that is not an object must not be
  // asked for a member by name.
  has_name = obj_ok && obj[K::hostname].isString() && !obj[K::hostname].asString().empty();
  has_ip = obj_ok && obj[K::management_ip].isString() && !obj[K::management_ip].asString().empty();
  if (has_name) hostname = obj[K::hostname].asString();
  if (has_ip) mgmt_ip = obj[K::management_ip].asString();
  return id_ok && has_name && has_ip;
}

// Answers a core result: its code with its data (null when empty).
void SetResult(ULVO::APIResponse* response, const UlvoQXC::QXCResult& r) {
  response->SetError(r.code, r.data.empty() ? Json::Value() : r.data);
}

}  // namespace

// Logs out before it frees, since the logout still needs both the credential and the session. The
// pointers are cleared so that a second call does not log out or free the same objects again.
void NewMemberCredential::Release() {
  if (cred_ != nullptr && sess_ != nullptr) ULVO::CredRequestUtil::Logout(cred_, sess_);
  ULVOCredFree(cred_);
  cred_ = nullptr;
  ULVOCredSessFree(sess_);
  sess_ = nullptr;
}

// Gives the number of Host records, 0 when List reports that there are none (2), and -1 when they
// cannot be read. Callers that compare with == 1, == 2 or >= 2 take a failed read as "no", so they
// leave out the step that hangs on the count.
int ClusterAPI::GetClusterHostCount() {
  std::vector<std::string> ids;
  int rc = DashCate::Host.List(ids);
  if (rc == 2) return 0;
  if (rc != 0) return -1;
  return static_cast<int>(ids.size());
}

// Sends one web API call to a host that is not a member yet, using the login's credential. A
// result of 0 means that a JSON answer was received and parsed, not that the remote agreed: the
// caller still has to look at "success" in out. On -1 the response already holds the error code.
int ClusterAPI::CredWebAPIRequest(ULVO::APIResponse* response, ULVOCred* cred, ULVOCredSess* sess,
                                  const std::string& api, const std::string& method, int version,
                                  const Json::Value& params, Json::Value& out,
                                  int encrypt_mode) {
  // Cleared first so that a caller that goes on after a failure does not read the answer of an
  // earlier call.
  out = Json::Value();
  // Mode 3 is what RemoteJoin asks for when it hands over the cluster's secrets. It demands https
  // and a set fingerprint before a single byte goes out.
  if (encrypt_mode == 3 && (ULVOCredItemGetProtocol(cred) != "https" ||
                            ULVOCredItemGetPeerFingerprint(cred).empty())) {
    // Not even the API query: the host is not the one confirmed.
    talvenor::Log(LOG_ERR, "%s:%d Refused %s to %s: not https to a confirmed certificate", kSrc,
                  __LINE__, method.c_str(), ULVOCredItemGetHost(cred).c_str());
    response->SetError(kErrJoinInsecure, JoinRefusal(false));
    return -1;
  }
  int path_error = ULVO::kCredErrNone;
  // An empty path means that the API could not be found on the host. The reason is looked at
  // because a changed certificate has to show as 531 and not as a plain 404.
  if (ULVO::CredRequestUtil::GetWebAPIPath(cred, api, &path_error).empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get api[%s]", kSrc, __LINE__, api.c_str());
    if (path_error == ULVO::kCredErrPeerMismatch) {
      response->SetError(kErrJoinPeerMismatch, JoinRefusal(true));
      return -1;
    }
    response->SetError(404, Json::Value());
    return -1;
  }
  auto req = ULVO::CredRequest::CreateWebAPIRequest(cred, sess, api, version, method, params);
  if (!req) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to create request", kSrc, __LINE__);
    response->SetError(404, Json::Value());
    return -1;
  }
  // Requests that carry the login's session travel encrypted only.
  req->SetEncryptMode(encrypt_mode);
  req->SetResponseTimeout(600);
  if (!req->Process(true, 0)) {
    int code = req->GetError();
    talvenor::Log(LOG_ERR, "%s:%d Failed to process[%d]", kSrc, __LINE__, code);
    // A certificate mismatch becomes 531 in every mode. An insecure connection becomes 530 in mode
    // 3 alone; in the other modes the code goes back as it is.
    if (code == ULVO::kCredErrPeerMismatch || (encrypt_mode == 3 && code == ULVO::kCredErrInsecure)) {
      response->SetError(code == ULVO::kCredErrPeerMismatch ? kErrJoinPeerMismatch
                                                            : kErrJoinInsecure,
                         JoinRefusal(code == ULVO::kCredErrPeerMismatch));
      return -1;
    }
    // A code of 0 would read as success and skip the rollback.
    response->SetError(code != 0 ? code : 404, Json::Value());
    return -1;
  }
  // The answer may be anything, an HTML page for instance, so a failed parse logs no more than its
  // first 1024 characters, redacted.
  if (!talvenor::JsonParse(req->GetResponse(), &out)) {
    out = Json::Value();
    talvenor::Log(LOG_ERR, "%s:%d Failed to parse json[%s]", kSrc, __LINE__,
                  talvenor::RedactedText(Json::Value(req->GetResponse().substr(0, 1024))).c_str());
    int code = req->GetError();
    response->SetError(code != 0 ? code : 404, Json::Value());
    return -1;
  }
  return 0;
}

// Asks the new host whether it can join, sending this host's version numbers and installed package
// version for it to compare. Returns 0 when it may go on. A refusal is turned into one of this
// API's own codes, so the client need not know the remote's numbers.
int ClusterAPI::RemoteBeforeJoin(ULVO::APIResponse* response, ULVOCred* cred, ULVOCredSess* sess,
                                 const std::string& token, const std::string& addr) {
  UlvoQXC::PkgCompatRecord rec;
  // Sets no code of its own, so MemberAdd's opening 401 stands as the answer.
  if (UlvoQXC::PkgCompatRecordGet(rec) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get package compat record", kSrc, __LINE__);
    return -1;
  }
  UlvoQXC::NXInfo nx = UlvoQXC::NXInfo::local();
  Json::Value params(Json::objectValue);
  params["vernum"] = nx.vernum;
  params["critnum"] = nx.critnum;
  params["pkg_version"] = rec.installed.str();
  params["addr"] = addr;
  Json::Value out;
  if (CredWebAPIRequest(response, cred, sess, "ULVO.QXC.Cluster.Member", "before_join", 2, params,
                        out) != 0) {
    return -1;
  }
  // Each level's type is checked before its value is read, since the answer comes from another
  // host and may have any shape.
  if (out.isObject() && out["success"].isBool() && out["success"].asBool()) {
    // A host that answers with this cluster's own token is a member already, and adding it again
    // is refused with 512. An answer with no token or another one passes.
    if (out.isMember("data") && out["data"].isObject() &&
        out["data"]["access_token"].isString() && out["data"]["access_token"].asString() == token) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to add host which is already in cluster", kSrc, __LINE__);
      response->SetError(512, Json::Value());
      return -1;
    }
    return 0;
  }
  talvenor::Log(LOG_ERR, "%s:%d Failed to before_join check, req [%s] resp [%s]", kSrc, __LINE__,
                Text(params).c_str(), Text(out).c_str());
  // Becomes 0 when the answer has no error object or no whole-number code, which falls to the
  // default case and so to 401.
  int code = out.isObject() && out["error"].isObject() && out["error"]["code"].isInt()
                 ? out["error"]["code"].asInt()
                 : 0;
  // The answer for every code without a case of its own. Case 500 keeps it too and just adds a log
  // line, while 104 becomes 1009.
  int mapped = 401;
  switch (code) {
    case 500:
      talvenor::Log(LOG_ERR, "%s:%d Remote qxc running, but can't get cluster token", kSrc, __LINE__);
      break;
    case 506:
      talvenor::Log(LOG_ERR, "%s:%d Failed to add member: incompatible nxo version", kSrc, __LINE__);
      mapped = 506;
      break;
    case 514:
      talvenor::Log(LOG_ERR, "%s:%d Remote enabled Ostrel, not support.", kSrc, __LINE__);
      mapped = 514;
      break;
    case 104:
      talvenor::Log(LOG_ERR, "%s:%d Failed to add member: unsupported webapi version", kSrc, __LINE__);
      mapped = 1009;
      break;
    case kErrJoinInsecure: {
      // The host serves no HTTPS: its reason goes back with the refusal.
      talvenor::Log(LOG_ERR, "%s:%d Failed to add member: it serves no HTTPS", kSrc, __LINE__);
      const Json::Value& why = out["error"]["errors"];
      response->SetError(kErrJoinInsecure, why.isObject() ? why : Json::Value());
      return -1;
    }
    default:
      break;
  }
  response->SetError(mapped, Json::Value());
  return -1;
}

// Hands the new host what it needs to become a member: the etcd member list and token, its id, its
// volumes, the import data and the cluster secrets. Returns 0 on success and also on code 700,
// which it leaves in the response for MemberAdd to read.
int ClusterAPI::RemoteJoin(ULVO::APIResponse* response, ULVOCred* cred, ULVOCredSess* sess,
                           const std::string& import_text, const std::string& initial_cluster,
                           const std::string& token, const std::string& addr,
                           const std::string& uuid, const Json::Value& volume_paths) {
  Json::Value params(Json::objectValue);
  params["etcdEnvInitialCluster"] = initial_cluster;
  params["etcdToken"] = token;
  params["addr"] = addr;
  params["uuid"] = uuid;
  params["volume_paths"] = volume_paths;
  params["importdata"] = import_text;
  // The new member's copy of the cluster credential and CA: they never
  // enter the store, so they travel inside this authenticated request.
  params["clusterSecrets"] = UlvoQXC::ClusterSecretsExport();
  // Without a credential and a CA the new host could not take part in the cluster, so the request
  // is not sent at all.
  if (!params["clusterSecrets"].isObject()) {
    talvenor::Log(LOG_ERR, "%s:%d This host holds no cluster credential or CA to hand over", kSrc,
                  __LINE__);
    response->SetError(401, Json::Value());
    return -1;
  }
  // Tested here as well as in CredWebAPIRequest, because params already holds the secrets; the log
  // line names this reason and the host.
  if (ULVOCredItemGetProtocol(cred) != "https" || ULVOCredItemGetPeerFingerprint(cred).empty()) {
    talvenor::Log(LOG_ERR,
                  "%s:%d Refused to hand the cluster's secrets to %s without https and a "
                  "confirmed certificate fingerprint",
                  kSrc, __LINE__, addr.c_str());
    response->SetError(kErrJoinInsecure, JoinRefusal(false));
    return -1;
  }
  talvenor::Log(LOG_INFO, "%s:%d Let remote join", kSrc, __LINE__);
  Json::Value out;
  // The trailing 3 is the strictest mode used here: the session and the secrets in params travel
  // encrypted to the confirmed host or not at all.
  if (CredWebAPIRequest(response, cred, sess, "ULVO.QXC.Cluster.Member", "join", 1, params, out,
                        3) != 0) {
    return -1;
  }
  if (out.isObject() && out["success"].isBool() && out["success"].asBool()) return 0;
  talvenor::Log(LOG_ERR, "%s:%d Join member has some error, resp [%s]", kSrc, __LINE__,
                Text(out).c_str());
  int code = out.isObject() && out["error"].isObject() && out["error"]["code"].isInt()
                 ? out["error"]["code"].asInt()
                 : 0;
  Json::Value errors = out.isObject() && out["error"].isObject() ? out["error"]["errors"] : Json::Value();
  // An answer without a code is still a refusal: never let it read as success.
  response->SetError(code != 0 ? code : 401, errors);
  // 700 means that the host has joined with a remark, so it counts as success for the flow
  // although SetError has stored it. Returning -1 would make MemberAdd stop before its closing
  // steps.
  return code == 700 ? 0 : -1;
}

// Switches arp_ignore on the new host. MemberAdd calls it with true while joining and with false
// in its rollback, there with a response of its own so that the first error is kept.
int ClusterAPI::RemoteArpIgnoreSet(ULVO::APIResponse* response, ULVOCred* cred, ULVOCredSess* sess,
                                   bool enable) {
  Json::Value params(Json::objectValue);
  params["arp_ignore"] = enable;
  Json::Value out;
  if (CredWebAPIRequest(response, cred, sess, "ULVO.Core.Network", "set", 1, params, out) != 0) {
    return -1;
  }
  if (!out.isObject() || !out["success"].isBool() || !out["success"].asBool()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to enable ARP ignore, resp [%s].", kSrc, __LINE__,
                  Text(out).c_str());
    response->SetError(523, Json::Value());
    return -1;
  }
  return 0;
}

// True when an interface of the given API's list has "ovs" anywhere in its type. False covers both
// "none yet" and a failed request, and the latter may leave a code in the response; MemberAdd
// polls this and writes its own outcome over it afterwards.
bool ClusterAPI::RemoteHasOVSInterface(ULVO::APIResponse* response, ULVOCred* cred,
                                       ULVOCredSess* sess, const std::string& api) {
  Json::Value out;
  if (CredWebAPIRequest(response, cred, sess, api, "list", 1, Json::Value(Json::objectValue), out) != 0) {
    return false;
  }
  if (out.isObject() && out["success"].isBool() && out["success"].asBool() && out.isMember("data")) {
    const Json::Value& data = out["data"];
    // Data of another shape counts as "no such interface", so the caller's polling simply goes on.
    if (!data.isArray()) return false;
    for (Json::ArrayIndex i = 0; i < data.size(); ++i) {
      const Json::Value& e = data[i];
      if (e.isObject() && e["type"].isString() &&
          e["type"].asString().find("ovs") != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  talvenor::Log(LOG_ERR, "%s:%d Failed to check network, resp [%s]", kSrc, __LINE__, Text(out).c_str());
  return false;
}

// Sees to it that the package runs on the new host. A missing package is uploaded, installed and
// its upload cleaned away; one that is installed but stopped ends the join with 1006; one that is
// already running goes straight to the start call. Errors are 1005 when upload or install returns
// -2, and 1004 otherwise.
int ClusterAPI::RemotePackagePush(ULVO::APIResponse* response, ULVOCred* cred, ULVOCredSess* sess,
                                  const std::string& volume_path) {
  for (const std::string name : {"Talvenor"}) {
    bool installed = false, running = false;
    if (UlvoQXC::RemotePkgStatus(cred, sess, name, installed, running) < 0) {
      response->SetError(1004, Json::Value());
      talvenor::Log(LOG_ERR, "%s:%d Failed to check package status on remote", kSrc, __LINE__);
      return -1;
    }
    if (!installed) {
      std::string tmp;
      int up = UlvoQXC::RemotePkgUpload(cred, sess, tmp);
      if (up < 0) {
        response->SetError(up == -2 ? 1005 : 1004, Json::Value());
        talvenor::Log(LOG_ERR, "%s:%d Failed to upload package on remote", kSrc, __LINE__);
        return -1;
      }
      // A failed install does not return at once, because the uploaded copy still has to be
      // removed from the remote.
      int inst = UlvoQXC::RemotePkgInstall(cred, sess, tmp, volume_path);
      if (inst < 0) {
        response->SetError(inst == -2 ? 1005 : 1004, Json::Value());
        talvenor::Log(LOG_ERR, "%s:%d Failed to install package on remote on volume %s", kSrc,
                      __LINE__, volume_path.c_str());
      }
      if (UlvoQXC::RemotePkgClean(cred, sess, tmp) < 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to clean package garbage on remote", kSrc, __LINE__);
        response->SetError(1004, Json::Value());
        return -1;
      }
      // The delayed end of a failed install, with its code already set above. If the cleaning
      // failed as well, that branch has returned before with 1004.
      if (inst < 0) return -1;
    } else if (!running) {
      talvenor::Log(LOG_ERR, "%s:%d Remote host package is not running, stop join", kSrc, __LINE__);
      response->SetError(1006, Json::Value());
      return -1;
    }
  }
  // Asked for in every case that gets this far, also when the package was found running.
  if (UlvoQXC::RemotePkgStart(cred, sess, "Talvenor") < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to start package on remote", kSrc, __LINE__);
    response->SetError(1004, Json::Value());
    return -1;
  }
  return 0;
}

namespace {

// Host records as (id, management IP), in store order; false on failure.
bool HostList(std::vector<std::pair<std::string, std::string>>& hosts,
              std::map<std::string, std::string>* names) {
  hosts.clear();
  std::vector<std::string> ids;
  int rc = DashCate::Host.List(ids);
  // 2 is List's word for "no records", the same as in GetClusterHostCount, and gives an empty list
  // with a true result.
  if (rc != 0 && rc != 2) return false;
  for (const auto& id : ids) {
    Json::Value obj;
    // One unreadable record fails the whole list, so the network checks do not quietly leave a
    // host out.
    if (Dashboard(DashCate::Host, id).Get(obj, K::object) != 0) return false;
    std::string ip = obj[K::management_ip].asString();
    // The id inside the record is preferred, and the key it is stored under stands in when the
    // record has none.
    hosts.emplace_back(obj.isMember("id") ? obj["id"].asString() : id, ip);
    // Keyed by address because the network reports name hosts by their management IP.
    if (names) (*names)[ip] = obj[K::hostname].asString();
  }
  return true;
}

bool HasFwDeny(const Json::Value& status) {
  if (!status.isObject()) return false;
  for (const auto& name : status.getMemberNames()) {
    if (status[name].isObject() && status[name].isMember("fw_deny")) return true;
  }
  return false;
}

}  // namespace

// Tests the network in both directions: first the new host toward every cluster host, then each
// cluster host toward the new one and its fellow members. The findings gather in status by
// address, and any finding ends as 524 with a summary made by NetStateJsonParser. Returns 0 when
// nothing was found.
int ClusterAPI::MemberAdd_net_status_check(ULVO::APIResponse* response, ULVOCred* cred,
                                           ULVOCredSess* sess, const std::string& hostname,
                                           const std::string& addr, bool has_cluster) {
  std::vector<std::pair<std::string, std::string>> hosts;
  if (!HostList(hosts, nullptr)) {
    response->SetError(500, Json::Value());
    return -1;
  }
  Json::Value status(Json::objectValue);
  Json::Value params(Json::objectValue);
  params["local_mgt_ip"] = addr;
  params["target_mgt_ips"] = Json::Value(Json::arrayValue);
  for (const auto& [id, ip] : hosts) {
    // The address under test is left out of its own target list; a host is not asked to reach
    // itself.
    if (ip != addr) params["target_mgt_ips"].append(ip);
  }
  params["has_cluster"] = has_cluster;
  Json::Value out;
  if (CredWebAPIRequest(response, cred, sess, "ULVO.QXC.Utils", "net_status_check", 1, params, out) == 0 &&
      !(out.isObject() && out["success"].isBool() && out["success"].asBool())) {
    int code = out.isObject() && out["error"].isObject() && out["error"]["code"].isInt()
                   ? out["error"]["code"].asInt()
                   : 0;
    Json::Value errors = out.isObject() && out["error"].isObject() ? out["error"]["errors"] : Json::Value();
    // 524 is not a failure of the check but its result: the error data is the report by host and
    // is kept for the summary. Every other code ends the check.
    if (code == 524) {
      if (errors.isObject()) status = errors;
    } else {
      response->SetError(code != 0 ? code : 401, errors);
      return -1;
    }
  }
  // A firewall block found from the new host's side is enough to refuse the join, so the second
  // round is skipped.
  if (!HasFwDeny(status)) {
    params["has_cluster"] = true;
    UlvoQXC::WebapiFunctor functor("ULVO.QXC.Utils", 1);
    for (const auto& [id, ip] : hosts) {
      Json::Value p(Json::objectValue);
      p["local_mgt_ip"] = ip;
      p["target_mgt_ips"] = Json::Value(Json::arrayValue);
      if (addr != ip) p["target_mgt_ips"].append(addr);
      for (const auto& [other_id, other_ip] : hosts) {
        if (other_ip != ip) p["target_mgt_ips"].append(other_ip);
      }
      p["has_cluster"] = true;
      UlvoDRCore::Response resp;
      functor.clear();
      // An empty destination stands for this host itself; the others are reached by their id.
      functor("net_status_check", p, resp, id == UlvoQXC::DB::DBLocalhostID() ? "" : id);
      if (!resp.isSuccess()) {
        Json::Value err = resp.getErrMsg();
        // Takes just the entry that the asked host wrote about itself. A 524 without that entry
        // cannot be used and is passed on as an error.
        if (resp.getErrCode() == 524 && err.isObject() && err.isMember(ip)) {
          status[ip] = err[ip];
        } else {
          response->SetError(resp.getErrCode() != 0 ? resp.getErrCode() : 401, err);
          return -1;
        }
      }
      // Stops at the first firewall block, so the summary may not name every host that has one.
      if (HasFwDeny(status)) break;
    }
  }
  // No host reported anything, so the join may go on.
  if (status.empty()) return 0;
  Json::Value summary;
  if (NetStateJsonParser(hostname, addr, status, summary) != 0) {
    response->SetError(500, Json::Value());
  } else {
    response->SetError(524, summary);
  }
  return -1;
}

int ClusterAPI::NetStateJsonParser(const std::string& hostname, const std::string& addr,
                                   const Json::Value& status, Json::Value& out) {
  out = Json::Value();
  std::vector<std::pair<std::string, std::string>> hosts;
  std::map<std::string, std::string> names;
  if (!HostList(hosts, &names)) return -1;
  // The joining host has no record in the store yet, so its name is added by hand; without this
  // its own report would be dropped by the lookup below.
  names[addr] = hostname;
  Json::Value occupied(Json::objectValue);
  std::set<std::string> deny_hosts, deny_ports, routes;
  if (status.isObject()) {
    for (const auto& n : status.getMemberNames()) {
      auto it = names.find(n);
      // Reports under an address that belongs to no known host are passed over.
      if (it == names.end() || !status[n].isObject()) continue;
      const Json::Value& report = status[n];
      for (const auto& k : report.getMemberNames()) {
        // Occupied ports matter for the joining host alone; the same entry from a cluster host is
        // ignored.
        if (k == "occupied" && n == addr) {
          occupied["host"] = it->second;
          occupied["ports"] = report["occupied"];
        } else if (k == "fw_deny") {
          deny_hosts.insert(it->second);
          for (const auto& p : report["fw_deny"]) {
            if (p.isString()) deny_ports.insert(p.asString());
          }
        } else if (k == "route_unavail") {
          for (const auto& e : report["route_unavail"]) {
            // Each entry is itself a list or an object, and the strings within it are what is
            // gathered.
            if (!e.isArray() && !e.isObject()) continue;
            for (const auto& r : e) {
              if (r.isString()) routes.insert(r.asString());
            }
          }
        }
      }
    }
  }
  // The sets have already sorted the values and dropped repeats, so the arrays come out in a
  // steady order whichever host reported first.
  auto array = [](const std::set<std::string>& s) {
    Json::Value a(Json::arrayValue);
    for (const auto& e : s) a.append(e);
    return a;
  };
  if (!occupied.empty()) out["occupied"] = occupied;
  // The pair is written when both halves are there: a block without a readable port gives no
  // fw_deny entry.
  if (!deny_hosts.empty() && !deny_ports.empty()) {
    out["fw_deny"]["hosts"] = array(deny_hosts);
    out["fw_deny"]["ports"] = array(deny_ports);
  }
  std::set<std::string> kept;
  for (const auto& r : routes) {
    // Drops ports that are blocked by a firewall anywhere in the reports, not just on the same
    // host.
    if (!deny_ports.count(r)) kept.insert(r);
  }
  if (!kept.empty()) out["route_unavail"] = array(kept);
  return 0;
}

// Compares the guests that the new host would bring with those configured here, and adds the names
// of the incoming ones whose id is taken. names is added to and not cleared, since ImportCheck
// gathers three sources in it.
int ClusterAPI::FindIdConflictGuests(const Json::Value& records, std::vector<std::string>& names) {
  std::vector<std::string> ids;
  if (UlvoQXC::vgConfEnum(ids) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to enum current guests", kSrc, __LINE__);
    return -1;
  }
  for (const auto& rec : records) {
    if (!rec.isObject()) continue;
    if (std::find(ids.begin(), ids.end(), rec[K::guest_id].asString()) != ids.end()) {
      names.push_back(rec[K::name].asString());
    }
  }
  return 0;
}

// The other side of FindIdConflictGuests: list holds guest ids, and a match counts when the guest
// here is running. The names added are those of this cluster's guests.
int ClusterAPI::FindRunningIdConflictGuests(const Json::Value& list, std::vector<std::string>& names) {
  std::vector<std::string> ids;
  if (UlvoQXC::vgConfEnum(ids) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to enum guests.", kSrc, __LINE__);
    return -1;
  }
  for (const auto& e : list) {
    std::string id = e.asString();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
    bool running = false;
    if (UlvoQXC::vgConfIsGuestOnline(id, running) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get state of guest[%s].", kSrc, __LINE__, id.c_str());
      return -1;
    }
    // A guest that is stopped does not stand in the way of the import.
    if (!running) continue;
    std::string name;
    if (UlvoQXC::vgConfNameGet(id, name) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get name of guest[%s].", kSrc, __LINE__, id.c_str());
      return -1;
    }
    names.push_back(name);
  }
  return 0;
}

namespace {

// The import check: fetches the new host's data, takes its id and refuses
// colliding guests. False with an error set on the response.
bool ImportCheck(ULVO::APIResponse* response, ULVOCred* cred, ULVOCredSess* sess,
                 std::string& import_text, std::string& uuid) {
  // Emptied so that a failed fetch cannot leave text from before; MemberAdd later sends this same
  // text back to the host in the join request.
  import_text.clear();
  Json::Value out;
  if (ClusterAPI::CredWebAPIRequest(response, cred, sess, "ULVO.QXC.Cluster.Member", "export", 1,
                                    Json::Value(Json::objectValue), out) == 0) {
    if (out.isObject() && out["success"].isBool() && out["success"].asBool() && out.isMember("data")) {
      import_text = talvenor::JsonToString(out["data"]);
      talvenor::Log(LOG_INFO, "%s:%d Import data finished [%s]", kSrc, __LINE__,
                    Text(out["data"]).c_str());
    } else {
      talvenor::Log(LOG_ERR, "%s:%d Failed to import, resp [%s]", kSrc, __LINE__, Text(out).c_str());
      response->SetError(503, Json::Value());
    }
  }
  UlvoQXC::DBImporter importer;
  UlvoQXC::ImportGetter getter;
  if (importer.import(import_text) != 0 || importer.getGetter(getter) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get import data [%s]", kSrc, __LINE__,
                  talvenor::RedactedText(Json::Value(import_text.substr(0, 1024))).c_str());
    if (response->GetError() == 0) response->SetError(503, Json::Value());
    return false;
  }
  // A host that brings its data keeps the id it had. Without an import MemberAdd makes a new one.
  uuid = getter.Get(UlvoQXC::kImportHostId);
  // The three texts are held by position: 0 is the list of guest names that block the import, 1
  // the guest records, 2 the guest ids to change. The order of keys below must match.
  Json::Value parsed[3];
  const int keys[3] = {UlvoQXC::kImportBlockGuestNames, UlvoQXC::kImportGuests,
                       UlvoQXC::kImportChangeGuestIds};
  for (int i = 0; i < 3; ++i) {
    std::string text = getter.Get(keys[i]);
    if (!talvenor::JsonParse(text, &parsed[i])) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to deserialize json string[%s].", kSrc, __LINE__,
                    talvenor::RedactedText(Json::Value(text.substr(0, 1024))).c_str());
      response->SetError(1402, Json::Value());
      return false;
    }
  }
  // Starts with the names that the import data itself reports as blocking; the two finders then
  // add theirs.
  std::vector<std::string> names;
  for (const auto& n : parsed[0]) names.push_back(n.asString());
  if (ClusterAPI::FindIdConflictGuests(parsed[1], names) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to find need change guest id guest.", kSrc, __LINE__);
    response->SetError(500, Json::Value());
    return false;
  }
  if (ClusterAPI::FindRunningIdConflictGuests(parsed[2], names) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to find need change guest id current running guest.", kSrc,
                  __LINE__);
    response->SetError(500, Json::Value());
    return false;
  }
  // One guest can come from more than one source, and the set makes it appear once and in sorted
  // order.
  std::set<std::string> unique(names.begin(), names.end());
  std::string joined;
  // Puts the separator before each name but the first: "a" and "b" become "a, b". An empty result
  // means no conflict.
  for (const auto& n : unique) joined += (joined.empty() ? "" : ", ") + n;
  if (!joined.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to import host [%s:%s]. guests:[%s]", kSrc, __LINE__,
                  uuid.c_str(), getter.Get(UlvoQXC::kImportManagementIp).c_str(), joined.c_str());
    Json::Value data(Json::objectValue);
    data["block_action_guests"] = joined;
    response->SetError(516, data);
    return false;
  }
  return true;
}

}  // namespace

// Takes a new host into the cluster. The steps run inside a lambda so that every early return
// lands at the same place, where the response's code decides whether the marked steps are undone.
// The parameters are read here but judged inside, after the store and the size limit, so 500 or
// 508 can come before 402.
void ClusterAPI::MemberAdd(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto hostname = request->GetAndCheckString("hostname", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsHostname);
  auto addr = request->GetAndCheckString("addr", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsIP);
  auto port = request->GetAndCheckInt("port", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsPort);
  auto protocol = request->GetAndCheckString("protocol", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsProtocol);
  auto username = request->GetAndCheckString("username", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto password = request->GetAndCheckString("password", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto otp = request->GetAndCheckString("otp_code", ULVO::PARAM_OPTIONAL);
  auto import_flag = request->GetAndCheckBool("import", ULVO::PARAM_OPTIONAL);
  auto volume_paths = request->GetAndCheckArray("volume_paths", ULVO::PARAM_OPTIONAL);
  auto pkg_volume = request->GetAndCheckString("package_volume_path", ULVO::PARAM_OPTIONAL);
  auto fingerprint = request->GetAndCheckString("fingerprint", ULVO::PARAM_OPTIONAL);

  NewMemberCredential credential;
  const bool do_import = import_flag.Get(false);
  // With an import the id stays empty until ImportCheck reads it from the new host's data.
  std::string uuid = do_import ? "" : UlvoQXC::Utils::GenerateUUID();
  std::string import_text;
  UlvoETCD::ETCD_CONTROL etcd("127.0.0.1", "2379", "2380", "127.0.0.1:2379", 30);
  // Created without taking the lock, and outside the lambda: a failing path does not unlock it, so
  // a rollback after that point still runs under it.
  UlvoQXC::DB::DashLockDBG<LDBG1052> lock(LockTag("MemberAdd", 1052));
  // Each mark stands for a step to undo: mark_e the etcd member, mark_h the temporary etcd
  // service, mark_d the Host record, mark_a the new host's arp_ignore. A mark is set when its step
  // may have left something behind.
  bool mark_e = false, mark_h = false, mark_d = false, mark_a = false;
  int join_code = 0;
  bool joined_700 = false;

  // The answer of every return below that sets no other code. Being an error, it also makes sure
  // that such a return is rolled back.
  response->SetError(401, Json::Value());
  [&] {
    if (!UlvoQXC::QXCIsDashboardWritable(180)) {
      talvenor::Log(LOG_ERR, "%s:%d Dashboard not ready", kSrc, __LINE__);
      response->SetError(500, Json::Value());
      return;
    }
    Dashboard cc(DashCate::ClusterController, UlvoQXC::DB::kSkipPath);
    std::string limit_text;
    int limit = -1;
    if (cc.Get(limit_text, K::max_size_cluster) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get cluster size limit", kSrc, __LINE__);
    } else if (!UlvoQXC::Utils::stoi(limit_text, limit)) {
      limit = -1;
    }
    // A limit that cannot be read stays at -1, and any count is at least that, so the add is
    // refused with 508 instead of running without a limit.
    if (GetClusterHostCount() >= limit) {
      talvenor::Log(LOG_ERR, "%s:%d Max size of cluster reached", kSrc, __LINE__);
      response->SetError(508, Json::Value());
      return;
    }
    if (hostname.IsInvalid() || !hostname.IsSet() || addr.IsInvalid() || !addr.IsSet() ||
        port.IsInvalid() || !port.IsSet() || protocol.IsInvalid() || !protocol.IsSet() ||
        username.IsInvalid() || !username.IsSet() || password.IsInvalid() || !password.IsSet() ||
        volume_paths.IsInvalid() || pkg_volume.IsInvalid()) {
      talvenor::Log(LOG_ERR, "%s:%d Bad parameters, request: %s", kSrc, __LINE__,
                    talvenor::LogText(talvenor::RedactedText(request->GetParam("")),
                                      4096).c_str());
      response->SetError(402, Json::Value());
      return;
    }
    // The join hands the new host the cluster credential and the CA key:
    // the whole conversation runs over https, pinned to the certificate the
    // administrator confirmed, or does not start.
    std::string pin;
    if (protocol.Get() != "https" || fingerprint.IsInvalid() || !fingerprint.IsSet() ||
        !ULVO::NormalizeFingerprint(fingerprint.Get(), &pin)) {
      talvenor::Log(LOG_ERR,
                    "%s:%d Refused to add %s: a host joins over https with its certificate's "
                    "confirmed fingerprint only",
                    kSrc, __LINE__, addr.Get().c_str());
      response->SetError(kErrJoinInsecure, JoinRefusal(false));
      return;
    }
    ULVOCred* cred = credential.cred();
    ULVOCredSess* sess = credential.sess();
    // The conditions are tested from left to right and stop at the first failure, so no setter is
    // called when the credential or the session is missing. The fingerprint set is the normalized
    // pin and not the text as typed.
    if (cred == nullptr || sess == nullptr ||
        ULVOCredItemSetHost(cred, addr.Get().c_str()) < 0 ||
        ULVOCredItemSetPort(cred, port.Get()) < 0 ||
        ULVOCredItemSetProtocol(cred, protocol.Get().c_str()) < 0 ||
        ULVOCredItemSetRemoteAccount(cred, username.Get().c_str()) < 0 ||
        ULVOCredItemSetRemotePasswd(cred, password.Get().c_str()) < 0 ||
        ULVOCredItemSetPeerFingerprint(cred, pin.c_str()) < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Init credential failed", kSrc, __LINE__);
      response->SetError(404, Json::Value());
      return;
    }
    std::string token;
    if (cc.Get(token, K::token) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get cluster token", kSrc, __LINE__);
      return;
    }
    Json::Value login_error;
    if (!ULVO::CredRequestUtil::LoginWithOTP(cred, otp.Get(""), sess, login_error)) {
      talvenor::Log(LOG_ERR, "%s:%d Login failed: %s", kSrc, __LINE__, Text(login_error).c_str());
      // Tells a broken connection from a refused login. It stays at kCredErrNone when the host
      // answered but did not accept the login, and then the answer is a bare 409.
      const int cred_error = login_error.isObject() && login_error["cred_error"].isInt()
                                 ? login_error["cred_error"].asInt()
                                 : ULVO::kCredErrNone;
      if (cred_error == ULVO::kCredErrPeerMismatch) {
        response->SetError(kErrJoinPeerMismatch, JoinRefusal(true));
        return;
      }
      // A host that is up but refuses the HTTPS port serves no HTTPS there:
      // refused as a join without HTTPS is, with what to do.
      if (cred_error == ULVO::kCredErrConnect &&
          UlvoQXC::Utils::PortRefused(addr.Get(), port.Get(), 5)) {
        Json::Value why(Json::objectValue);
        why["reason"] = "the host " + addr.Get() + " serves no HTTPS on port " +
                        std::to_string(port.Get()) +
                        ": a host joins over https only; give it an HTTPS port (its setting "
                        "https_port, read at its start), start it again and add it with that port";
        talvenor::SetReason(why["reason"].asString());
        response->SetError(kErrJoinInsecure, why);
        return;
      }
      if (cred_error != ULVO::kCredErrNone)
        talvenor::SetReason("Login to the host " + addr.Get() + " failed: " +
                            ULVO::CredErrorText(cred_error));
      response->SetError(409, Json::Value());
      return;
    }
    // A package volume is optional; without one nothing is pushed and the host is taken with what
    // it has.
    if (!pkg_volume.Get("").empty() && RemotePackagePush(response, cred, sess, pkg_volume.Get()) != 0) {
      return;
    }
    UlvoQXC::ReplicaEventTrigger(true, true);
    talvenor::Log(LOG_INFO, "%s:%d Send before_join webapi", kSrc, __LINE__);
    // This check, the network check and the import check stand before the first marked step, so a
    // host refused by them needs none of the marked steps undone.
    if (RemoteBeforeJoin(response, cred, sess, token, addr.Get()) != 0) return;
    talvenor::Log(LOG_INFO, "%s:%d Start to analyze network status between hosts in cluster and the new one",
                  kSrc, __LINE__);
    if (MemberAdd_net_status_check(response, cred, sess, hostname.Get(), addr.Get(), do_import) != 0) {
      return;
    }
    if (do_import && !ImportCheck(response, cred, sess, import_text, uuid)) return;

    Json::Value net;
    bool arp_on = false;
    if (CredWebAPIRequest(response, cred, sess, "ULVO.Core.Network", "get", 1,
                          Json::Value(Json::objectValue), net) == 0) {
      if (!net.isObject() || !net["success"].isBool() || !net["success"].asBool()) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to get network setting, resp [%s].", kSrc, __LINE__,
                      Text(net).c_str());
      } else if (!UlvoQXC::Utils::jsChkMemberInDepth(net, "data/arp_ignore")) {
        talvenor::Log(LOG_ERR, "%s:%d Json format error, %s.", kSrc, __LINE__, Text(net).c_str());
      } else {
        arp_on = net["data"]["arp_ignore"].isBool() && net["data"]["arp_ignore"].asBool();
      }
    }
    // When the setting could not be read it counts as off and is switched on; a failure of that
    // ends the join.
    if (!arp_on) {
      talvenor::Log(LOG_INFO, "%s:%d Let remote enable arp_ignore", kSrc, __LINE__);
      if (RemoteArpIgnoreSet(response, cred, sess, true) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to set arp_ignore.", kSrc, __LINE__);
        return;
      }
      // Marked just when this request switched it on, so a rollback does not turn off what the
      // host had on before.
      mark_a = true;
    }

    talvenor::Log(LOG_INFO, "%s:%d Let remote register ovs", kSrc, __LINE__);
    Json::Value ovs;
    if (CredWebAPIRequest(response, cred, sess, "ULVO.QXC.Cluster.Member", "registerovs", 1,
                          Json::Value(Json::objectValue), ovs) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to let remote register ovs", kSrc, __LINE__);
      return;
    }
    if (!ovs.isObject() || !ovs["success"].isBool() || !ovs["success"].asBool()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to register ovs, resp [%s]", kSrc, __LINE__, Text(ovs).c_str());
      int code = ovs.isObject() && ovs["error"].isObject() && ovs["error"]["code"].isInt()
                     ? ovs["error"]["code"].asInt()
                     : 0;
      // The remote's 515 is given to the client as 517, the same code as when no OVS interface
      // shows up below. A refusal without a code becomes 401, since 0 would read as success.
      response->SetError(code == 515 ? 517 : (code != 0 ? code : 401), Json::Value());
      talvenor::Log(LOG_ERR, "%s:%d Failed to let remote register ovs", kSrc, __LINE__);
      return;
    }
    // Five seconds unless the host setting says otherwise. Text that is no number gives 0, and a
    // negative number is raised to 0: cast to unsigned as it is, it would become a very long
    // sleep.
    sleep(static_cast<unsigned>(std::max(0, std::atoi(UlvoQXC::HostSetting("member_add_ovs_pause", "5").c_str()))));
    // The new host is given time to be reachable again, as the registration changes its network.
    if (!UlvoQXC::Utils::isHostAlive(addr.Get(), 3, 60)) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to connect remote, tried %u times", kSrc, __LINE__, 60u);
      return;
    }
    talvenor::Log(LOG_INFO, "%s:%d Check remote ovs", kSrc, __LINE__);
    bool has_ovs = false;
    // Up to sixty rounds with a second between them. The bond list is asked for when the Ethernet
    // list shows no OVS interface.
    for (int i = 0; i < 60 && !has_ovs; ++i) {
      has_ovs = RemoteHasOVSInterface(response, cred, sess, "ULVO.Core.Network.Ethernet") ||
                RemoteHasOVSInterface(response, cred, sess, "ULVO.Core.Network.Bond");
      if (!has_ovs) sleep(1);
    }
    if (!has_ovs) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to check remote register ovs", kSrc, __LINE__);
      response->SetError(517, Json::Value());
      return;
    }

    talvenor::Log(LOG_INFO, "%s:%d Start to member add %s", kSrc, __LINE__, addr.Get().c_str());
    // From here the cluster itself is changed. Holding ClusterController keeps a second member add
    // from running its etcd steps at the same time.
    lock.Lock(300, DashLockTable::none, DashLockTable(DashCate::ClusterController, 0));
    if (!lock.IsLocked()) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to lock", kSrc, __LINE__);
      response->SetError(401, Json::Value());
      return;
    }
    // Every category but the one that lock already holds, for the two steps that add and remove
    // the temporary etcd member.
    const DashLockTable others = DashLockTable::allcategory.exclude(DashCate::ClusterController);
    // With one host, etcd would go from one member to two, and two members need both votes: until
    // the new host runs, the store could not commit. With the temporary member there are three,
    // the majority is two, and this host and the temporary one reach it.
    if (GetClusterHostCount() == 1) {
      UlvoQXC::DB::DashLockDBG<LDBG1227> second(300, DashLockTable::none, others,
                                               LockTag("MemberAdd", 1227));
      if (!second.IsLocked()) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to lock", kSrc, __LINE__);
        response->SetError(401, Json::Value());
        return;
      }
      if (UlvoQXC::QXCServiceEtcdHyperCreate() < 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to create etcd hyper service", kSrc, __LINE__);
        response->SetError(401, Json::Value());
        return;
      }
      // Set as soon as the service exists, so that a store which does not come back after it is
      // also rolled back.
      mark_h = true;
      if (!UlvoQXC::QXCIsDashboardWritable(180)) {
        response->SetError(401, Json::Value());
        return;
      }
    }
    std::string initial;
    int rc = etcd.MemberAdd(hostname.Get(), addr.Get(), "2380", initial);
    if (rc != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to add member [%d]", kSrc, __LINE__, rc);
      // A failed add may still have left an entry in etcd's member list, so it is marked for
      // undoing as well. The Host record is marked after a successful add alone.
      mark_e = true;
      response->SetError(401, Json::Value());
      return;
    }
    mark_e = mark_d = true;
    // Undone after the lambda on every path, success included.
    if (UlvoQXC::ReplicaStatusTransform(UlvoQXC::UNPROTECT, UlvoQXC::CANDIDATE, {}) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to transform ReplicaStatus from UNPROTECT to CANDIDATE.", kSrc,
                    __LINE__);
      response->SetError(401, Json::Value());
      return;
    }
    // uuid becomes the new host's id, and it is what the rollback uses to find the Host record.
    if (RemoteJoin(response, cred, sess, import_text, initial, token, addr.Get(), uuid,
                   volume_paths.IsSet() ? volume_paths.Get() : Json::Value()) != 0) {
      return;
    }
    // Read at once, because the steps below write their own codes. What matters is whether it is
    // 700; after a plain success it may still be the code set earlier.
    join_code = response->GetError();
    joined_700 = join_code == 700;
    if (!UlvoQXC::QXCIsDashboardWritable(180)) {
      talvenor::Log(LOG_ERR, "%s:%d Dashboard failed after new member join cluster.", kSrc, __LINE__);
      // A join that ended with 700 keeps that code, and 700 is not rolled back below. After a
      // plain join, 401 is set and the host is taken out again.
      if (!joined_700) response->SetError(401, Json::Value());
      return;
    }
    // Two hosts now means that the cluster had one before, so the temporary etcd member has done
    // its work and goes. It went in under the matching test for one host above.
    if (GetClusterHostCount() == 2) {
      UlvoQXC::DB::DashLockDBG<LDBG1275> third(300, DashLockTable::none, others,
                                              LockTag("MemberAdd", 1275));
      if (!third.IsLocked()) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to lock", kSrc, __LINE__);
        if (!joined_700) response->SetError(401, Json::Value());
        return;
      }
      if (UlvoQXC::QXCServiceEtcdHyperRemove() < 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to remove etcd hyper service", kSrc, __LINE__);
      }
      if (!UlvoQXC::QXCIsDashboardWritable(180)) {
        talvenor::Log(LOG_ERR, "%s:%d Dashboard failed after etcd hyper removed", kSrc, __LINE__);
        if (!joined_700) response->SetError(401, Json::Value());
        return;
      }
      Json::Value self;
      // This host's own record gives the address to register the block interface with; a failure
      // is logged and does not undo the join.
      Dashboard(DashCate::Host, UlvoQXC::DB::DBLocalhostID()).Get(self, K::object);
      if (UlvoQXC::RegisterBlockIF(self[K::management_ip].asString()) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to register block IF", kSrc, __LINE__);
      }
    }
    talvenor::Log(LOG_INFO, "%s:%d Let remote join success", kSrc, __LINE__);
    if (joined_700) {
      response->SetError(700, Json::Value());
    } else {
      Json::Value data(Json::objectValue);
      data["hostid"] = uuid;
      response->SetSuccess(data);
    }
    // Released here on success, ahead of the closing replica event.
    if (lock.UnLock() != 0) talvenor::Log(LOG_ERR, "%s:%d Failed to unlock", kSrc, __LINE__);
    UlvoQXC::ReplicaEventTrigger(true, true);
  }();

  // End of the request, on every path.
  if (UlvoQXC::ReplicaStatusTransform(UlvoQXC::CANDIDATE, UlvoQXC::UNPROTECT, {}) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to transform ReplicaStatus from CANDIDATE to UNPROTECT.", kSrc,
                  __LINE__);
  }
  const int code = response->GetError();
  // 0 and 700 both mean that the host is in the cluster; any other code undoes the marked steps.
  if (code != 0 && code != 700) {
    talvenor::Log(LOG_WARNING, "%s:%d Rollback", kSrc, __LINE__);
    // The etcd member goes before the temporary one. The other way round, this host would be left
    // with a member that may not be running, one vote of the two needed, and the store could not
    // commit its own repair.
    if (mark_e) {
      etcd.MemberRemoveUnstarted();
      std::string id;
      // Finds a member that did start or kept its entry, by its address and peer port. Its id map
      // entry is removed before the member itself.
      if (etcd.GetIDByIpPort(id, addr.Get(""), "2380") == 0 && !id.empty()) {
        talvenor::Log(LOG_WARNING, "%s:%d Rollback etcd: %s", kSrc, __LINE__, id.c_str());
        if (UlvoQXC::DB::DBUpdateIdMap(id, "") != 0) {
          talvenor::Log(LOG_ERR, "%s:%d Failed to remove id map [%s]", kSrc, __LINE__, id.c_str());
        }
        if (etcd.MemberRemove(id) != 0) {
          talvenor::Log(LOG_ERR, "%s:%d Failed to remove member[%s]", kSrc, __LINE__, addr.Get("").c_str());
        }
      }
    }
    if (mark_h) {
      talvenor::Log(LOG_WARNING, "%s:%d Rollback hyper", kSrc, __LINE__);
      UlvoQXC::QXCServiceEtcdHyperRemove();
      if (!UlvoQXC::QXCIsDashboardWritable(180)) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to rollback hyper, etcd maybe crashed", kSrc, __LINE__);
      }
    }
    if (mark_d) {
      talvenor::Log(LOG_WARNING, "%s:%d Rollback dashboard host: %s", kSrc, __LINE__, uuid.c_str());
      // The id is checked before it is used as a key, since with an import it comes from the other
      // host's data: what is removed must be exactly one entry below Host.
      if (!UlvoQXC::DB::IsValidKeySegment(uuid) ||
          Dashboard(DashCate::Host, UlvoQXC::DB::kSkipPath).RmDirForce(uuid) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to rollback dashboard host: %s", kSrc, __LINE__, uuid.c_str());
      }
    }
    if (mark_a) {
      // The rollback's own request must not replace the answer's code.
      UlvoQXC::ReplicaEventTrigger(false, false);
      ULVO::APIResponse scratch;
      if (RemoteArpIgnoreSet(&scratch, credential.cred(), credential.sess(), false) != 0) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to unset arp_ignore.", kSrc, __LINE__);
      }
    } else {
      UlvoQXC::ReplicaEventTrigger(false, false);
    }
  }
  // Comes after the rollback, which still uses the login to switch arp_ignore back.
  credential.Release();
}

namespace {

// The host of repository `repo_id` ("" when it has no record).
std::string RepoHostOf(const std::string& repo_id) {
  // A malformed id, a missing record and a read failure all give "", so a caller cannot tell them
  // apart and has to choose what an unknown host means.
  Json::Value repo;
  if (!UlvoQXC::DB::IsValidKeySegment(repo_id) ||
      Dashboard(DashCate::Repository, repo_id).Get(repo, K::object) != 0 || !repo.isObject())
    return "";
  return repo[K::host_id].asString();
}

// Deletes the replication plans whose DR repository is on host `host_id`,
// which leaves the cluster: each on the host of its guest's repository
// (the plan's own half there; the DR half goes with the host that leaves),
// so that no plan is left sending toward a repository that is no more. A
// plan whose guest lies on that host too is only forgotten (both halves go
// with the host). Plans of the host's own guests toward other hosts stay:
// their DR copies are what a failover needs. False with the reason stated
// (talvenor::SetReason) when a plan could not be deleted; the plans deleted
// before it stay deleted.
bool DropPlansTowardHost(const std::string& host_id) {
  std::vector<std::string> ids;
  if (UlvoQXC::ReplicaIdsGetByHost(host_id, ids) != 0) {
    talvenor::SetReason("the replication plans of the cluster cannot be read");
    return false;
  }
  for (const auto& protect_id : ids) {
    Json::Value plan, guest;
    if (Dashboard(DashCate::GuestReplica, protect_id).Get(plan, K::object) != 0 ||
        !plan.isObject())
      continue;
    const std::string dr_repo = plan[K::dr_repo_id].asString();
    std::string dr_host = RepoHostOf(dr_repo);
    // A DR repository whose record is gone no longer tells its host, so the plan's own note of it
    // is used. A plan without a DR repository keeps "" here and is passed over.
    if (dr_host.empty() && !dr_repo.empty()) dr_host = plan[K::dr_host_id].asString();
    if (dr_host != host_id) continue;
    const std::string guest_id = plan[K::guest_id].asString();
    std::string main_host;
    if (UlvoQXC::DB::IsValidKeySegment(guest_id) &&
        Dashboard(DashCate::Guest, guest_id).Get(guest, K::object) == 0 && guest.isObject())
      main_host = RepoHostOf(guest[K::repository_id].asString());
    // With the guest, its repository or that repository's host unknown, there is no host to ask
    // for the deletion, so the plan's record is removed from the store directly, as it is when the
    // guest is on the leaving host.
    if (main_host.empty() || main_host == host_id) {
      if (Dashboard(DashCate::GuestReplica, protect_id).RmDirForce() != 0) {
        talvenor::SetReason("the replication plan [" + protect_id + "] toward host [" + host_id +
                            "] could not be removed from the cluster store");
        return false;
      }
      talvenor::Log(LOG_NOTICE, "%s:%d Replication plan [%s] toward host [%s] forgotten with it",
                    kSrc, __LINE__, protect_id.c_str(), host_id.c_str());
      continue;
    }
    // The plan is named together with its guest, and all three flags are false: neither the data
    // nor the DR side is claimed to be deleted already.
    Json::Value p(Json::objectValue);
    p["protect_id"] = protect_id;
    p["guest_id"] = guest_id;
    p["is_data_deleted"] = false;
    p["is_drsite_deleted"] = false;
    p["is_polling"] = false;
    UlvoQXC::WebapiFunctor del("ULVO.QXC.GuestReplica", 1);
    UlvoDRCore::Response answer;
    // An empty destination means this host; otherwise the host with the guest's repository does
    // the deletion.
    del("delete", p, answer, main_host == UlvoQXC::DB::DBLocalhostID() ? "" : main_host);
    if (!answer.isSuccess()) {
      talvenor::Log(LOG_ERR, "%s:%d Replication plan [%s] toward host [%s] not deleted on host "
                    "[%s]: %s", kSrc, __LINE__, protect_id.c_str(), host_id.c_str(),
                    main_host.c_str(), answer.toLogStr().c_str());
      talvenor::SetReason("the replication plan [" + protect_id + "] toward the host's repository "
                          "was not deleted on host [" + main_host + "] (" +
                          UlvoQXC::SenderFailureReason(answer) +
                          "): delete the plan first, or start that host and try again");
      return false;
    }
    talvenor::Log(LOG_NOTICE, "%s:%d Replication plan [%s] toward host [%s] deleted on host [%s]",
                  kSrc, __LINE__, protect_id.c_str(), host_id.c_str(), main_host.c_str());
  }
  return true;
}

}  // namespace

// Takes another host out of the cluster: replication plans toward it go first, then under the lock
// DisjoinHost removes its records and its etcd member, and at last the cluster credential and CA
// are renewed so that what the departed host holds is replaced. Bad parameters skip the first
// block and are answered with 402 after the lock is taken.
void ClusterAPI::Disjoin(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  auto hostid = request->GetAndCheckString("hostid", ULVO::PARAM_REQUIRED, UlvoQXC::Utils::IsNotEmpty);
  auto reserve = request->GetAndCheckBool("reserve_repo_data", ULVO::PARAM_OPTIONAL);
  auto remain = request->GetAndCheckBool("remain_operational", ULVO::PARAM_OPTIONAL);
  // No replication plan is left toward the repositories that go. The plans
  // are deleted before the cluster-wide lock is taken (each delete takes
  // its plan's lock), once the host may be removed.
  if (!hostid.IsInvalid() && hostid.IsSet() && !remain.IsInvalid() &&
      UlvoQXC::DB::IsValidKeySegment(hostid.Get()) &&
      hostid.Get() != UlvoQXC::DB::DBLocalhostID()) {
    // Asked before the plans are deleted, so a host that may not leave does not lose them. It is
    // asked again under the lock, because the cluster may have changed in between.
    UlvoQXC::QXCResult can = UlvoQXC::HostCanRemove(hostid.Get(), remain.Get(false));
    if (can.code != 0) {
      SetResult(response, can);
      return;
    }
    if (!DropPlansTowardHost(hostid.Get())) {
      talvenor::Log(LOG_ERR, "%s:%d Host [%s] not removed: a replication plan toward it stays",
                    kSrc, __LINE__, hostid.Get().c_str());
      response->SetError(502, Json::Value());
      return;
    }
  }
  UlvoQXC::DB::DashLockDBG<LDBG1544> lock(60, DashLockTable::none, DashLockTable::allcategory,
                                         LockTag("Disjoin", 1544));
  if (!lock.IsLocked()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock", kSrc, __LINE__);
    response->SetError(403, Json::Value());
    return;
  }
  if (hostid.IsInvalid() || !hostid.IsSet() || reserve.IsInvalid() || remain.IsInvalid() ||
      !UlvoQXC::DB::IsValidKeySegment(hostid.Get())) {
    response->SetError(402, Json::Value());
    return;
  }
  const std::string id = hostid.Get();
  // This host cannot be taken out through itself; RemoveCluster handles that once it is the last
  // one.
  if (id == UlvoQXC::DB::DBLocalhostID()) {
    talvenor::Log(LOG_ERR, "%s:%d Can't disjoin localhost", kSrc, __LINE__);
    response->SetError(402, Json::Value());
    return;
  }
  std::string member_id, name, ip;
  bool has_name = false, has_ip = false;
  if (!ReadHostInfo(id, member_id, name, ip, has_name, has_ip)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to disjoin[%s,%s,%d,%d]", kSrc, __LINE__, id.c_str(),
                  member_id.c_str(), has_name ? 1 : 0, has_ip ? 1 : 0);
    response->SetError(500, Json::Value());
    return;
  }
  UlvoQXC::QXCResult can = UlvoQXC::HostCanRemove(id, remain.Get(false));
  if (can.code != 0) {
    SetResult(response, can);
    return;
  }
  // Below 0 is a local failure, answered as 502. Above 0 is a refusal code from the leaving host,
  // passed on as it is.
  int rc = DisjoinHost(member_id, id, name, ip, reserve.Get(false), remain.Get(false), false);
  if (rc < 0) {
    response->SetError(502, Json::Value());
    return;
  }
  if (rc > 0) {
    response->SetError(rc, Json::Value());
    return;
  }
  UlvoQXC::QXCResult group = UlvoQXC::vgConfHostGroupClear(id);
  if (group.code != 0) {
    SetResult(response, group);
    return;
  }
  // A host removed while it is stopped learns it from this notice at its
  // next start; it is made with the credential the host still holds, so
  // before the renewal.
  if (UlvoQXC::RemovalNoticeWrite(id) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Removal of host [%s] not noted: started again, it waits for "
                  "the cluster", kSrc, __LINE__, id.c_str());
  // A member that does not take the new credential (down) does not hold
  // back the CA's re-key: the removed host's CA goes from every member that
  // answers either way.
  std::set<std::string> missed;
  // A result below 0 means that some members did not take the new credential; missed then names
  // them as far as they are known.
  const bool renewed = UlvoQXC::QXCDBClusterSessionRenewNoLock(&missed) >= 0;
  if (!renewed) talvenor::Log(LOG_ERR, "%s:%d Failed to renew cluster session", kSrc, __LINE__);
  // The departed host's requests for disk exports go with it.
  if (UlvoQXC::DiskExportForgetHost(id) != 0)
    talvenor::Log(LOG_ERR, "%s:%d Export requests of host [%s] not withdrawn", kSrc, __LINE__,
                  id.c_str());
  // Below 0 the re-key failed here, above 0 some members still have a stage to finish, and 0
  // leaves nothing open. It runs even when the credential's renewal failed.
  const int rekeyed = UlvoQXC::vgAuthRenew();
  if (!renewed || rekeyed < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to renew libvirt auth", kSrc, __LINE__);
    Json::Value why(Json::objectValue);
    std::string names;
    why["must_readd"] = Json::Value(Json::arrayValue);
    for (const auto& m : missed) {
      const std::string name = UlvoQXC::Utils::HostNameOrId(m);
      // A member with a known name shows as "node3 (id)", one without as its id alone. must_readd
      // carries the bare ids for a program to use.
      names += (names.empty() ? "" : ", ") + (name.empty() || name == m ? m : name + " (" + m + ")");
      why["must_readd"].append(m);
    }
    if (names.empty()) names = "a member down; the log names it";
    why["reason"] =
        !renewed ? "the host was removed, but member(s) [" + names + "] did not take the new "
                   "cluster credential (down): each must be removed and added again; started, "
                   "it starts none of its services and says so"
                 : std::string("the host was removed, but this host could not re-key the cluster "
                               "CA (the log says why): the next removal tries again");
    if (rekeyed > 0) why["ca_rekey_pending"] = true;
    // The host is already out of the cluster here. 504 with its reason tells what is left to be
    // done by hand, so repeating the same request is not the cure.
    response->SetError(504, why);
    return;
  }
  // Members that missed a stage of the re-key finish it at their next start.
  Json::Value done;
  // done stays null when nothing is pending, so the success then carries no data.
  if (rekeyed > 0) done["ca_rekey_pending"] = true;
  UlvoQXC::QXCCompatRecordBroadcastUpdateByNXInfo(true);
  UlvoQXC::TalvenorPkgCompatRecordBroadcastUpdate(1, true);
  UlvoQXC::QXCCheckRemoveIncompatibleUpgrading();
  // One host is left, so the block interface goes and the cluster address returns to loopback, as
  // ForceNewCluster sets it. Failures are logged; the removal itself stands.
  if (GetClusterHostCount() == 1) {
    if (UlvoQXC::UnRegisterBlockIFAll() != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to UnRegister block IF", kSrc, __LINE__);
    }
    if (UlvoQXC::QXCHostUpdateIP("127.0.0.1", false) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to update cluster ip to [%s]", kSrc, __LINE__, "127.0.0.1");
    }
  }
  talvenor::Log(LOG_INFO, "%s:%d Let remote disjoin success", kSrc, __LINE__);
  response->SetSuccess(done);
  if (lock.UnLock() != 0) talvenor::Log(LOG_ERR, "%s:%d Failed to unlock", kSrc, __LINE__);
}

// Takes one host out of the dashboard and out of etcd. The caller must hold the lock over all
// categories, since the cleanup helpers named NoLock take none. Returns 0 when done, -1 on a local
// failure, or the leaving host's own positive code. RemoveCluster calls it for this host with
// skip_member_remove, which leaves the only etcd member alone.
int ClusterAPI::DisjoinHost(const std::string& member_id, const std::string& host_id,
                            const std::string& hostname, const std::string& mgmt_ip, bool reserve,
                            bool remain_operational, bool skip_member_remove) {
  if (member_id.empty() || host_id.empty() || hostname.empty() || mgmt_ip.empty()) {
    talvenor::Log(LOG_ERR, "%s:%d error parameter", kSrc, __LINE__);
    return -1;
  }
  talvenor::Log(LOG_INFO, "%s:%d Start to disjoin [%s,%s,%s,%s,%d,%d,%d]", kSrc, __LINE__,
                member_id.c_str(), host_id.c_str(), hostname.c_str(), mgmt_ip.c_str(), reserve ? 1 : 0,
                remain_operational ? 1 : 0, skip_member_remove ? 1 : 0);
  UlvoETCD::ETCD_CONTROL etcd("127.0.0.1", "2379", "2380", "127.0.0.1:2379", 30);
  bool hyper = false;
  // Passes the result through after undoing the temporary etcd member, and does that just while
  // the leaving host's member is still found by its name.
  auto fail = [&](int result) {
    std::string id;
    if (hyper && etcd.GetID(id, hostname) == 0) {
      talvenor::Log(LOG_WARNING, "%s:%d Rollback hyper", kSrc, __LINE__);
      UlvoQXC::QXCServiceEtcdHyperRemove();
      if (!UlvoQXC::QXCIsDashboardWritable(180)) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to rollback hyper, etcd maybe crashed", kSrc, __LINE__);
      }
    }
    return result;
  };
  // A member that is down leaves directly: etcd admits no temporary member
  // then, and the others keep their quorum without one.
  // A host that stopped cleanly left the store's member list already:
  // nothing to remove there, and no temporary member is needed.
  const bool already_out = !skip_member_remove && host_id != UlvoQXC::DB::DBLocalhostID() &&
                           MemberListed(etcd, member_id) == 0;
  if (already_out) {
    talvenor::Log(LOG_NOTICE, "%s:%d The store member [%s] of host [%s] is not in the store's "
                  "member list (the host left it at a clean stop): nothing to remove there",
                  kSrc, __LINE__, member_id.c_str(), host_id.c_str());
  }
  // The conditions before MemberPeerDown keep its probes, which can take several seconds, for the
  // case where the answer is needed.
  const bool leaving_down = !skip_member_remove && !already_out &&
                            host_id != UlvoQXC::DB::DBLocalhostID() && MemberPeerDown(etcd, member_id);
  if (leaving_down) {
    talvenor::Log(LOG_NOTICE, "%s:%d The store member [%s] of host [%s] is down: removed directly",
                  kSrc, __LINE__, member_id.c_str(), host_id.c_str());
  }
  // With two hosts etcd has two members and needs both, so the store would stop as soon as one
  // leaves. The temporary member makes it three with a majority of two, which the remaining host
  // and the temporary one reach.
  if (GetClusterHostCount() >= 2 && !leaving_down && !already_out) {
    if (UlvoQXC::QXCServiceEtcdHyperCreate() < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to create etcd hyper service", kSrc, __LINE__);
      // A half-made temporary member must not stay in the cluster.
      UlvoQXC::QXCServiceEtcdHyperRemove();
      return -1;
    }
    hyper = true;
    if (!UlvoQXC::QXCIsDashboardWritable(180)) {
      talvenor::Log(LOG_ERR, "%s:%d Dashboard failed after etcd hyper created", kSrc, __LINE__);
      return fail(-1);
    }
  }
  if (host_id == UlvoQXC::DB::DBLocalhostID()) {
    talvenor::Log(LOG_INFO, "%s:%d Disjoin myself, skip send webapi", kSrc, __LINE__);
  } else {
    UlvoDRCore::Request req;
    // A host that stays operational is told to form a one-host cluster of its own through
    // ForceNewCluster, which shuts down just part of its guests' world; otherwise it is told to
    // leave and whether to keep its repository data.
    req.setAPI(remain_operational ? "ULVO.QXC.Cluster" : "ULVO.QXC.Cluster.Member");
    req.setVersion(1);
    req.setTimeout(600);
    if (remain_operational) {
      req.setMethod("force_new_cluster");
      req.addParam("shutdown_remote_guest_only", true);
    } else {
      req.setMethod("disjoin");
      req.addParam("reserve_repo_data", reserve);
    }
    UlvoDRCore::Response resp = UlvoQXC::Sender(host_id).process(req);
    if (!resp.isSuccess()) {
      int code = resp.getErrCode();
      // Here the host must agree, since it is to keep running on its own: if it did not form its
      // own cluster, its records must not be removed from this one.
      if (remain_operational) {
        talvenor::Log(LOG_ERR, "%s:%d Failed to send force new cluster to [%s][%s]", kSrc, __LINE__,
                      host_id.c_str(), talvenor::RedactedText(resp.toJson()).c_str());
        // Any failed answer is a refusal, also one without a code.
        return fail(code > 0 ? code : 502);
      }
      talvenor::Log(LOG_ERR, "%s:%d Failed to send disjoin to [%s][%s]", kSrc, __LINE__,
                    host_id.c_str(), talvenor::RedactedText(resp.toJson()).c_str());
      // 510 and 511 stop the removal. Any other failure is logged and the cleanup goes on, so that
      // a host which is down can be taken out too.
      if (code == 510 || code == 511) return fail(code);
    }
  }
  if (!UlvoQXC::QXCIsDashboardWritable(180)) {
    talvenor::Log(LOG_ERR, "%s:%d etcd maybe crashed after disjoin!", kSrc, __LINE__);
  }
  // From here the records that refer to the host are cleaned, and its own record goes last. Until
  // then ReadHostInfo still finds the host, so a run that failed part way can be tried again.
  if (UlvoQXC::TaskDBCleanupByHost(host_id, false) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to cleanup info of task group which related to host [%s].", kSrc,
                  __LINE__, host_id.c_str());
    return fail(-1);
  }
  if (UlvoQXC::GuestImageOnHostDisjoin(host_id, reserve) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to cleanup image", kSrc, __LINE__);
    return fail(-1);
  }
  if (UlvoQXC::RepoCleanupNoLock(host_id, reserve) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to cleanup repo", kSrc, __LINE__);
    return fail(-1);
  }
  if (UlvoQXC::NetworkOnHostDisjoin(host_id) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to cleanup network", kSrc, __LINE__);
    return fail(-1);
  }
  if (UlvoQXC::QXCDBHostCleanupNoLock(host_id) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to remove host in dashboard[%s]", kSrc, __LINE__, host_id.c_str());
    return fail(-1);
  }
  // Follows the dashboard cleanup. A member that left the list at a clean stop is not removed a
  // second time.
  if (!skip_member_remove && !already_out && etcd.MemberRemove(member_id) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to etcd remove [%s][%s]", kSrc, __LINE__, member_id.c_str(),
                  host_id.c_str());
    return fail(-1);
  }
  // The leaving host's record is gone by now, so a cluster of two counts 1 here. The temporary
  // member goes after the real one: three members, then two, then one, and the remaining host
  // holds a majority of its own at the end.
  if (hyper && GetClusterHostCount() >= 1) {
    if (UlvoQXC::QXCServiceEtcdHyperRemove() < 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to remove etcd hyper service", kSrc, __LINE__);
    }
    if (!UlvoQXC::QXCIsDashboardWritable(180)) {
      talvenor::Log(LOG_ERR, "%s:%d Dashboard failed after etcd hyper created", kSrc, __LINE__);
    }
  }
  if (!skip_member_remove && !UlvoQXC::QXCIsDashboardWritable(180)) {
    talvenor::Log(LOG_ERR, "%s:%d etcd maybe crashed after member remove!", kSrc, __LINE__);
  }
  if (host_id != UlvoQXC::DB::DBLocalhostID() && remain_operational) {
    UlvoQXC::ReplicaReprotectReqChk(false);
  }
  return 0;
}

// Dissolves the cluster on this host. It answers 505 when the service is not enabled and 1006 when
// the package does not run; then the cached state and force choose between a local teardown and
// the full way through RemoveCluster.
void ClusterAPI::Remove(ULVO::APIRequest* request, ULVO::APIResponse* response) {
  bool force = request->GetAndCheckBool("force", ULVO::PARAM_OPTIONAL).Get(false);
  bool reserve = request->GetAndCheckBool("reserve_repo_data", ULVO::PARAM_OPTIONAL).Get(false);
  if (QXCIsEnabled() == 0) {
    response->SetError(505, Json::Value());
    return;
  }
  if (!UlvoQXC::IsTalvenorPkgRunning()) {
    response->SetError(1006, Json::Value());
    return;
  }
  Json::Value cache;
  UlvoQXC::LoadCache(cache, 0, 0);
  // With etcd not running there is no store to lock or clean, so the host is torn down locally.
  // force chooses the same short way, without RemoveCluster's checks and cleanup.
  if (cache[K::state].asString() == UlvoQXC::State::Etcd::notrunning || force) {
    UlvoQXC::QXCHostRemove();
    response->SetSuccess(Json::Value());
    return;
  }
  RemoveCluster(reserve, response);
}

// Takes the last host out in order: it checks that no other host is left and that this one may go,
// cleans the dashboard through DisjoinHost, and then tears down the local setup.
void ClusterAPI::RemoveCluster(bool reserve_repo_data, ULVO::APIResponse* response) {
  const std::string self = UlvoQXC::DB::DBLocalhostID();
  UlvoQXC::DB::DashLockDBG<LDBG1653> lock(60, DashLockTable::none, DashLockTable::allcategory,
                                         LockTag("RemoveCluster", 1653));
  if (!lock.IsLocked()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to lock", kSrc, __LINE__);
    response->SetError(403, Json::Value());
    return;
  }
  // Other hosts have to be taken out with Disjoin first; otherwise they would be left in a cluster
  // whose removal they did not hear of.
  if (GetClusterHostCount() >= 2) {
    talvenor::Log(LOG_ERR, "%s:%d Not allow remove cluster when size > 1", kSrc, __LINE__);
    response->SetError(509, Json::Value());
    return;
  }
  UlvoQXC::QXCResult can = UlvoQXC::HostCanRemove(self, false);
  if (can.code != 0) {
    SetResult(response, can);
    return;
  }
  UlvoQXC::QXCResult group = UlvoQXC::vgConfHostGroupClear(self);
  if (group.code != 0) {
    SetResult(response, group);
    return;
  }
  std::string member_id, name, ip;
  bool has_name = false, has_ip = false;
  if (!ReadHostInfo(self, member_id, name, ip, has_name, has_ip)) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get host info[%s,%s,%d,%d", kSrc, __LINE__,
                  member_id.c_str(), self.c_str(), has_name ? 1 : 0, has_ip ? 1 : 0);
    response->SetError(500, Json::Value());
    return;
  }
  // Not remaining operational and skipping the member removal: the single etcd member cannot be
  // voted out of its own cluster. A failure is logged and the teardown below still follows.
  if (DisjoinHost(member_id, self, name, ip, reserve_repo_data, false, true) < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to disjoin [%s,%s,%s,%s]", kSrc, __LINE__, member_id.c_str(),
                  self.c_str(), name.c_str(), ip.c_str());
  }
  // Must come before QXCHostRemove, because the lock lives in the dashboard that this call takes
  // down.
  if (lock.UnLock() != 0) talvenor::Log(LOG_ERR, "%s:%d Failed to unlock", kSrc, __LINE__);
  UlvoQXC::QXCHostRemove();
  response->SetSuccess(Json::Value());
}

}  // namespace UlvoQXCWebAPI
