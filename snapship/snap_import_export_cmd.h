// Record commands of the snapshot export file: the shared state of one export
// or import (SnapImportExportInstance), the command base with the record
// header codec (reserve the header, write the body, go back and fill it in;
// read, bound-check and end-check on import), the string leaves and the btrfs
// stream leaf, and the helpers the snapshot commands use.
//
// Commands never call each other with data: a parent pushes onto the
// instance's FIFO queues what its children pop on export, and a child pushes
// what it read for its parent to pop on import.
//
// Writing runs the tree twice. The sizing pass writes nothing: it notes the
// data length of every record in the order the records begin, each stream's
// length from the btrfs tool's no-data estimate (exact for a single
// snapshot's stream). The writing pass then writes each header with its
// planned length ahead of its data, so the file is written front to back
// once, and the integrity record hashes the bytes on a second thread as they
// are written. A record whose written length differs from its plan (a
// stream that changed between the passes, or no estimate) has its header
// rewritten at the end and the file is hashed again: the bytes are the same
// either way, only slower.
//
// Reading is strict: every child record must lie within its parent and the
// file, header sizes must not overflow, known kinds must carry their fixed
// metadata size, and a record whose command did not consume exactly its
// declared data length is refused.
//
// Thread safety: one instance and its command tree belong to one job process
// and are used from one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "snapship/snap_export_format.h"

namespace UlvoBtrfsReplicaCore {

struct CmdSnapshotArg {
  std::string token;
  std::vector<std::string> snapshots;
  std::vector<std::string> cloneSources;
  std::string parent;
  std::string snapshot;
  std::string metaFile;
  std::string snapshotDir;
  std::string receiveDir;
};

struct CmdCloneSourceArg {
  std::string snapshotDir;
  std::vector<std::string> cloneSources;
};

struct CmdSnapshotHeaderArg {
  std::string name;
  std::string path;
  std::string ruuid;
};

struct CmdKeyValuePairArg {
  std::string key;
  std::string value;
};

struct CmdMetaSectionFileArg {
  std::string file;
  std::string section;
};

struct CmdBtrfsStreamArg {
  std::string token;
  // Export: path of the snapshot to send. Import: the name the stream's
  // first command must give the received subvolume.
  std::string snapshot;
  std::string parent;
  std::vector<std::string> cloneSources;
  std::string receiveDir;
};

// The open export file and the queues of one command tree.
class SnapImportExportInstance {
 public:
  // `mode` "wb+" (create or truncate, read and write) or "rb" (read).
  SnapImportExportInstance(std::string path, std::string mode);
  // Closes the file when still open.
  ~SnapImportExportInstance();
  SnapImportExportInstance(const SnapImportExportInstance&) = delete;
  SnapImportExportInstance& operator=(const SnapImportExportInstance&) = delete;

  // Opens the file (once) and rewinds it. False with a log line on failure.
  bool OpenFile();
  void CloseFile();
  bool IsOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::string& mode() const { return mode_; }
  // Size of the file when it was opened for reading.
  uint64_t fileSize() const { return file_size_; }

  // Whole reads and writes at the current position; false on a short
  // transfer (errno set; 0 for end of file).
  bool ReadFull(void* buf, size_t len);
  bool WriteFull(const void* buf, size_t len);
  // lseek wrappers; false on failure.
  bool SeekCur(int64_t offset);
  bool SeekSet(uint64_t offset);
  bool SeekEnd();
  bool Tell(uint64_t* offset);

  // MD5 of the byte range [start, start + len) of the file, fed by ReadFull
  // as the reads pass over it (each byte once, whatever the seeks); bytes
  // skipped by a seek are read back with pread when a later read passes
  // them. The hashing runs on a worker thread of the instance, fed copies
  // of the bytes in file order, so reading and hashing overlap; the rest of
  // the instance stays single-threaded. FinishDigest reads what is still
  // missing and gives the lowercase hex digest; false when the range could
  // not be read whole.
  bool BeginDigest(uint64_t start, uint64_t len);
  bool FinishDigest(std::string* hex);
  bool digesting() const { return dg_ != nullptr; }
  // While paused, reads feed nothing to the digest (a look-ahead that seeks
  // back); the bytes are hashed when the reads pass them again.
  void PauseDigest(bool paused) { dg_paused_ = paused; }

