// The record tree of the snapshot export file: the composite command base
// (SnapImportExportDecoratorBase), the snapshot-list and snapshot commands,
// the header, parent, clone-source, key/value, metadata-section and stream
// composites, the version and integrity records, and the factory that builds
// the tree for each use.
//
// The export tree is DataIntegrity > Version > SnapshotManage >
// {CloneSource > SnapshotHeader > {Name, RUUID};
//  Snapshot > {Magic, SnapshotHeader, Parent > SnapshotHeader,
//              MetaSectionFile > KeyValuePair > {Key, Value},
//              BtrfsStream > BtrfsStreamData}}.
//
// Import rebuilds each snapshot in the receive folder: names read from the
// file are checked before they name any path, a snapshot already present
// (same name and received UUID) is skipped, only a true leftover of an
// interrupted receive (writable, without received UUID) is deleted before
// receiving again, and a snapshot that fails (or is stopped) has its partial
// subvolume and its metadata section removed.
//
// Thread safety: a tree and its instance belong to one job process, one
// thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "snapship/snap_import_export_cmd.h"
#include "snapship/snap_meta_file.h"

namespace UlvoBtrfsReplicaCore {

class SnapImportExportDecoratorBase : public SnapImportExportCmdBase {
 public:
  SnapImportExportDecoratorBase(SnapImportExportInstance& instance, bool enabled);

  int doExport(uint64_t& size) override;
  int doImport(uint64_t dataLen) override;

  virtual bool importPreProcess(uint64_t& size);
  // Dispatches one child record whose header was just read.
  virtual int processCmd(CMDExportHeader header);
  virtual bool importPostProcess(uint64_t& size);
  virtual bool exportPreProcess(uint64_t& size);
  virtual bool exportPostProcess(uint64_t& size);
  virtual bool checkExportHasVaildCmd();
  virtual bool checkImportHasVaildCmd(uint64_t dataLen);
  virtual bool cleanWhenError();
  virtual SnapImportExportCmdBase* GetCmdByType(int type);

  // Appends a child; the composite owns it.
  void AddCommands(SnapImportExportCmdBase* cmd);

 protected:
  // A record this composite does not handle: skipped when ignorable
  // (`seekFailCode` when the seek fails), else 25.
  int skipOrRefuse(const CMDExportHeader& header, int seekFailCode);
  // Runs the child of the header's type; `missingCode` when there is none.
  int importChild(const CMDExportHeader& header, int missingCode);

  std::vector<std::vector<int>> requiredTypeSets;
  std::vector<std::unique_ptr<SnapImportExportCmdBase>> commands;
};

class SnapImportExportCmdSnapshotHeader : public SnapImportExportDecoratorBase {
 public:
  SnapImportExportCmdSnapshotHeader(SnapImportExportInstance& instance, bool enabled);
  static SnapImportExportCmdSnapshotHeader* Create(SnapImportExportInstance& instance);
  int GetCmdType() const override { return SNAP_CMD_SNAPSHOT_HEADER; }
  bool exportPreProcess(uint64_t& size) override;
  int processCmd(CMDExportHeader header) override;
  bool importPostProcess(uint64_t& size) override;

 private:
  std::string name_;
  std::string ruuid_;
};

class SnapImportExportCmdParent : public SnapImportExportDecoratorBase {
 public:
  SnapImportExportCmdParent(SnapImportExportInstance& instance, bool enabled);
  static SnapImportExportCmdParent* Create(SnapImportExportInstance& instance);
  int GetCmdType() const override { return SNAP_CMD_PARENT; }
  bool exportPreProcess(uint64_t& size) override;
  int processCmd(CMDExportHeader header) override;
  bool importPostProcess(uint64_t& size) override;

