// The image format of a guest disk's file (qxc/storage/disk_format.h).
#include "qxc/storage/disk_format.h"

namespace UlvoQXC {

std::string vDiskRecordedFormat(const Json::Value& rec) {
  if (!rec.isObject()) return "";
  const Json::Value& f = rec["file_format"];
  if (f.isNull()) return "qcow2";
  if (!f.isString()) return "";
  const std::string format = f.asString();
  return format == "raw" || format == "qcow2" ? format : "";
}

}  // namespace UlvoQXC
