// Moving virtual disks between repositories of the cluster (see
// disk_mover.h): the copy thread that streams a disk to the destination host
// over a DR-node credential's session, the destination's intake of the
// received file, and the move of a guest's configuration.
#include "guestlib/front/disk_mover.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "cred/cred.h"
#include "drcore/node_creds.h"
#include "guestlib/records/guest.h"
#include "guestlib/records/vdisk.h"
#include "qxc/cluster/membership.h"
#include "qxc/store/dashboard.h"
#include "qxc/storage/disk_clone.h"
#include "qxc/storage/disk_format.h"
#include "qxc/store/faults.h"
#include "qxc/peer/sender.h"
#include "qxc/store/records.h"
#include "qxc/store/validators.h"
#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {
namespace {

namespace _k = DB::_k;
using DB::DashCate;
using DB::Dashboard;

constexpr char kFile[] = "disk_mover.cc";
// Whole-transfer bound of one disk copy (a large disk over a slow link).
constexpr int kCopyTimeoutSec = 7 * 24 * 3600;
constexpr int kConnectTimeoutSec = 10;
// The failure recorded for a copy that got no answer from the destination.
constexpr int kCopyFailed = 500;

// One running copy of a source disk.
struct Copy {
  std::thread thread;
  std::atomic<bool> stop{false};
};

std::mutex g_mu;
std::map<std::string, std::unique_ptr<Copy>> g_copies;

// What the transfer callback needs to publish the job's progress.
struct Progress {
  std::string src_id;
  unsigned long long total = 0;
  unsigned long long done = 0;
  Copy* copy = nullptr;
  std::chrono::steady_clock::time_point last;
};

int OnTransfer(void* p, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
  auto* pr = static_cast<Progress*>(p);
  if (pr->copy->stop.load()) return 1;
  auto now = std::chrono::steady_clock::now();
  if (ultotal <= 0 || now - pr->last < std::chrono::milliseconds(500)) return 0;
  pr->last = now;
  // Bytes sent scaled to the disk's used size (the body also carries the
  // form fields, so the file's share is a little below the whole).
  unsigned __int128 scaled = static_cast<unsigned __int128>(pr->total) *
                             static_cast<unsigned long long>(ulnow) /
                             static_cast<unsigned long long>(ultotal);
  pr->done = static_cast<unsigned long long>(scaled > pr->total ? pr->total : scaled);
  vDiskAsyncJobProgressSet(pr->src_id, 0, pr->total, pr->done, true, false);
  return 0;
}

// The destination's verdict on a finished transfer: 0, its error code, or
// kCopyFailed when no web-API answer came.
int Verdict(bool sent, const std::string& body) {
  if (!sent) return kCopyFailed;
  Json::Value out;
  if (!talvenor::JsonParse(body, &out) || !out.isObject()) return kCopyFailed;
  if (out["success"].asBool()) return 0;
  const Json::Value& code = out["error"]["code"];
  return code.isInt() && code.asInt() > 0 ? code.asInt() : kCopyFailed;
}

void RunCopy(Copy* copy, std::unique_ptr<ULVO::CredRequest> call, Progress progress,
             std::string new_id) {
  CURL* h = call->GetCurlHandler();
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnTransfer);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
  CURLcode cc;
  {
    // The disk file is root's; curl opens it when the body starts.
    talvenor::ScopedRootIds root;
    cc = curl_easy_perform(h);
  }
  long status = 0;
  if (cc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  int err = Verdict(cc == CURLE_OK && status == 200, call->GetResponse());
  if (err == 0) {
    talvenor::Log(LOG_INFO, "%s:%d Disk [%s] copied as [%s]", kFile, __LINE__,
                  progress.src_id.c_str(), new_id.c_str());
  } else {
    talvenor::Log(LOG_ERR, "%s:%d Copy of disk [%s] as [%s] failed: %d (%s, HTTP %ld) %s", kFile,
                  __LINE__, progress.src_id.c_str(), new_id.c_str(), err, curl_easy_strerror(cc),
                  status, talvenor::LogText(call->GetResponse(), 256).c_str());
  }
  if (!copy->stop.load())
    vDiskAsyncJobProgressSet(progress.src_id, err, progress.total,
                             err == 0 ? progress.total : progress.done, false, false);
}

// The Repository object of `repo_id`; false when unreadable.
bool MoverRepoObject(const std::string& repo_id, Json::Value& repo) {
  return Dashboard(DashCate::Repository, repo_id).Get(repo, _k::object) == 0 && repo.isObject();
}

bool IsLocalRepo(const Json::Value& repo) {
  const std::string self = DB::DBLocalhostID();
  return self != DB::kErrorPath && repo[_k::host_id].isString() &&
         repo[_k::host_id].asString() == self;
}

// Copies the open file `in` to a new file `to` (0600), synced. 0 or -EIO
// (nothing left at `to`).
int CopyInto(int in, const std::string& to, unsigned long long size) {
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return -EIO;
  off_t off = 0;
  bool ok = true;
  while (ok && static_cast<unsigned long long>(off) < size) {
    ssize_t n = sendfile(out, in, &off, 1 << 30);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
  }
  ok = ok && fsync(out) == 0;
  ok = close(out) == 0 && ok;
  if (!ok) unlink(to.c_str());
  return ok ? 0 : -EIO;
}

// The received image must be a plain qcow2 file: no backing file and no
// external data file, which would make the disk read another file here.
bool PlainQcow2(const Json::Value& info) {
  return info["format"].asString() == "qcow2" && !info.isMember("backing-filename") &&
         !info.isMember("full-backing-filename") &&
         !info["format-specific"]["data"].isMember("data-file") &&
         info["virtual-size"].isUInt64();
}

// The source side of a move: the disk's file at `path` (a regular file,
// not a link) and the DR node credential to send with (`info.cred_id`, else
// the node's last; its session in *session), logged when either is missing.
bool SourceReady(const std::string& src_id, const std::string& path,
                 const _tag_iscsi_remote_clone_info_& info, std::string* session) {
  talvenor::ScopedRootIds root;
  struct stat st;
  if (path.empty() || lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    talvenor::Log(LOG_ERR, "%s:%d No file for disk [%s]", kFile, __LINE__, src_id.c_str());
    return false;
  }
  std::string node;
  bool found = UlvoDRCore::GetNodeCreds().Find(info.node_id, info.cred_id, &node, session);
  if (!found || (!info.node_id.empty() && node != info.node_id)) {
    talvenor::Log(LOG_ERR, "%s:%d No credential [%s] of node [%s]", kFile, __LINE__,
                  talvenor::LogText(info.cred_id).c_str(), talvenor::LogText(info.node_id).c_str());
    return false;
  }
  return true;
}

// Prepares the destination's "ULVO.QXC.VDisk.Move" "receive" with the
// session `session`, `params` and the file at `path` as upload: true when
// the request is ready to be sent.
// `name_ip`, when set, is the address the destination's member certificate
// names (its cluster address, when `conn` is its storage address).
bool MoveRequestPrepare(ULVO::CredRequest& call, const UlvoDRNode::Conn& conn,
                        const std::string& name_ip, const std::string& session,
                        const Json::Value& params, const std::string& path) {
  ULVOCred* cred = ULVOCredAlloc();
  ULVOCredSess* sess = ULVOCredSessAlloc();
  bool ready = cred && sess && ULVOCredItemSetProtocol(cred, conn.protocol.c_str()) == 0 &&
               ULVOCredItemSetHost(cred, conn.addr.c_str()) == 0 &&
               ULVOCredItemSetPort(cred, conn.port) == 0 &&
               ULVOCredSessItemSetAccessToken(sess, session.c_str()) == 0 &&
               ULVO::CredRequest::CreateWebAPIRequest(call, cred, sess, "ULVO.QXC.VDisk.Move", 1,
                                                      "receive", params) &&
               call.IsMemberCall() && call.SetMemberIdentity(name_ip) &&
               call.SetUploadFile(path, "file") && call.SetEncryptMode(2) &&
               call.SetResponseTimeout(kCopyTimeoutSec);
  ULVOCredSessFree(sess);
  ULVOCredFree(cred);
  return ready;
}

// The connection to the host of repository `repo_id` for a disk move: over
// member TLS to its Host record's address (or its storage address `info`
// names, the certificate then checked for the cluster address, in
// *name_ip), whatever connection the node credential records (one made by
// an older host may be plain http). Not valid, logged, when there is none.
UlvoDRNode::Conn DestinationConn(const std::string& repo_id,
                                 const _tag_iscsi_remote_clone_info_& info, std::string* name_ip) {
  name_ip->clear();
  Json::Value repo;
  if (!MoverRepoObject(repo_id, repo) || !repo[_k::host_id].isString()) {
    talvenor::Log(LOG_ERR, "%s:%d Unknown repository [%s]", kFile, __LINE__, repo_id.c_str());
    return UlvoDRNode::Conn();
  }
  UlvoDRNode::Conn conn = Sender(repo[_k::host_id].asString()).getConn();
  if (conn.isValid() && !info.storage_ip.empty() && info.storage_ip != conn.addr) {
    *name_ip = conn.addr;
    conn.addr = info.storage_ip;
  }
  return conn;
}

}  // namespace

