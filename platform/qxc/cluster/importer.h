// Importer of an export document (the cluster data a host exports before it
// joins or re-creates a cluster): parses the document once and writes its
// categories into the cluster store in the layout the export reads (see
// docs/platform.md), so that export, import, export gives the same
// document.
//
// Thread safety: a DBImporter and its runner belong to one thread.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>

namespace UlvoQXC {

// Keys of ImportGetter::Get.
enum ImportKey : int {
  kImportHostId = 0,          // the exporting host's id
  kImportManagementIp = 1,    // its management address
  kImportBlockGuestNames = 15,  // JSON array of the names of blocking guests
  kImportGuests = 16,         // JSON array of the exported guest objects
  kImportChangeGuestIds = 17,  // JSON array of the ids of guests running there
};

// Import categories (ImportRunner::run).
enum ImportCategory : int {
  kImportRepo = 2,
  kImportGuest = 3,
  kImportVDisk = 4,
  kImportNetwork = 5,
  kImportVNic = 7,
  kImportGuestAdmin = 8,
  kImportImage = 11,
  kImportProtection = 13,
  kImportPolicy = 14,
};

class ImportGetter {
 public:
  ImportGetter() = default;
  explicit ImportGetter(std::shared_ptr<const Json::Value> doc) : doc_(std::move(doc)) {}
  // The text under `key`; empty when absent or no document.
  std::string Get(int key) const;

 private:
  std::shared_ptr<const Json::Value> doc_;
};

class ImportRunnerImpl {
 public:
  explicit ImportRunnerImpl(std::shared_ptr<const Json::Value> doc) : doc_(std::move(doc)) {}
  // Writes one category; 0 on success, else a negative store code or the
  // code of the fault switch "import_category_<n>".
  int run(int category);

 private:
  std::shared_ptr<const Json::Value> doc_;
};

// Holds a runner object, possibly none; running with none fails with -1.
class ImportRunner {
 public:
  ImportRunner() = default;
  explicit ImportRunner(std::shared_ptr<ImportRunnerImpl> impl) : impl_(std::move(impl)) {}
  int run(int category) const { return impl_ ? impl_->run(category) : -1; }
  bool empty() const { return !impl_; }

 private:
  std::shared_ptr<ImportRunnerImpl> impl_;
};

class DBImporter {
 public:
  DBImporter() = default;
  // Parses the document text. 0 on success; -1 when it is not a JSON object
  // with a "host" object.
  int import(const std::string& text);
  bool empty() const { return !doc_; }
  // The document's host id ("" when none).
  std::string hostId() const;
  // Prepares the guest-id handling; true on success.
  bool changeGuestIdHandler();
  // 0 with a getter / runner; -1 without a document.
  int getGetter(ImportGetter& getter) const;
  int getRunner(ImportRunner& runner) const;
  // Runs every category in the join's order; 0 or the first failure.
  int runAll() const;

 private:
  std::shared_ptr<const Json::Value> doc_;
};

}  // namespace UlvoQXC
