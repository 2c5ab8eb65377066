// Fuzz target "export_file": the record reader of the snapshot export file.
// The input is a whole export file; it is read as the listing of its
// snapshot names reads it (every record header, string and composite is
// checked; nothing is received).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "snapship/snap_import.h"

using talvenor_fuzz::Check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  talvenor_fuzz::UsePrivateRoot();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvenor_fuzz::UsePrivateRoot();
  talvenor_fuzz::MemFile file(data, size);
  if (!file.ok()) return 0;
  UlvoBtrfsReplicaCore::SnapImport import;
  std::vector<std::string> names;
  int rc = import.getImportFileSnapshotNames(names, file.path());
  if (rc == 0) {
    for (const std::string& n : names) {
      Check(n.size() < size, "a name longer than the file");
    }
  } else {
    Check(names.empty(), "names handed out by a refused file");
  }
  return 0;
}