 private:
  CmdSnapshotHeaderArg arg_;
};

class SnapImportExportCmdCloneSource : public SnapImportExportDecoratorBase {
 public:
  SnapImportExportCmdCloneSource(SnapImportExportInstance& instance, bool enabled);
  static SnapImportExportCmdCloneSource* Create(SnapImportExportInstance& instance);
  int GetCmdType() const override { return SNAP_CMD_CLONE_SOURCE; }
  bool exportPreProcess(uint64_t& size) override;
  bool importPreProcess(uint64_t& size) override;
  int processCmd(CMDExportHeader header) override;

 private:
  CmdCloneSourceArg arg_;
};

class SnapImportExportCmdKeyValuePair : public SnapImportExportDecoratorBase {
 public:
  SnapImportExportCmdKeyValuePair(SnapImportExportInstance& instance, bool enabled);
  static SnapImportExportCmdKeyValuePair* Create(SnapImportExportInstance& instance);
  int GetCmdType() const override { return SNAP_CMD_KEY_VALUE_PAIR; }
  bool exportPreProcess(uint64_t& size) override;
  int processCmd(CMDExportHeader header) override;
  bool importPostProcess(uint64_t& size) override;

 private:
  std::string key_;
  std::string value_;
};

class SnapImportExportCmdMetaSectionFile : public SnapImportExportDecoratorBase {
 public:
  SnapImportExportCmdMetaSectionFile(SnapImportExportInstance& instance, bool enabled);
  static SnapImportExportCmdMetaSectionFile* Create(SnapImportExportInstance& instance);
  int GetCmdType() const override { return SNAP_CMD_META_SECTION_FILE; }
  bool IsCmdIgnore() override { return true; }
  bool exportPreProcess(uint64_t& size) override;
  bool importPreProcess(uint64_t& size) override;
  int processCmd(CMDExportHeader header) override;
  bool importPostProcess(uint64_t& size) override;

 private:
  CmdMetaSectionFileArg arg_;
  meta_file::Pairs pairs_;
};

class SnapImportExportCmdBtrfsStream : public SnapImportExportDecoratorBase {
 public:
  SnapImportExportCmdBtrfsStream(SnapImportExportInstance& instance, bool enabled);
  static SnapImportExportCmdBtrfsStream* Create(SnapImportExportInstance& instance);
  int GetCmdType() const override { return SNAP_CMD_BTRFS_STREAM; }
  bool exportPreProcess(uint64_t& size) override;
  bool importPreProcess(uint64_t& size) override;
  int processCmd(CMDExportHeader header) override;

 private:
  CmdBtrfsStreamArg arg_;
};

class SnapImportExportCmdSnapshot : public SnapImportExportDecoratorBase {
 public:
  SnapImportExportCmdSnapshot(SnapImportExportInstance& instance, bool enabled);
  static SnapImportExportCmdSnapshot* Create(SnapImportExportInstance& instance);
  int GetCmdType() const override { return SNAP_CMD_SNAPSHOT; }
  bool exportPreProcess(uint64_t& size) override;
  bool importPreProcess(uint64_t& size) override;
  int processCmd(CMDExportHeader header) override;
  bool importPostProcess(uint64_t& size) override;
  bool cleanWhenError() override;

  virtual int doMagic(SnapImportExportCmdBase* cmd, CMDExportHeader header);
  virtual int doSnapshotHeader(SnapImportExportCmdBase* cmd, CMDExportHeader header);
  virtual int doParent(SnapImportExportCmdBase* cmd, CMDExportHeader header);
  virtual int doMetaFile(SnapImportExportCmdBase* cmd, CMDExportHeader header);
  virtual int doBtrfsStream(SnapImportExportCmdBase* cmd, CMDExportHeader header);
  virtual int doDefault(SnapImportExportCmdBase* cmd, CMDExportHeader header);

