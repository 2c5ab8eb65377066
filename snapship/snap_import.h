// The import job: brings the snapshots of an export file into a destination
// folder with `btrfs receive`, adds their metadata sections to a metadata
// file, and reports progress, end state and the imported snapshot names in
// the job's status file. The job is named by a receive token that the
// receiving host issued for the destination; it is checked and locked in one
// step before anything is received and removed when the job ends.
//
// Only a file whose first record is the integrity record is imported; the
// listing of snapshot names also reads files without it. The file is read
// once: its streams are received into a holding folder under the token's
// working folder at the volume root (holdingDir: never inside the
// destination) while the same bytes are hashed, and the snapshots are moved
// into place and their metadata sections written only after the whole-file
// MD5 matches. Each receive is confined to the holding folder. A mismatch,
// failure or stop deletes the holding folder, so nothing of the file ever
// appears at the destination unless the digest matched.
//
// Thread safety: importSnap runs in a job process of its own (it installs
// process-wide signal handlers); the other operations may run anywhere.
#pragma once

#include <string>
#include <vector>

#include "snapship/snap_import_export_decorator.h"
#include "snapship/sync_status.h"

namespace UlvoBtrfsReplicaCore {

class SnapImport {
 public:
  SnapImport() = default;
  virtual ~SnapImport() = default;
  SnapImport(const SnapImport&) = delete;
  SnapImport& operator=(const SnapImport&) = delete;

  // Checks the destination's free space against the file's size and
  // prepares the status (state 0, sync_size 0, total_sync_size = file size):
  // 0, 1, 14 (empty argument), 21 (not enough space).
  int prepareToImport(const std::string& token, const std::string& importFile,
                      const std::string& destination);

  // Appends the snapshot names the file holds, in file order; 0 or a code.
  int getImportFileSnapshotNames(std::vector<std::string>& names, const std::string& importFile);

  // Runs the job. 0, or: 1 bad parameters / unreadable file, 18 the run
  // could not start, 32/40/41 the token was refused, 31 no or wrong
  // integrity record, 30 version refused, 13/21 receive failures, ... A stop
  // request removes the snapshot being received and its metadata section,
  // writes state 3, removes the token and ends the process with 250.
  int importSnap(const std::string& token, const std::string& receiveDir,
                 const std::string& snapshotDir, const std::string& importFile,
                 const std::string& metaFile, std::vector<std::string>& importedSnapshots);

  // Records the job's start and checks and locks the token: 0, 18, or the
  // token's refusal code.
  int beforeImportSnap(const std::string& token);
  int doImportSnap(const std::string& token, const std::string& receiveDir,
                   const std::string& snapshotDir, const std::string& importFile,
                   const std::string& metaFile, std::vector<std::string>& importedSnapshots);

  virtual SnapImportExportFactory* getImportExoprtFactory();

  // The folder the job with `token` receives into:
  // "<recv_vol_path>/@sharesnap_receiving/<token>/import", the token's
  // volume read from the token map; empty when the token has none.
  static std::string holdingDir(const std::string& token);
  // Deletes `dir` and everything in it (subvolumes, folders, files) without
  // following any link; a link or file in its place is removed itself. True
  // when it is gone (or never existed).
  static bool removeHoldingDir(const std::string& dir);

 protected:
  SyncStatus status;
};

}  // namespace UlvoBtrfsReplicaCore
