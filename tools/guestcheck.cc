// guestcheck: whether this host may shut down now, and the shutdown of its
// guests and repositories (the host root comes from TALVENOR_ROOT).
//
//   -s, --shutdown-check        soft check: guests on this host's
//                               repositories or local guests running
//   -H, --shutdown-hard-check   hard check: guests migrating in, out or on
//                               this host's repositories
//   -S, --shutdown-guest-repo   shut down this host's guests and
//                               repositories
//   -h, --help
//
// Exit status of the checks: 1 the host should not shut down now, 0 it may
// (also when the check itself failed). -S exits with the shutdown's result.

#include <getopt.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "guestlib/records/guest.h"
#include "guestlib/instance/guest_ops.h"
#include "qxc/store/dashboard.h"
#include "qxc/guest/guest_shutdown.h"
#include "qxc/migration/migrate.h"
#include "qxc/services/instance.h"
#include "qxc/services/service.h"
#include "qxc/store/records.h"
#include "talvenor/log.h"

namespace {

constexpr const char* kFile = "guestcheck.cc";

void Help() {
  fputs("Usage:\n\t-s\tcheck whether host is safe to shutdown\n\t-S\tshutdown all related pelmo "
        "when host going to shutdown\n\t-h\tthis help message\n",
        stdout);
}

// True when a guest of `ids` runs. A guest whose state cannot be read is
// logged and skipped, so a later running guest is still found.
bool AnyRunning(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    int state = 0;
    if (UlvoQXC::vgConfStateGet(id, state) != 0) {
      talvenor::Log(LOG_WARNING, "%s:%d Failed to get guest state [%s]", kFile, __LINE__,
                    id.c_str());
      continue;
    }
    if (state != UlvoQXC::kGuestOff) return true;
  }
  return false;
}

int SoftCheck() {
  std::vector<std::string> repos, guests;
  if (UlvoQXC::RepoListInHost(repos) != 0) {
    puts("Failed to get local repos");
    return 0;
  }
  if (UlvoQXC::GuestOnRepos(repos, guests, 2) != 0) {
    puts("Failed to filter guest");
    return 0;
  }
  printf("repo %zu guest %zu\n", repos.size(), guests.size());
  if (AnyRunning(guests)) {
    puts("Some guests using my repo are running");
    return 1;
  }
  puts("No guests on my repo are running");
  std::vector<std::string> local;
  if (UlvoQXC::vgConfEnumLocal(local) != 0) puts("Failed to enum local guests");
  if (AnyRunning(local)) {
    puts("Some local guests are running");
    return 1;
  }
  puts("No local guests are running");
  return 0;
}

// 1 migrating, 0 not, -1 check failure.
int MigratingAmong(const std::vector<std::string>& ids, const char* what) {
  for (const auto& id : ids) {
    int state = 0;
    if (UlvoQXC::vgConfStateGet(id, state) != 0) {
      talvenor::Log(LOG_ERR, "%s:%d Failed to get guest state [%s]", kFile, __LINE__, id.c_str());
      talvenor::Log(LOG_ERR, "%s:%d Failed to check guest state", kFile, __LINE__);
      return -1;
    }
    if (state == UlvoQXC::kGuestMigrating) {
      talvenor::Log(LOG_ERR, "%s:%d Guest migrating: [%s]", kFile, __LINE__, id.c_str());
      talvenor::Log(LOG_ERR, "%s:%d %s", kFile, __LINE__, what);
      return 1;
    }
  }
  return 0;
}

int HardCheckRun() {
  const std::string me = UlvoQXC::DB::DBLocalhostID();
  if (me == UlvoQXC::DB::kErrorPath) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get local host id", kFile, __LINE__);
    return -1;
  }
  std::vector<std::string> local;
  if (UlvoQXC::vgConfEnumLocal(local) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to check enum guest", kFile, __LINE__);
    return -1;
  }
  if (int rc = MigratingAmong(local, "Guest(s) migrating out. Cannot shutdown now."); rc != 0)
    return rc;
  std::vector<std::string> all;
  if (UlvoQXC::vgConfEnumAll(all) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to check enum guest", kFile, __LINE__);
    return -1;
  }
  for (const auto& id : all) {
    std::string dest;
    if (UlvoQXC::vgConfMigrateDestGet(id, dest) == 0 && dest == me) {
      talvenor::Log(LOG_ERR, "%s:%d Guest migrating: [%s]", kFile, __LINE__, id.c_str());
      talvenor::Log(LOG_ERR, "%s:%d Guest(s) migrating in. Cannot shutdown now.", kFile,
                    __LINE__);
      return 1;
    }
  }
  std::vector<std::string> repos, guests;
  if (UlvoQXC::RepoListInHost(repos) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get repo list", kFile, __LINE__);
    return -1;
  }
  if (UlvoQXC::GuestOnRepos(repos, guests, 2) != 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to get guest list", kFile, __LINE__);
    return -1;
  }
  return MigratingAmong(guests, "Guest(s) migrating using local repo. Cannot shutdown now.");
}

int HardCheck() {
  int rc = HardCheckRun();
  if (rc < 0) {
    talvenor::Log(LOG_ERR, "%s:%d Failed to check migration", kFile, __LINE__);
    return 0;
  }
  return rc;
}

int Shutdown() {
  int rc = UlvoQXC::vgCtrlShutdownGuestAndRepo(false);
  for (int i = 0; i < 20 && UlvoQXC::IsvDiskAttached(); ++i) {
    talvenor::Log(LOG_WARNING, "%s:%d Some vdisks are attached/loaded", kFile, __LINE__);
    sleep(3);
  }
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  static const struct option kLong[] = {
      {"shutdown-check", no_argument, nullptr, 's'},
      {"shutdown-hard-check", no_argument, nullptr, 'H'},
      {"shutdown-guest-repo", no_argument, nullptr, 'S'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  bool soft = false, hard = false, shutdown = false, help = false, any = false;
  int opt;
  while ((opt = getopt_long(argc, argv, "sSHh", kLong, nullptr)) != -1) {
    switch (opt) {
      case 's': soft = true; break;
      case 'H': hard = true; break;
      case 'S': shutdown = true; break;
      case 'h': help = true; break;
      default:
        Help();
        return 1;
    }
    any = true;
  }
  if (UlvoQXC::QXCIsEnabled() != 1) {
    puts("QXC is not enabled.");
    return 0;
  }
  if (!UlvoQXC::QXCServiceIsAlive("ulvoqxcd")) {
    talvenor::Log(LOG_ERR, "%s:%d Talvenor is not fully operational, skip guestcheck", kFile,
                  __LINE__);
    return 0;
  }
  if (help || !any) {
    Help();
    return help ? 0 : 1;
  }
  if (hard) return HardCheck();
  if (soft) return SoftCheck();
  (void)shutdown;
  return Shutdown();
}
