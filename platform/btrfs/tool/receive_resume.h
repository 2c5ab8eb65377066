// The receive side of the tool: runs the real `btrfs receive` and, with a
// backup folder, cuts the stream at command boundaries so that an interrupted
// receive can resume.
//
// With -S <backup dir> -s <bytes>, after at least <bytes> of commands the
// tool ends the current piece with an end command, lets the real tool finish
// it, and keeps a read-only snapshot of the applied part as <backup dir>/<name>.
// The backup carries what a resume needs: its received UUID is the stream's
// subvolume UUID masked (so no search for that UUID finds a partial backup),
// its send transid that of the stream, and its send time holds the number of
// stream commands applied (the nanoseconds field holds kBackupMark). The next
// piece starts with a snapshot command that clones the backup.
//
// A stream that does not start with a subvolume or snapshot command (a send
// that skipped the commands already applied) resumes from the one backup in
// the backup folder: a subvolume of that name in the receive folder (a copy
// of the backup) is replaced by a fresh clone of the backup, and the remaining
// commands are applied to it. The result is read-only with the stream's
// received UUID, as after an uninterrupted receive. A stream that starts over
// (with its subvolume command) while the receive folder holds such a copy of
// the backup drops the copy first.
//
// Every receive is confined to its receive folder (receive_confine.h): the
// real tool runs with its chroot option in a private mount namespace, and a
// stream that changes the receive or backup folder outside its subvolume
// fails the receive. The tool's own steps never follow a link found there.
//
// A stop (SIGTERM, SIGINT, SIGHUP) ends the real tool; the folders are still
// checked, then the process ends by that signal.
//
// Exit codes: 0 success, 28 the volume is full, 1 any other failure.
//
// Thread safety: runs in the tool's main thread (plus one thread per running real
// receive that forwards its error output); installs signal handlers and
// enters a mount namespace of its own, before any thread starts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvenor::btrfs {

inline constexpr int64_t kBackupMark = 271828182;
inline constexpr int kExitNoSpace = 28;

struct ReceiveOptions {
  std::vector<std::string> child_args;  // options for the real receive (-v, -e, ...)
  std::string dir;                      // receive folder
  std::string backup_dir;               // -S
  uint64_t cut_bytes = 0;               // -s
  int in_fd = 0;
};

// Receive with backups (-S and -s given), confined to opts.dir (see
// receive_confine.h); the backup folder must be a real folder and is watched
// too.
int RunBackupReceive(const std::string& real_btrfs, const ReceiveOptions& opts);

// Any other receive into `dir`: the real tool with `args` (after "receive"),
// confined to `dir`, its exit status mapped (28 for a full volume; 1 when the
// stream changed the folder outside its subvolume).
int RunPlainReceive(const std::string& real_btrfs, const std::vector<std::string>& args,
                    const std::string& dir);

// --dump: the real tool prints the stream; nothing is written.
int RunDumpReceive(const std::string& real_btrfs, const std::vector<std::string>& args);

// -G: prints the number of stream commands applied in backup `subvol`.
int PrintCommandCount(const std::string& subvol);

}  // namespace talvenor::btrfs
