// System accounts (qxc/local/system_account.h).
#include "qxc/local/system_account.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "talvenor/log.h"
#include "talvenor/privileges.h"

namespace UlvoQXC {

bool SystemAccountIds(const std::string& who, uid_t* uid, gid_t* gid) {
  if (who.empty()) return false;
  // Input of digits and colons alone is taken as ids without asking the account database: "33"
  // gives 33 for both, "33:44" gives uid 33 and gid 44.
  if (who.find_first_not_of("0123456789:") == std::string::npos) {
    size_t colon = who.find(':');
    std::string u = who.substr(0, colon);
    std::string g = colon == std::string::npos ? u : who.substr(colon + 1);
    // Nine digits reach at most 999999999, which fits a 32-bit id and stays clear of the reserved
    // value -1.
    if (u.empty() || g.empty() || u.size() > 9 || g.size() > 9) return false;
    *uid = static_cast<uid_t>(std::strtoul(u.c_str(), nullptr, 10));
    *gid = static_cast<gid_t>(std::strtoul(g.c_str(), nullptr, 10));
    return true;
  }
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // An unknown name is not an error to getpwnam_r: it returns 0 and leaves `res` null, so both are
  // checked.
  if (getpwnam_r(who.c_str(), &pw, buf, sizeof(buf), &res) != 0 || res == nullptr) return false;
  *uid = pw.pw_uid;
  *gid = pw.pw_gid;
  return true;
}

bool SystemAccountMake(const std::string& name) {
  // useradd would read a leading '-' as an option.
  if (name.empty() || name[0] == '-') return false;
  talvenor::Log(LOG_NOTICE, "%s:%d Making the system account %s", "system_account.cc", __LINE__,
                name.c_str());
  // Taken before the fork so that the child inherits the root ids.
  talvenor::ScopedRootIds root;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      // dup2 drops close-on-exec on the copies, so these streams stay open across execve.
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    static char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* env[] = {path_env, nullptr};
    const char* argv[] = {"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home",
                          "--home-dir", "/nonexistent", "--shell", "/usr/sbin/nologin",
                          name.c_str(), nullptr};
    execve(argv[0], const_cast<char**>(argv), env);
    // _exit keeps the child from running the parent's exit handlers or flushing its copied
    // buffers.
    _exit(127);
  }
  if (pid < 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) break;
  // Another process may have made it meanwhile (useradd then fails).
  uid_t u;
  gid_t g;
  // The exit status is not looked at; finding the account decides the answer.
  return SystemAccountIds(name, &u, &g);
}

}  // namespace UlvoQXC
