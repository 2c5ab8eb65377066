// A real etcd member for tests: started on free loopback ports with its
// data in a fresh temporary folder, which also becomes the host root of the
// test process (TALVENOR_ROOT), with a host.conf that points at the member.
// Stop (or the destructor) ends the member and removes the folder.
//
// Thread safety: start and stop from the test's main thread. The member is
// killed if the process that started it dies.
#pragma once

#include <sys/types.h>

#include <string>

#include "testing/apihost_fixture.h"

namespace UlvoQXC {
namespace Testing {

// A loopback TCP port that was free a moment ago.
using talvenor::testing::FreeLoopbackPort;

class EtcdFixture {
 public:
  EtcdFixture() = default;
  ~EtcdFixture();
  EtcdFixture(const EtcdFixture&) = delete;
  EtcdFixture& operator=(const EtcdFixture&) = delete;

  // Creates the root, writes its host.conf (host_id plus the etcd URLs and
  // `extra_conf` lines), makes it this process's host root and starts the
  // member. True once the member answers.
  bool Start(const std::string& host_id = "11111111-2222-3333-4444-555555555555",
             const std::string& extra_conf = "");
  // Stops the member and removes the root folder.
  void Stop();

  const std::string& root() const { return root_; }
  const std::string& client_url() const { return client_url_; }
  const std::string& peer_url() const { return peer_url_; }
  pid_t pid() const { return pid_; }

  // Rewrites host.conf with the member's settings and `extra_conf`.
  bool WriteHostConf(const std::string& host_id, const std::string& extra_conf) const;

 private:
  std::string root_;
  std::string client_url_;
  std::string peer_url_;
  pid_t pid_ = -1;
};

}  // namespace Testing
}  // namespace UlvoQXC