int vDiskMigrateNonBlocking(const std::string& src_id, const std::string& repo_id,
                            const _tag_iscsi_remote_clone_info_& info, std::string& new_id) {
  int rc = 0;
  if (FaultTake("vDiskMigrateNonBlocking", &rc)) return rc;
  if (!Utils::isUUID(src_id) || !Utils::isUUID(repo_id)) return -1;
  Json::Value rec;
  tagVDisk disk;
  if (Dashboard(DashCate::vDisk, src_id).Get(rec, _k::object) != 0 || !rec.isObject() ||
      vDiskGet(src_id, disk) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Unknown disk [%s]", kFile, __LINE__, src_id.c_str());
    return -1;
  }
  // The receiver takes plain qcow2 images only; a raw disk is never sent
  // to be read as one, whatever its first bytes.
  if (vDiskRecordedFormat(rec) != "qcow2") {
    talvenor::Log(LOG_ERR, "%s:%d Disk [%s] is no qcow2 disk: it does not move", kFile, __LINE__,
                  src_id.c_str());
    return -1;
  }
  const std::string path = vDiskPath(src_id);
  std::string session;
  if (!SourceReady(src_id, path, info, &session)) return -1;
  std::string name_ip;
  UlvoDRNode::Conn conn = DestinationConn(repo_id, info, &name_ip);
  if (!conn.isValid()) return -1;

  new_id = Utils::GenerateUUID();
  Json::Value moved = rec;
  moved["vdisk_id"] = new_id;
  moved[_k::repository_id] = repo_id;
  moved["file"] = new_id + ".qcow2";
  Json::Value params(Json::objectValue);
  params["repo_id"] = repo_id;
  params["disk"] = talvenor::JsonToString(moved);

  auto call = std::make_unique<ULVO::CredRequest>();
  bool ready = MoveRequestPrepare(*call, conn, name_ip, session, params, path);
  if (ready) {
    talvenor::ScopedRootIds root;
    ready = call->Process(false, kConnectTimeoutSec);
  }
  if (!ready) {
    talvenor::Log(LOG_ERR, "%s:%d Cannot send disk [%s] to [%s] (error %d)", kFile, __LINE__,
                  src_id.c_str(), talvenor::JsonToString(conn.toJson()).c_str(), call->GetError());
    new_id.clear();
    return -1;
  }

  std::lock_guard<std::mutex> lock(g_mu);
  if (g_copies.count(src_id)) {
    talvenor::Log(LOG_ERR, "%s:%d Disk [%s] is already being moved", kFile, __LINE__,
                  src_id.c_str());
    new_id.clear();
    return -1;
  }
  if (vDiskAsyncJobProgressSet(src_id, 0, disk.used_size, 0, true, false) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to record the move of disk [%s]", kFile, __LINE__,
                  src_id.c_str());
    new_id.clear();
    return -1;
  }
  auto copy = std::make_unique<Copy>();
  Progress progress;
  progress.src_id = src_id;
  progress.total = disk.used_size;
  progress.copy = copy.get();
  progress.last = std::chrono::steady_clock::now();
  copy->thread = std::thread(RunCopy, copy.get(), std::move(call), progress, new_id);
  g_copies[src_id] = std::move(copy);
  talvenor::Log(LOG_INFO, "%s:%d Moving disk [%s] to repository [%s] as [%s]", kFile, __LINE__,
                src_id.c_str(), repo_id.c_str(), new_id.c_str());
  return 0;
}