  // Export: the pass the tree runs (see the top of this file). The sizing
  // pass fills the plan; the writing pass (the default, also with no plan)
  // consumes it.
  void BeginSizingPass();
  void BeginWritingPass();
  bool exportSizing() const { return sizing_; }
  // Sizing pass: notes a record that begins (its index in the plan) and,
  // once its data is counted, its data length.
  size_t PlanOpen(uint32_t type);
  void PlanClose(size_t index, uint64_t dataLen);
  // Sizing pass: the stream record `index` whose length the tool is still
  // estimating (`estimate`: its output, owned from now on). Up to four
  // estimates run at once; the oldest is read when a fifth comes.
  void PlanPendingStream(size_t index, FILE* estimate);
  // Reads the pending estimates and adds each stream's length to its record
  // and every record around it. A stream without an estimate keeps length 0
  // (its headers are patched once written). 0, or 250 on a stop request.
  int ResolvePlan();
  // Writing pass: the planned data length of the next record to begin, or 0
  // when the plan does not know it (no plan, or the tree walks otherwise).
  uint64_t PlanNext(uint32_t type);
  // Writing pass: a record whose header at `offset` went out with another
  // length than `header` now holds; rewritten by ApplyPatches.
  void AddPatch(uint64_t offset, const CMDExportHeader& header);
  // Records whose plan was missed so far in this pass.
  size_t planMisses() const { return plan_misses_; }
  // Rewrites the headers of the missed records in place; false (errno set)
  // when one cannot be written.
  bool ApplyPatches();
  // Nesting depth of the records being written (0 outside any record).
  int exportDepth = 0;

  // Export: hashes every byte written from now on (WriteFull, DigestWritten)
  // on a worker thread, in file order. Finish gives the lowercase hex digest.
  bool BeginWriteDigest();
  bool FinishWriteDigest(std::string* hex);
  void DropWriteDigest();
  bool writeDigesting() const { return wdg_ != nullptr; }
  // Feeds the write digest the file's bytes [from, to), written by another
  // process (the stream's tool); they must be the next bytes of the digest.
  // False (errno set) when they cannot be read back.
  bool DigestWritten(uint64_t from, uint64_t to);

  // Import: the digest the integrity record holds (empty until read).
  std::string expectedDigest;
  // Import: the hidden folder the streams are received into; empty to
  // receive straight into the destination.
  std::string holdDir;
  // Import into holdDir: names received there, and the metadata sections
  // written only once the whole file is verified.
  std::vector<std::string> heldSnapshots;
  struct PendingSection {
    std::string file;
    std::string section;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  std::vector<PendingSection> pendingSections;

  std::deque<std::string> nameQueue;
  std::deque<std::string> ruuidQueue;
  std::deque<std::string> keyQueue;
  std::deque<std::string> valueQueue;
  std::deque<std::string> magicQueue;
  std::deque<CmdSnapshotHeaderArg> snapshotHeaderArgs;
  std::deque<CmdSnapshotHeaderArg> parentArgs;
  std::deque<CmdKeyValuePairArg> keyValuePairArgs;
  std::deque<CmdMetaSectionFileArg> metaSectionFileArgs;
  std::deque<CmdBtrfsStreamArg> btrfsStreamArgs;
  std::deque<CmdBtrfsStreamArg> btrfsStreamDataArgs;
  std::deque<CmdSnapshotArg> snapshotArgs;
  std::deque<CmdSnapshotArg> snapshotManageArgs;
  std::deque<CmdCloneSourceArg> cloneSourceArgs;
  std::deque<std::string> importedSnapshots;

