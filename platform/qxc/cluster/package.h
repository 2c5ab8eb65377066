// The product package ("Talvenor") of a host: its local state record, its
// package file, and the remote package calls member add uses toward a host
// that is not yet a member (through a credential login).
//
// Local record: <root>/etc/talvenor/package.json, the compatibility record
// ({"version","latest","compatible","latest_compatible"}, records.h) plus
// {"installed": bool, "running": bool, "volume": text}. A host without the
// file, or without those members, runs the build's own package, installed
// and running.
//
// Remote calls go to the nxoapi module's "ULVO.Core.Package" methods
// (status, upload, install, clean, start) of the other host.
//
// Thread safety: every call reads or rewrites the record file whole, or is
// one request; callers on one host do not change the record concurrently.
#pragma once

#include <json/json.h>

#include <string>

#include "cred/cred.h"
#include "qxc/store/records.h"

namespace UlvoQXC {

struct TalvenorPkgState {
  bool installed = true;
  bool running = true;
  std::string version;  // installed version text
  std::string volume;   // volume it is installed on ("" for the build's own)
};

// Reads the record. Negative when the file exists but does not parse.
int TalvenorPkgStateGet(TalvenorPkgState& state);
// True when the package is installed and running here.
bool IsTalvenorPkgRunning();
bool IsTalvenorPkgInstalled();
// Merges `changes` into the record (root, 0644). Negative on failure.
int TalvenorPkgStateSet(const Json::Value& changes);

// The package file this host hands to others
// (<root>/var/lib/talvenor/package/Talvenor.tpkg: {"package","version"}),
// written from the installed version when absent. Negative on failure.
int TalvenorPkgFile(std::string& path);

// Receiving side (nxoapi). Upload: keeps the stored upload as
// <root>/var/lib/talvenor/package/upload/<tmp>.tpkg; -2 when it is not a
// package file. Install: from an upload onto a volume ("/volumeN" present
// under the root): installed, stopped, its version; -2 for a bad volume or
// package. Clean: drops the upload. Start: running (negative when not
// installed).
int TalvenorPkgUploadAccept(const std::string& stored_path, std::string& tmp);
int TalvenorPkgInstallFrom(const std::string& tmp, const std::string& volume);
int TalvenorPkgClean(const std::string& tmp);
int TalvenorPkgStart();

// Sending side, through a login to the other host. 0 on success, -2 when the
// other host refused the package or volume, -1 on any other failure.
int RemotePkgStatus(const ULVOCred* cred, const ULVOCredSess* sess, const std::string& name,
                    bool& installed, bool& running);
int RemotePkgUpload(const ULVOCred* cred, const ULVOCredSess* sess, std::string& tmp);
int RemotePkgInstall(const ULVOCred* cred, const ULVOCredSess* sess, const std::string& tmp,
                     const std::string& volume);
int RemotePkgClean(const ULVOCred* cred, const ULVOCredSess* sess, const std::string& tmp);
int RemotePkgStart(const ULVOCred* cred, const ULVOCredSess* sess, const std::string& name);

// ---- Package API of the cluster module (push between members, records) ----
//
// Installed package: <root>/var/packages/Talvenor/INFO, key="value" lines
// (package, version, firmware), written by an install. Without it the build's
// own package: the record's version, firmware = this host's NAS OS version.

// One version value; its text form is what answers carry.
class TalvenorPkgVer {
 public:
  TalvenorPkgVer() = default;
  explicit TalvenorPkgVer(const std::string& text) : v_(text) {}
  bool IsValid() const { return v_.isValid(); }
  std::string ToString() const { return v_.str(); }
  bool operator<(const TalvenorPkgVer& o) const { return v_ < o.v_; }

 private:
  PkgVersion v_;
};

// Package, firmware and NAS operating system versions of this host.
struct TalvenorPkgInfo {
  TalvenorPkgVer version, firmware, nxo_version;
};

// The package compatibility record (etc/talvenor/package.json members
// version, latest, compatible, latest_compatible).
struct TalvenorPkgCompatibilityRecord {
  TalvenorPkgVer pkg_version, pkg_version_latest, pkg_compatible, pkg_compatible_latest;
  // Set a latest value; false (nothing changed) for a text that is no version.
  bool SetVerLatest(const std::string& text);
  bool SetCompLatest(const std::string& text);
};

// 0 with the versions; -2 when the package is not installed, other negative
// values when they cannot be read.
int TalvenorPkgInfoGet(TalvenorPkgInfo& info);
// Reads the record; negative when it cannot be read.
int TalvenorPkgCompatRecordGet(TalvenorPkgCompatibilityRecord& rec);
// Stores the latest values of `rec`, each only when newer than the stored
// one (a reset lets them go down again). Negative on failure (failure
// switch "TalvenorPkgCompatRecordUpdate", qxc/store/faults.h).
int TalvenorPkgCompatRecordUpdate(const TalvenorPkgCompatibilityRecord& rec);
// Sets the latest values back to the installed package's own.
int TalvenorPkgCompatRecordReset();

// Pushing this host's package file to member `host_id` (its Host record,
// the cluster credential): upload through its "ULVO.QXC.Utils" upload (the
// task id names the stored file there), install through its nxoapi
// "ULVO.Core.Package" install {task_id, volume_path}, then its
// "ULVO.QXC.Utils" upload_clean. Each true on success.
bool TalvenorPkgPushUpload(const std::string& host_id, std::string& task_id);
bool TalvenorPkgPushInstall(const std::string& host_id, const std::string& task_id,
                            const std::string& volume_path);
bool TalvenorPkgPushClean(const std::string& host_id, const std::string& task_id);

// Receiving side of the push (nxoapi): installs the package file an upload
// task id names (upload task store var/lib/talvenor/qxc/uploads/<id>.json,
// {"task_id","path"}) onto a volume. -2 for a bad task id, file or volume.
int TalvenorPkgInstallFromTask(const std::string& task_id, const std::string& volume);

// Installs the package here when it is not installed: from the package file
// `path` ("" : this host's kept package file, var/lib/talvenor/package/
// Talvenor.tpkg) onto the recorded volume, else the first "/volumeN" under
// the root. 0 when installed afterwards (also when it already was).
int TalvenorPkgInstallIfNeeded(const std::string& path);

}  // namespace UlvoQXC