int vDiskMigrateJobEnd(const std::string& src_id) {
  std::unique_ptr<Copy> copy;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = g_copies.find(src_id);
    if (it == g_copies.end()) return 0;
    copy = std::move(it->second);
    g_copies.erase(it);
  }
  copy->stop = true;
  if (copy->thread.joinable()) copy->thread.join();
  vDiskAsyncJobProgressSet(src_id, 0, 0, 0, false, true);
  return 0;
}

namespace {

// True for a moved disk's record as the source sends it: the disk id `id`
// a UUID, its guest a UUID or "", and its mode, unmap, minor, format and
// type present.
bool MovedDiskValid(const Json::Value& disk, const std::string& id) {
  const Json::Value& guest = disk[_k::guest_id];
  return Utils::isUUID(id) && guest.isString() &&
         (guest.asString().empty() || Utils::isUUID(guest.asString())) &&
         disk[_k::vdisk_mode].isInt() && disk[_k::unmap].isBool() && disk["minor"].isInt() &&
         disk[_k::format].isInt() && disk[_k::type].isInt();
}

// The vDisk record of a received disk in repository `repo_id`, of
// `virtual_size` bytes (read from its image).
Json::Value ReceivedRecord(const Json::Value& disk, const std::string& id,
                           const std::string& repo_id, unsigned long long virtual_size) {
  Json::Value obj(Json::objectValue);
  obj["vdisk_id"] = id;
  obj[_k::repository_id] = repo_id;
  obj[_k::guest_id] = disk[_k::guest_id].asString();
  obj[_k::size] = static_cast<Json::UInt64>(virtual_size);
  obj[_k::vdisk_mode] = disk[_k::vdisk_mode].asInt();
  obj[_k::unmap] = disk[_k::unmap].asBool();
  obj["minor"] = disk["minor"].asInt();
  obj[_k::format] = disk[_k::format].asInt();
  obj[_k::type] = disk[_k::type].asInt();
  obj["file"] = id + ".qcow2";
  obj["file_format"] = "qcow2";
  return obj;
}

}  // namespace