 private:
  std::string path_;
  std::string mode_;
  int fd_ = -1;
  uint64_t file_size_ = 0;
  void Absorb(uint64_t pos, const char* buf, size_t len);
  bool CatchUp(uint64_t upto);
  struct Digester;
  std::unique_ptr<Digester> dg_;
  // Export plan and write digest.
  struct PlannedRecord {
    uint32_t type;
    size_t parent;  // index of the enclosing record, SIZE_MAX for the outermost
    uint64_t dataLen;
  };
  struct PendingEstimate {
    size_t index;
    FILE* out;
  };
  bool ResolveOldest();
  struct Patch {
    uint64_t offset;
    CMDExportHeader header;
  };
  bool sizing_ = false;
  std::vector<PlannedRecord> plan_;
  std::vector<size_t> plan_open_;  // records begun and not yet closed
  std::deque<PendingEstimate> estimates_;
  size_t plan_cursor_ = 0;
  bool plan_lost_ = false;
  std::vector<Patch> patches_;
  size_t plan_misses_ = 0;
  std::unique_ptr<Digester> wdg_;
  uint64_t dg_pos_ = 0;
  uint64_t dg_end_ = 0;
  bool dg_failed_ = false;
  bool dg_paused_ = false;
};

// Whether a record header may stand where `room` bytes are left in its
// parent (or the file): no overflow of 20 + metaSize + dataLen, the whole
// record within `room`, and a known kind's fixed metadata size. Logs why not.
bool CheckRecordHeader(const CMDExportHeader& header, uint64_t room);

// Whether a record header that was read whole, with the fixed metadata size
// of its kind, declares more bytes than the `room` left (the file cut short:
// a truncated copy).
bool RecordRunsPastEnd(const CMDExportHeader& header, uint64_t room);

// Complete size of a record (header, metadata, data); call only after
// CheckRecordHeader.
inline uint64_t RecordSize(const CMDExportHeader& h) {
  return kCmdHeaderSize + static_cast<uint64_t>(h.metaSize) + h.dataLen;
}

class SnapImportExportCmdBase {
 public:
  SnapImportExportCmdBase(SnapImportExportInstance& instance, bool enabled);
  virtual ~SnapImportExportCmdBase() = default;
  SnapImportExportCmdBase(const SnapImportExportCmdBase&) = delete;
  SnapImportExportCmdBase& operator=(const SnapImportExportCmdBase&) = delete;

  virtual int GetCmdType() const = 0;
  virtual bool IsCmdIgnore() { return false; }
  virtual uint32_t GetCmdMetaSize() { return 0; }

  // Writes one complete record at the end of the file; `size` its complete
  // size (0 when disabled: nothing written).
  virtual int Export(uint64_t& size);
  // Reads the rest of a record whose header was just read; a disabled
  // command skips it whole. A record not consumed exactly is refused.
  virtual int Import(CMDExportHeader header);
  // As Import, but a disabled command skips only the metadata and still
  // reads the data part.
  virtual int ImportWithoutDependency(CMDExportHeader header);
  virtual int doImport(uint64_t dataLen) = 0;
  virtual bool importCmdEndCheck(uint64_t dataLen);
  int importDataAndCheckEnd(const CMDExportHeader& header, const char* tail);
  // Fills the header's kind and sizes; sizing pass: notes the record in the
  // plan; writing pass: takes its planned data length.
  virtual bool exportCmdBeginHeader(CMDExportHeader& header, int headerSize);
  // Writing pass: writes the header and the metadata at the end of the file.
  virtual int exportCmdWriteHeader(CMDExportHeader& header);
  virtual int doExport(uint64_t& size) = 0;
  // Notes the record's data length (sizing) or checks it against the
  // header written (writing: a miss is patched when the outermost record
  // ends); `size` becomes the complete size of the record.
  virtual int exportCmdEndHeader(CMDExportHeader& header, int headerSize, uint64_t& size);
  virtual int writeCmdMeta(CMDExportHeader header);
  virtual int readAndProcessCmdMeta(CMDExportHeader header);

  bool enabled;
  uint64_t count = 1;
  uint64_t processedSize = 0;

