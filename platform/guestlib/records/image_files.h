// The files of the cluster's image store on this host: each image lies in
// <root><volume>/@GuestImage/<image id>/ of a repository of this host,
// under its bare file name.
//
// Every call answers 0 on success and a negative value on failure unless
// it says otherwise; nothing is thrown. Calls can be made to fail through
// the failure switch (qxc/store/faults.h) under their names.
//
// Thread safety: a store read and file checks; any thread.
#pragma once

#include <string>

namespace UlvoQXC {

struct GuestImageInfo {
  std::string id;
  std::string type;
  std::string name;
  std::string file_name;
};

// 1 when the repository belongs to this host, 0 when not (or unknown),
// negative when the store cannot be read.
int RepoInLocal(const std::string& repo_id);
// <root><volume>/@GuestImage of a repository of this host; "" otherwise.
std::string GuestImageDir(const std::string& repo_id);
// The file of a local copy of the image.
int GuestImageGetPatchPath(const GuestImageInfo& info, std::string& path, bool local);

}  // namespace UlvoQXC