int vDiskMigrateReceive(const Json::Value& disk, const std::string& repo_id,
                        const std::string& file) {
  int rc = 0;
  if (FaultTake("vDiskMigrateReceive", &rc)) return rc;
  if (!disk.isObject() || !Utils::isUUID(repo_id)) return -EINVAL;
  const std::string id = disk["vdisk_id"].isString() ? disk["vdisk_id"].asString() : "";
  if (!MovedDiskValid(disk, id)) return -EINVAL;
  // A disk recorded raw is no qcow2 image, whatever its file holds.
  if (vDiskRecordedFormat(disk) != "qcow2") return -EINVAL;
  Json::Value repo;
  if (!MoverRepoObject(repo_id, repo) || !IsLocalRepo(repo)) return -ENOENT;
  tagVDisk known;
  int got = vDiskGet(id, known);
  if (got == 0) return -EEXIST;
  if (got != -ENOENT) return -EIO;
  const std::string dir = RepoFolder(repo_id);
  if (dir.empty() || file.empty() || file[0] != '/') return dir.empty() ? -EIO : -EINVAL;
  const std::string to = dir + "/" + id + ".qcow2";
  const std::string part = dir + "/." + id + ".qcow2.part";

  talvenor::ScopedRootIds root;
  int in = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (in >= 0) close(in);
    return -EINVAL;
  }
  Json::Value image;
  if (Utils::GetDiskImageInfo(
          "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(in), image) != 0 ||
      !PlainQcow2(image)) {
    talvenor::Log(LOG_ERR, "%s:%d Received file for disk [%s] is no plain qcow2 image", kFile,
                  __LINE__, id.c_str());
    close(in);
    return -EINVAL;
  }
  if (access(to.c_str(), F_OK) == 0) {
    close(in);
    return -EEXIST;
  }
  int copied = CopyInto(in, part, static_cast<unsigned long long>(st.st_size));
  close(in);
  if (copied != 0 || rename(part.c_str(), to.c_str()) != 0) {
    unlink(part.c_str());
    talvenor::Log(LOG_ERR, "%s:%d Failed to store disk [%s] in [%s]", kFile, __LINE__, id.c_str(),
                  dir.c_str());
    return -EIO;
  }
  const Json::Value obj = ReceivedRecord(disk, id, repo_id, image["virtual-size"].asUInt64());
  if (Dashboard(DashCate::vDisk, id).Set(obj, _k::object) != 0) {
    unlink(to.c_str());
    talvenor::Log(LOG_ERR, "%s:%d Failed to record disk [%s]", kFile, __LINE__, id.c_str());
    return -EIO;
  }
  unlink(file.c_str());
  talvenor::Log(LOG_INFO, "%s:%d Received disk [%s] into repository [%s]", kFile, __LINE__,
                id.c_str(), repo_id.c_str());
  return 0;
}