 protected:
  // Logs the missing-file case and returns true when there is no file.
  bool NoFile();
  SnapImportExportInstance& instance;
  // The record being exported: its plan entry and its header's offset.
  size_t planIndex_ = 0;
  uint64_t headerOffset_ = 0;
};

// A string leaf: u32 length and that many bytes.
class SnapImportExportCmdString : public SnapImportExportCmdBase {
 public:
  using SnapImportExportCmdBase::SnapImportExportCmdBase;
  int doExport(uint64_t& size) override;
  int doImport(uint64_t dataLen) override;
  virtual std::deque<std::string>& GetDataQueue() = 0;
};

class SnapImportExportCmdName : public SnapImportExportCmdString {
 public:
  using SnapImportExportCmdString::SnapImportExportCmdString;
  int GetCmdType() const override { return SNAP_CMD_NAME; }
  std::deque<std::string>& GetDataQueue() override { return instance.nameQueue; }
};

class SnapImportExportCmdRUUID : public SnapImportExportCmdString {
 public:
  using SnapImportExportCmdString::SnapImportExportCmdString;
  int GetCmdType() const override { return SNAP_CMD_RUUID; }
  std::deque<std::string>& GetDataQueue() override { return instance.ruuidQueue; }
};

class SnapImportExportCmdKey : public SnapImportExportCmdString {
 public:
  using SnapImportExportCmdString::SnapImportExportCmdString;
  int GetCmdType() const override { return SNAP_CMD_KEY; }
  std::deque<std::string>& GetDataQueue() override { return instance.keyQueue; }
};

class SnapImportExportCmdValue : public SnapImportExportCmdString {
 public:
  using SnapImportExportCmdString::SnapImportExportCmdString;
  int GetCmdType() const override { return SNAP_CMD_VALUE; }
  std::deque<std::string>& GetDataQueue() override { return instance.valueQueue; }
};

class SnapImportExportCmdMagic : public SnapImportExportCmdString {
 public:
  using SnapImportExportCmdString::SnapImportExportCmdString;
  int GetCmdType() const override { return SNAP_CMD_MAGIC; }
  std::deque<std::string>& GetDataQueue() override { return instance.magicQueue; }
};

// The btrfs stream leaf. Export runs `btrfs send -e [-p parent] [-c clone]...
// snapshot` with the export file as its output, so the stream lands in the
// file byte for byte without passing through this process, and reads the
// written bytes back for the digest as they arrive (in the sizing pass it
// asks the tool's no-data estimate of the same stream instead); import
// checks that the stream's first command creates the expected subvolume and
// feeds the data to `btrfs receive -e <dir>`. Both publish progress in the
// job's status file about once a second and give way to a stop request
// (result 250, the tool ended and reaped).
class SnapImportExportCmdBtrfsStreamData : public SnapImportExportCmdBase {
 public:
  using SnapImportExportCmdBase::SnapImportExportCmdBase;
  int GetCmdType() const override { return SNAP_CMD_BTRFS_STREAM_DATA; }
  bool exportCmdBeginHeader(CMDExportHeader& header, int headerSize) override;
  int doExport(uint64_t& size) override;
  int doImport(uint64_t dataLen) override;

 private:
  uint64_t planned_ = 0;  // the planned length of the stream being written
};

// The last component of a snapshot path ("" when the path ends with "/").
// False (logged) when no component results.
bool SnapshotNameFromPath(const std::string& path, std::string& name);

// Whether a snapshot name read from a file may name a path: not empty, not
// "." or "..", no "/" and no NUL, at most 255 bytes.
bool IsValidSnapshotName(const std::string& name);

// 1: `dir`/`name` is a subvolume whose received UUID is `ruuid`; -1: it is
// not a subvolume, or has no or another received UUID; 0: the check failed
// (for example the path does not exist).
int CheckReceivedSnapshot(const std::string& dir, const std::string& name,
                          const std::string& ruuid);

// The UUID a snapshot's copy carries as received UUID after `btrfs receive`:
// the snapshot's own received UUID when it has one, else its UUID. False
// when the subvolume cannot be examined.
bool SnapshotTransferUuid(const std::string& path, std::string* ruuid);

}  // namespace UlvoBtrfsReplicaCore
