// Host root: every fixed path of the system resolves under one directory.
//
// The root comes from the environment variable TALVENOR_ROOT (default "/"),
// read once per process; SetHostRoot overrides it (tests, tools).
// Thread safety: HostRoot/RootPath may be called from any thread; SetHostRoot
// is meant for process start-up, before other threads run.
#pragma once

#include <string>

namespace talvenor {

// The host root, without a trailing slash ("" when the root is "/").
const std::string& HostRoot();

// Replaces the host root for this process (an empty text or "/" means "/").
void SetHostRoot(const std::string& root);

// Maps an absolute system path ("/tmp/x") to its place under the host root.
// A relative path is returned unchanged.
std::string RootPath(const std::string& abs_path);

// True when `path` names `root` itself or a path below it, after lexical
// normalisation (".", "..", repeated slashes). Does not touch the file system.
bool PathWithin(const std::string& root, const std::string& path);

// Lexically normalised absolute path ("/a/./b/../c" -> "/a/c").
std::string NormalizePath(const std::string& path);

// The folder `name` in the open folder `parent`, made (0700) when missing
// and opened without following a link: it must be root's own and writable
// by no one else. Its descriptor (close-on-exec), or -1 (a link, another
// file type, another owner, open to others' writes). Call with root ids.
int OpenOwnSubdir(int parent, const char* name);

}  // namespace talvenor