int RepoConfMigrate(const std::string& guest_id, const std::string& repo_id,
                    const Json::Value& conf) {
  int rc = 0;
  if (FaultTake("RepoConfMigrate", &rc)) return rc;
  if (!Utils::isUUID(guest_id) || !Utils::isUUID(repo_id) || !conf.isObject()) return -EINVAL;
  Json::Value repo;
  if (!MoverRepoObject(repo_id, repo) || !repo[_k::host_id].isString()) return -ENOENT;
  const std::string former =
      conf[_k::repository_id].isString() ? conf[_k::repository_id].asString() : "";

  Json::Value local = conf;
  local[_k::repository_id] = repo_id;
  Json::Value p(Json::objectValue);
  p["repo_id"] = repo_id;
  p["guest_id"] = guest_id;
  p["value"] = talvenor::JsonToString(local);
  UlvoDRCore::Response answer;
  const std::string host = IsLocalRepo(repo) ? "" : repo[_k::host_id].asString();
  WebapiFunctor("ULVO.QXC.Repo", 1)("local_conf_set", p, answer, host);
  if (!answer.isSuccess()) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to write guest [%s] config into repo [%s]: %d", kFile,
                  __LINE__, guest_id.c_str(), repo_id.c_str(), answer.getErrCode());
    return -EIO;
  }
  rc = UpdateRecordObject(DashCate::Guest, guest_id, [&](Json::Value& o) {
    o[_k::repository_id] = repo_id;
    return 0;
  });
  if (rc != 0) {
    // The copy just written in the destination stays as an orphan file
    // there; the guest still names its former repository.
    talvenor::Log(LOG_ERR, "%s:%d Failed to set repo [%s] on guest [%s]: %d", kFile, __LINE__,
                  repo_id.c_str(), guest_id.c_str(), rc);
    return rc < 0 ? rc : -EIO;
  }
  Json::Value old;
  if (!former.empty() && former != repo_id && Utils::isUUID(former) &&
      MoverRepoObject(former, old) && IsLocalRepo(old)) {
    const std::string dir = RepoFolder(former);
    talvenor::ScopedRootIds root;
    for (const char* suffix : {".json", ".vdisks.json", ".vnics.json"}) {
      const std::string f = dir + "/guests/" + guest_id + suffix;
      if (!dir.empty() && unlink(f.c_str()) != 0 && errno != ENOENT)
        talvenor::Log(LOG_WARNING, "%s:%d Failed to remove [%s]", kFile, __LINE__, f.c_str());
    }
  }
  return 0;
}

}  // namespace UlvoQXC
