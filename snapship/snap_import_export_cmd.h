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
  uint64_t dg_pos_ = 0;
  uint64_t dg_end_ = 0;
  bool dg_failed_ = false;
  bool dg_paused_ = false;
};

// Whether a record header may stand where `room` bytes are left in its
// parent (or the file): no overflow of 20 + metaSize + dataLen, the whole
// record within `room`, and a known kind's fixed metadata size. Logs why not.
bool CheckRecordHeader(const CMDExportHeader& header, uint64_t room);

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
  virtual bool exportCmdBeginHeader(CMDExportHeader& header, int headerSize);
  virtual int doExport(uint64_t& size) = 0;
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
// snapshot` and copies its output byte for byte in 1 MiB blocks; import
// checks that the stream's first command creates the expected subvolume and
// feeds the data to `btrfs receive -e <dir>`. Both publish progress in the
// job's status file about once a second and give way to a stop request
// (result 250, the tool ended and reaped).
class SnapImportExportCmdBtrfsStreamData : public SnapImportExportCmdBase {
 public:
  using SnapImportExportCmdBase::SnapImportExportCmdBase;
  int GetCmdType() const override { return SNAP_CMD_BTRFS_STREAM_DATA; }
  int doExport(uint64_t& size) override;
  int doImport(uint64_t dataLen) override;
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
