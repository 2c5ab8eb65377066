// The two sites of the replica suites: hosts A (0) and B (1) in network
// namespaces of their own, each with apihost (replica, DR node and NAS
// modules) and a btrfs loop image. A's volume is the subvolume "@vol1" of its
// image mounted at <root>/volume1, B's volume the top level of its image.
// Once linked, each site runs `tvreplica receiver` on port 5566 and holds a
// node credential toward the other.
//
// A suite derives its fixture from TwoSites: StartSites, then its own
// settings files, then LinkSites, all from SetUpTestSuite; StopSites from
// TearDownTestSuite. Each test program holds one such fixture.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "btrfsvol/btrfsvol.h"
#include "harness/harness.h"
#include "sitelink/conn.h"
#include "testing/btrfs_image.h"

namespace webreplica_test {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

// The subvolume's own uuid, or the one it was received from ("" unknown).
inline std::string SubvolUuid(const std::string& path, bool received) {
  talvenor::btrfs::SubvolInfo info;
  std::string error;
  if (!talvenor::btrfs::GetSubvolInfo(path, &info, &error)) return "";
  return talvenor::btrfs::UuidText(received ? info.received_uuid : info.uuid);
}

class TwoSites : public ::testing::Test {
 protected:
  using Cluster = talvenor::test::Cluster;
  using CallResult = talvenor::test::CallResult;

  // The hosts with serial `serial`, their volumes (images of `image_bytes`)
  // and their OS and package version files.
  static void StartSites(const std::string& serial, uint64_t image_bytes) {
    Cluster::CleanLeftovers();
    talvenor::test::ClusterOptions o;
    o.hosts = 2;
    o.etcd = false;
    o.register_hosts = false;
    o.modules = {WEBREPLICA_MODULE, DRNODEAPI_MODULE, NXOAPI_MODULE};
    o.extra_settings = {"cred_plain_http=allow", "serial=" + serial};
    c_ = new Cluster(o);
    ASSERT_TRUE(c_->Up()) << c_->error();
    std::string error;
    const std::string top = c_->host(0).root + "/a_top";
    img_a_ = talvenor::testing::BtrfsImage::Create(top, image_bytes, &error).release();
    ASSERT_NE(nullptr, img_a_) << error;
    ASSERT_TRUE(talvenor::testing::CreateSubvolume(img_a_->Path("@vol1"), &error)) << error;
    vol_a_ = c_->host(0).root + "/volume1";
    std::filesystem::create_directories(vol_a_);
    ASSERT_EQ(0, mount(img_a_->loop_device().c_str(), vol_a_.c_str(), "btrfs", 0, "subvol=@vol1"))
        << strerror(errno);
    a_mounted_ = true;
    vol_b_ = c_->host(1).root + "/volume1";
    img_b_ = talvenor::testing::BtrfsImage::Create(vol_b_, image_bytes, &error).release();
    ASSERT_NE(nullptr, img_b_) << error;
    for (int i = 0; i < 2; ++i) {
      const std::string r = c_->host(i).root;
      ASSERT_TRUE(WriteText(r + "/etc.defaults/VERSION",
                            "majorversion=\"7\"\nminorversion=\"2\"\nbuildnumber=\"24100\"\n"
                            "smallfixnumber=\"2\"\n"));
      ASSERT_TRUE(WriteText(r + "/var/packages/Talvenor/INFO", "version=\"1.0.0-0100\"\n"));
    }
  }

  // The receivers, the node ids and the node credentials A -> B and B -> A.
  static void LinkSites() {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(StartReceiver(i));
    for (int i = 0; i < 2; ++i) {
      CallResult info = c_->Call(i, "ULVO.DR.Node", 1, "info");
      ASSERT_TRUE(info.success()) << info.raw;
      node_[i] = info.data()["node_id"].asString();
    }
    for (int i = 0; i < 2; ++i) {
      Json::Value p(Json::objectValue);
      p["conn"] = UlvoDRNode::Conn::http(c_->host(1 - i).addr, 5000).toJson();
      p["auth"] = "account";
      p["account"] = "admin";
      p["password"] = c_->admin_password();
      p["cred_direction"] = "unidirection";
      CallResult r = c_->Call(i, "ULVO.DR.Node.Credential", 1, "create", p);
      ASSERT_TRUE(r.success()) << r.raw << c_->LogContents(i).substr(0, 6000);
    }
  }

  static void StopSites() {
    for (pid_t& p : recv_) {
      if (p > 0) ::kill(p, SIGTERM);
      p = -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (a_mounted_) umount2(vol_a_.c_str(), MNT_DETACH);
    a_mounted_ = false;
    delete img_a_;
    delete img_b_;
    img_a_ = img_b_ = nullptr;
    delete c_;
    c_ = nullptr;
  }

  // Starts `tvreplica receiver` in host i and waits for its "listening" line.
  static bool StartReceiver(int i) {
    const std::string out = c_->host(i).root + "/var/log/tvreplica-receiver.out";
    std::filesystem::remove(out);
    recv_[i] = c_->SpawnIn(i, [out] {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return 1;
      dup2(fd, 1);
      dup2(fd, 2);
      execl(TVREPLICA_BIN, "tvreplica", "receiver", "--port", "5566", static_cast<char*>(nullptr));
      return 127;
    });
    for (int k = 0; k < 100; ++k) {
      if (ReadAll(out).find("listening 5566") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  static inline Cluster* c_ = nullptr;
  static inline talvenor::testing::BtrfsImage* img_a_ = nullptr;
  static inline talvenor::testing::BtrfsImage* img_b_ = nullptr;
  static inline bool a_mounted_ = false;
  static inline std::string vol_a_, vol_b_;
  static inline std::string node_[2];
  static inline pid_t recv_[2] = {-1, -1};
};

}  // namespace webreplica_test
