// What a harness host's libvirtd tells of its domains' lives (started,
// suspended, resumed, stopped, with their reasons), followed through
// `virsh event` in the host's namespace; and the check of a live move on
// it: the guest was never paused, its one halt the switch-over of the
// migration itself (the source's "Suspended Migrated" just before it
// ends there), and it runs on at the destination.
//
// Header only; the helpers of one test thread (DomainEvents starts and
// ends a child of the cluster: not while another thread does).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness/harness.h"

namespace talvenor::test {

// The lifecycle events of host `host`'s libvirtd from construction on,
// one line each: "<time>: event 'lifecycle' for domain '<name>': <what> <why>".
class DomainEvents {
 public:
  // `settle`: returns once the client has its connection (else the
  // caller settles it, with Settle or SettleAll).
  DomainEvents(Cluster& c, int host, bool settle = true) : c_(c) {
    char tmpl[] = "/tmp/tv_domain_events.XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return;
    file_ = tmpl;
    const std::string uri = "qemu:///system?socket=" + c.host(host).root + "/run/libvirt/libvirt-sock";
    pid_ = c.SpawnIn(host, [fd, uri] {
      if (dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0) return 126;
      // Line by line: what was seen is in the file when the watch ends.
      const char* argv[] = {"/usr/bin/stdbuf", "-oL", "/usr/bin/virsh", "-c", uri.c_str(),
                            "event", "--event", "lifecycle", "--loop", "--timestamp", nullptr};
      execv(argv[0], const_cast<char* const*>(argv));
      return 127;
    });
    close(fd);
    if (settle) Settle();
  }
  ~DomainEvents() {
    End();
    if (!file_.empty()) unlink(file_.c_str());
  }
  DomainEvents(const DomainEvents&) = delete;
  DomainEvents& operator=(const DomainEvents&) = delete;

  // Until the client has its connection (it prints nothing before an
  // event): its program runs, then a moment for the connection.
  void Settle() { SettleAll({this}); }
  // Settles several watches, their moments for the connection together.
  static void SettleAll(std::initializer_list<DomainEvents*> watches) {
    for (DomainEvents* w : watches) w->Runs();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  }
  // Ends several watches after one moment for their last events.
  static void EndAll(std::initializer_list<DomainEvents*> watches) {
    bool any = false;
    for (DomainEvents* w : watches) any = any || (w->pid_ > 0 && !w->ended_);
    if (any) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (DomainEvents* w : watches) w->EndNow();
  }

  // Ends the watch (after a moment for the last events to arrive); the
  // lines about domain `name`.
  std::vector<std::string> Lines(const std::string& name) {
    End();
    std::vector<std::string> lines;
    std::ifstream in(file_);
    for (std::string line; std::getline(in, line);)
      if (line.find("for domain '" + name + "'") != std::string::npos) lines.push_back(line);
    return lines;
  }
  // All it wrote (for failure messages).
  std::string Text() const {
    std::ifstream in(file_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  // Until its program (not the harness's child before the exec) runs.
  void Runs() {
    for (int i = 0; pid_ > 0 && i < 50; ++i) {
      std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "virsh") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  void End() { EndAll({this}); }
  void EndNow() {
    if (pid_ <= 0 || ended_) return;
    ended_ = true;
    kill(pid_, SIGTERM);
    exit_ = c_.WaitChild(pid_);
  }

  Cluster& c_;
  std::string file_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int exit_ = -1;
};

// The word after "': " of an event line: "Suspended Migrated" and the like.
inline std::string DomainEventOf(const std::string& line) {
  const size_t at = line.rfind("': ");
  return at == std::string::npos ? line : line.substr(at + 3);
}

// Follows a live move of guest `id` from host `from` to host `to`: start it
// before the move, ask Paused() after it.
class LiveMoveWatch {
 public:
  // Both watches started, then settled together.
  LiveMoveWatch(Cluster& c, const std::string& id, int from, int to)
      : id_(id), from_(c, from, false), to_(c, to, false) {
    DomainEvents::SettleAll({&from_, &to_});
  }

  // "" when the guest moved without a pause: at the source its one halt is
  // the switch-over ("Suspended Migrated") and it ended there as migrated;
  // at the destination it started as migrated, was never suspended, and
  // its last word is that it runs ("Resumed"). Otherwise what went wrong,
  // with the events of both ends.
  std::string Paused() {
    DomainEvents::EndAll({&from_, &to_});
    const std::vector<std::string> src = from_.Lines(id_), dst = to_.Lines(id_);
    std::string why;
    bool switched = false, ended = false;
    for (const auto& l : src) {
      const std::string e = DomainEventOf(l);
      if (e.rfind("Suspended", 0) == 0 && e != "Suspended Migrated")
        why += "paused at the source: " + e + "\n";
      switched = switched || e == "Suspended Migrated";
      ended = ended || e == "Stopped Migrated";
    }
    if (!ended) why += "the source saw no end of the guest as migrated\n";
    if (!switched) why += "the source saw no switch-over\n";
    bool started = false;
    std::string last;
    for (const auto& l : dst) {
      const std::string e = DomainEventOf(l);
      if (e.rfind("Suspended", 0) == 0) why += "paused at the destination: " + e + "\n";
      started = started || e == "Started Migrated";
      if (e.rfind("Suspended", 0) == 0 || e.rfind("Resumed", 0) == 0) last = e;
    }
    if (!started) why += "the destination saw no start of the guest as migrated\n";
    if (last.rfind("Resumed", 0) != 0) why += "the guest was not resumed at the destination\n";
    if (why.empty()) return "";
    return why + "source events:\n" + from_.Text() + "destination events:\n" + to_.Text();
  }

  // "" when the guest, whose move failed, ran on at the source unpaused.
  std::string PausedAtSource() {
    DomainEvents::EndAll({&from_, &to_});
    std::string why;
    for (const auto& l : from_.Lines(id_)) {
      const std::string e = DomainEventOf(l);
      if (e.rfind("Suspended", 0) == 0 || e.rfind("Stopped", 0) == 0) why += e + "\n";
    }
    if (why.empty()) return "";
    return "at the source: " + why + from_.Text();
  }

 private:
  std::string id_;
  DomainEvents from_, to_;
};

}  // namespace talvenor::test
