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

}  // namespace UlvoQXC
