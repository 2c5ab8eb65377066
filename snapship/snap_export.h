// The export job: writes a chain of btrfs snapshots, with their parent and
// clone-source references and their metadata sections, into one export file
// and reports state, error code, process id and progress in the job's status
// file (named by the job's token).
//
// The file is written under a temporary name in the target's folder and
// renamed onto the target only when complete: a failed or stopped export
// leaves whatever was at the target untouched and no partial file behind.
// The record tree runs twice: a sizing pass that writes nothing, then the
// writing pass, which writes the file front to back once and hashes it as it
// goes (see snap_import_export_cmd.h).
//
// Thread safety: exportSnap runs in a job process of its own (it installs
// process-wide signal handlers); the static operations may run in any
// process.
#pragma once

#include <string>
#include <vector>

#include "snapship/snap_import_export_decorator.h"
#include "snapship/sync_status.h"

namespace UlvoBtrfsReplicaCore {

class SnapExport {
 public:
  SnapExport() = default;
  virtual ~SnapExport() = default;
  SnapExport(const SnapExport&) = delete;
  SnapExport& operator=(const SnapExport&) = delete;

  // Resets the token's status file for a new job: 0, or 24.
  int prepareToExport(const std::string& token);

  // Runs the job: each snapshot is sent against the one before it (the
  // first against `parent`, in full when empty). 0 on success, else the
  // failure code (1, 13, 16, 18, 21, 34, ...). A stop request (SIGTERM)
  // removes the partial file, writes state 3 and ends the process with 250.
  int exportSnap(const std::string& token, std::vector<std::string> snapshots,
                 std::vector<std::string> cloneSources, const std::string& parent,
                 const std::string& metaFile, const std::string& path);

  // Signals the token's job (checked against the recorded process start
  // time) and writes state 3: 0, 1 (no status / signal failed / not
  // written), 3 (no process id recorded).
  static int stopExport(const std::string& token);
  // Writes state 2 with `code`: 0 or 1.
  static int stopExportWithErr(const std::string& token, int code);

  bool beforeExportSnap(const std::string& token, std::vector<std::string> snapshots,
                        const std::string& parent, std::vector<std::string> cloneSources);
  int doExportSnap(const std::string& token, std::vector<std::string> snapshots,
                   std::vector<std::string> cloneSources, const std::string& parent,
                   const std::string& metaFile, const std::string& path);

  // The factory of the job's record tree; the caller deletes it.
  virtual SnapImportExportFactory* getImportExoprtFactory();

 protected:
  SyncStatus status;
};

}  // namespace UlvoBtrfsReplicaCore