 protected:
  CmdSnapshotArg arg_;
  std::string snapshotName;
  bool receiveStarted = false;
  bool alreadyPresent = false;
  bool metaSectionAdded = false;
};

// The Snapshot command of the names-only tree: reads each snapshot's header
// and moves over everything else.
class SnapImportExportCmdSnapshotOnlyGetName : public SnapImportExportCmdSnapshot {
 public:
  SnapImportExportCmdSnapshotOnlyGetName(SnapImportExportInstance& instance, bool enabled);
  static SnapImportExportCmdSnapshotOnlyGetName* Create(SnapImportExportInstance& instance);
  bool exportPreProcess(uint64_t& size) override;
  int processCmd(CMDExportHeader header) override;
  bool cleanWhenError() override { return true; }
  int doSnapshotHeader(SnapImportExportCmdBase* cmd, CMDExportHeader header) override;
  int doDefault(SnapImportExportCmdBase* cmd, CMDExportHeader header) override;
};

class SnapImportExportCmdSnapshotManage : public SnapImportExportDecoratorBase {
 public:
  SnapImportExportCmdSnapshotManage(SnapImportExportInstance& instance, bool enabled);
  static SnapImportExportCmdSnapshotManage* Create(SnapImportExportInstance& instance);
  int GetCmdType() const override { return SNAP_CMD_SNAPSHOT_MANAGE; }
  bool exportPreProcess(uint64_t& size) override;
  bool importPreProcess(uint64_t& size) override;
  int processCmd(CMDExportHeader header) override;

 private:
  CmdSnapshotArg arg_;
};

class SnapImportExportCmdVersion : public SnapImportExportDecoratorBase {
 public:
  SnapImportExportCmdVersion(SnapImportExportInstance& instance, bool enabled);
  static SnapImportExportCmdVersion* Create(SnapImportExportInstance& instance);
  int GetCmdType() const override { return SNAP_CMD_VERSION; }
  uint32_t GetCmdMetaSize() override { return kVersionMetaSize; }
  int Import(CMDExportHeader header) override { return ImportWithoutDependency(header); }
  int writeCmdMeta(CMDExportHeader header) override;
  int readAndProcessCmdMeta(CMDExportHeader header) override;
};

class SnapImportExportCmdDataIntegrity : public SnapImportExportDecoratorBase {
 public:
  SnapImportExportCmdDataIntegrity(SnapImportExportInstance& instance, bool enabled);
  static SnapImportExportCmdDataIntegrity* Create(SnapImportExportInstance& instance);
  int GetCmdType() const override { return SNAP_CMD_DATA_INTEGRITY; }
  uint32_t GetCmdMetaSize() override { return kIntegrityMetaSize; }
  int Import(CMDExportHeader header) override { return ImportWithoutDependency(header); }
  // Export: holds the metadata's place and hashes what follows as it is
  // written; the digest goes in when the record ends (taken again from the
  // file when a record inside missed its planned size).
  int writeCmdMeta(CMDExportHeader header) override;
  int exportCmdEndHeader(CMDExportHeader& header, int headerSize, uint64_t& size) override;
  // Import: the stored digest must be 32 lowercase hex digits and a zero
  // byte, and equal the digest of the data part.
  int readAndProcessCmdMeta(CMDExportHeader header) override;

 private:
  size_t missesAtStart_ = 0;
};

// Builds the command trees; each result is owned by the caller (null when
// the top type has no tree).
class SnapImportExportFactory {
 public:
  virtual ~SnapImportExportFactory() = default;
  virtual SnapImportExportCmdBase* GetDefaultSnapExport(SnapImportExportInstance& instance);
  // Only an integrity record (15) is accepted as the top of a file to
  // import: a file without its digest is refused.
  virtual SnapImportExportCmdBase* GetDefaultSnapImport(SnapImportExportInstance& instance,
                                                        uint32_t topType);
  // Names only: 13, 14 or 15, digest and version not checked.
  virtual SnapImportExportCmdBase* GetDefaultSnapImportGetSnapshotNames(
      SnapImportExportInstance& instance, uint32_t topType);
};

// Hex MD5 of `len` bytes of the instance's file from its current position,
// read in large blocks; the position ends behind them. False on a short
// read.
bool DigestFileRange(SnapImportExportInstance& instance, uint64_t len, std::string* hex);

}  // namespace UlvoBtrfsReplicaCore
