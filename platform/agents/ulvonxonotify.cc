// Desktop notification tool of this host: records each notification (its
// whole argument list) as one JSON line {"time","argv"} in
// <root>/var/log/talvenor/nxonotify.log, where the desktop picks it up.
// Exit status 0 when recorded, 1 otherwise.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include <json/json.h>

#include "talvenor/hostroot.h"
#include "talvenor/json_util.h"
#include "talvenor/privileges.h"

int main(int argc, char** argv) {
  Json::Value line(Json::objectValue);
  line["time"] = static_cast<Json::Int64>(std::time(nullptr));
  line["argv"] = Json::Value(Json::arrayValue);
  for (int i = 0; i < argc; ++i) line["argv"].append(argv[i]);
  const std::string path = talvenor::RootPath("/var/log/talvenor/nxonotify.log");
  // The log is root's; callers are workers with root as their real user.
  talvenor::ScopedRootIds root;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const std::string text = talvenor::JsonToString(line) + "\n";
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok ? 0 : 1;
}
