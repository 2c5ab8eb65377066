// Cluster store records ("dashboard").
//
// A record is named by a category and a key and holds parts: the part
// `_k::object` holds the record's JSON object; other parts hold texts or
// JSON values of their own, and a part may have sub-parts ("nics/<id>").
// Each part is one key of the cluster store:
//   /talvenor/dashboard/<category>/<key>/<part>
// The key "__skip_ulvo_etcd_path__" names the category's own record, whose
// parts sit directly under the category (/talvenor/dashboard/<category>/<part>);
// through it a caller reaches whole records of the category by their key
// (Exist(guest_id), RmDirForce(host_id)).
//
// Every call answers 0 on success, 2 when the record or part is absent and
// another value (negative) on any other failure; nothing is thrown.
//
// Thread safety: a Dashboard object holds only its names; calls on one or
// several objects may run from any thread. Each call is one store request,
// atomic on its own.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace UlvoQXC {
namespace DB {

// Member and part names of cluster store records.
namespace _k {
#define QXC_KEY(name) inline constexpr char name[] = #name
QXC_KEY(object);
QXC_KEY(name);
QXC_KEY(host_id);
QXC_KEY(state);
QXC_KEY(repository_id);
QXC_KEY(nics);
QXC_KEY(location_volume);
QXC_KEY(guest);
QXC_KEY(status);
QXC_KEY(type);
QXC_KEY(dr_repo_id);
QXC_KEY(repos);
QXC_KEY(hostname);
QXC_KEY(guest_id);
QXC_KEY(dr_repo_name);
QXC_KEY(op_status);
QXC_KEY(is_general_vm);
QXC_KEY(vnics);
QXC_KEY(network_group_id);
QXC_KEY(snap_plans);
QXC_KEY(running);
QXC_KEY(repository);
QXC_KEY(cpu_pin_num);
QXC_KEY(version);
QXC_KEY(vdisks);
QXC_KEY(guests);
QXC_KEY(vram_size);
QXC_KEY(serial_number);
QXC_KEY(prefer_sriov);
QXC_KEY(management_ip);
QXC_KEY(enable_sriov);
QXC_KEY(dr_target_map);
QXC_KEY(dr_host_id);
QXC_KEY(use_vf);
QXC_KEY(mac_address);
QXC_KEY(kb_layout);
QXC_KEY(usbs);
QXC_KEY(repositories);
QXC_KEY(replica_plans);
QXC_KEY(iso_images);
QXC_KEY(host);
QXC_KEY(cpu_weight);
QXC_KEY(cpu_cores);
QXC_KEY(video_card);
QXC_KEY(vcpu_num);
QXC_KEY(subject_prefix);
QXC_KEY(soft_limit);
QXC_KEY(network);
QXC_KEY(mail_recipient);
QXC_KEY(hyperv_enlighten);
QXC_KEY(extra_info);
QXC_KEY(enable_mail);
QXC_KEY(enable_lower_notify);
QXC_KEY(desc);
QXC_KEY(boot_from);
QXC_KEY(vlan_id);
QXC_KEY(uuid);
QXC_KEY(ui_vm_columns);
QXC_KEY(ui_plan_columns);
QXC_KEY(ui_host_columns);
QXC_KEY(schedule);
QXC_KEY(retention);
QXC_KEY(ram_size);
QXC_KEY(physical_cpu_cores);
QXC_KEY(model_name);
QXC_KEY(max_size_cluster);
QXC_KEY(last_notify_threshold);
QXC_KEY(ha_group_id);
QXC_KEY(format);
QXC_KEY(cpu_passthru);
QXC_KEY(autorun);
QXC_KEY(alloc_vcpu_cores);
QXC_KEY(vnic_type);
QXC_KEY(vdisk_mode);
QXC_KEY(unmap);
QXC_KEY(token);
QXC_KEY(support_sriov);
QXC_KEY(storage_ip);
QXC_KEY(statevalue);
QXC_KEY(size);
QXC_KEY(shutdownreasonvalue);
QXC_KEY(show_beta_program);
QXC_KEY(nic_id);
QXC_KEY(management_if);
QXC_KEY(is_meta_disk);
QXC_KEY(is_dummy);
QXC_KEY(etcd_member_id);
QXC_KEY(dst_vol);
QXC_KEY(bridge_name);
QXC_KEY(auto_sel_host);
QXC_KEY(vdisk_size);
QXC_KEY(utc_offset);
QXC_KEY(use_ovmf);
QXC_KEY(usb_version);
QXC_KEY(udc_timestamp);
QXC_KEY(is_sched_notify);
QXC_KEY(build_timestamp);
QXC_KEY(auto_switch);
// Members of Host records that host-to-host senders read.
QXC_KEY(ip);
QXC_KEY(http_port);
QXC_KEY(https_port);
// Part of the ClusterController record: nonzero while the cluster is in an
// incompatible upgrade.
QXC_KEY(incompatible_upgrading);
#undef QXC_KEY
}  // namespace _k

// The key naming a category's own record.
inline constexpr char kSkipPath[] = "__skip_ulvo_etcd_path__";
// DBLocalhostID's answer when this host's id cannot be read.
inline constexpr char kErrorPath[] = "__error_ulvo_etcd_path__";
// Prefix of every record in the cluster store.
inline constexpr char kDashboardPrefix[] = "/talvenor/dashboard/";

// A category of records. The categories are the constants below; List
// gives the keys of a category's records.
class DashCate {
 public:
  constexpr explicit DashCate(const char* name) : name_(name) {}
  const char* name() const { return name_; }
  bool operator==(const DashCate& o) const;

  // Keys of every record of this category, sorted: 0, or 2 when the
  // category holds no record (ids is then empty), else negative.
  int List(std::vector<std::string>& ids) const;
  static int List(const DashCate& category, std::vector<std::string>& ids) {
    return category.List(ids);
  }

  // Every category of the store (what DashLockTable::allcategory holds).
  static const std::vector<DashCate>& All();

  static const DashCate ClusterController;
  static const DashCate Host;
  static const DashCate Guest;
  static const DashCate Repository;
  static const DashCate Image;
  static const DashCate vNic;
  static const DashCate vDisk;
  static const DashCate NetworkGroup;
  static const DashCate GuestReplica;
  static const DashCate SchedPolicy;
  static const DashCate RetentionPolicy;
  static const DashCate Setting;
  static const DashCate HAGroup;
  static const DashCate Notification;
  static const DashCate Protection;
  static const DashCate Task;
  static const DashCate GuestAdmin;

 private:
  const char* name_;
};

inline constexpr DashCate DashCate::ClusterController{"ClusterController"};
inline constexpr DashCate DashCate::Host{"Host"};
inline constexpr DashCate DashCate::Guest{"Guest"};
inline constexpr DashCate DashCate::Repository{"Repository"};
inline constexpr DashCate DashCate::Image{"Image"};
inline constexpr DashCate DashCate::vNic{"vNic"};
inline constexpr DashCate DashCate::vDisk{"vDisk"};
inline constexpr DashCate DashCate::NetworkGroup{"NetworkGroup"};
inline constexpr DashCate DashCate::GuestReplica{"GuestReplica"};
inline constexpr DashCate DashCate::SchedPolicy{"SchedPolicy"};
inline constexpr DashCate DashCate::RetentionPolicy{"RetentionPolicy"};
inline constexpr DashCate DashCate::Setting{"Setting"};
inline constexpr DashCate DashCate::HAGroup{"HAGroup"};
inline constexpr DashCate DashCate::Notification{"Notification"};
inline constexpr DashCate DashCate::Protection{"Protection"};
inline constexpr DashCate DashCate::Task{"Task"};
inline constexpr DashCate DashCate::GuestAdmin{"GuestAdmin"};

// One record of the cluster store.
class Dashboard {
 public:
  // `key`: the record's key (a guest id, a host id...), or kSkipPath for
  // the category's own record. A key holding '/' or empty names no record:
  // every call on it fails with a negative code.
  Dashboard(const DashCate& category, std::string key);

  const DashCate& category() const { return category_; }
  const std::string& key() const { return key_; }
  bool IsCategoryRecord() const { return key_ == kSkipPath; }

  // Reads a part. A part stored as one value gives that value; a part that
  // only has sub-parts gives an object built of them. 2 when absent.
  int Get(Json::Value& out, const std::string& part) const;
  // The text form: a stored text as is, any other JSON value as compact
  // JSON text.
  int Get(std::string& out, const std::string& part) const;

  // Stores a part (replacing its value; sub-parts are left alone).
  int Set(const Json::Value& value, const std::string& part) const;
  int Set(const std::string& value, const std::string& part) const;
  int Set(const char* value, const std::string& part) const {
    return Set(std::string(value ? value : ""), part);
  }

  // 0 when the part (with a value or sub-parts) exists, 2 when not.
  int Exist(const std::string& part) const;

  // Names of the sub-parts directly below `part` (the ids under
  // `_k::nics`, for example), sorted. 2 when there is none.
  int Ls(const std::string& part, std::vector<std::string>& names) const;
  int Ls(std::vector<std::string>& names, const std::string& part) const { return Ls(part, names); }

  // Removes a part and everything below it; with no part, the whole record.
  // Removing what does not exist succeeds.
  int RmDirForce(const std::string& part = "") const;

  // The store key of a part ("" when the names are refused).
  std::string PathOf(const std::string& part) const;

 private:
  DashCate category_;
  std::string key_;
};

// A view of whole categories read at once, for a request that reads many
// records (a list of every guest with its host and repository): while the
// object lives, Dashboard reads and DashCate::List of its categories made by
// the thread that created it are answered from one range read per category
// taken at construction instead of one store request each. The view is
// that moment's; a Dashboard write (Set, RmDirForce) by the same thread ends
// it (later reads go to the store again), writes made any other way or by
// others are not seen. When a range read fails nothing is held and every
// read goes to the store. Objects nest (the innermost answers first); they
// belong to their thread and must be destroyed in reverse order.
//
// A view may also be made from a copy the caller keeps (a StoreMirror's,
// qxc/store/store_mirror.h), which must hold every key of the categories;
// such a view is not ended by the thread's writes (the copy catches up with
// them through its watch a moment later: a key just written may still read
// as it was). A view of categories that an active view of this thread
// already holds reads nothing and answers from that one (and lasts as it
// does).
class ReadSnapshot {
 public:
  using Held = std::vector<std::pair<std::string, std::string>>;  // sorted by key
  explicit ReadSnapshot(const std::vector<DashCate>& categories);
  // A view of `categories` answered from `held` (inactive when null).
  ReadSnapshot(const std::vector<DashCate>& categories, std::shared_ptr<const Held> held);
  ~ReadSnapshot();
  ReadSnapshot(const ReadSnapshot&) = delete;
  ReadSnapshot& operator=(const ReadSnapshot&) = delete;
  // True while reads are answered from the view.
  bool active() const;

  // The keys below `prefix` with their values from the innermost active
  // view of this thread holding that prefix; false when none holds it.
  static bool Lookup(const std::string& prefix,
                     std::vector<std::pair<std::string, std::string>>* out);
  // Ends every view of this thread read from the store (after a write).
  static void DropAll();

 private:
  // Registers an active view as this thread's innermost.
  void Enter();

  std::vector<std::string> prefixes_;
  std::shared_ptr<const Held> kvs_;
  bool active_ = false;
  bool lasting_ = false;  // from a kept copy: writes do not end it
  ReadSnapshot* outer_ = nullptr;
};

// This host's id (host_id of the host settings), or kErrorPath when the
// settings do not name one.
std::string DBLocalhostID();

// True when `name` may be used as one path segment of a store key: not
// empty, not "." or "..", no '/' and no control character.
bool IsValidKeySegment(const std::string& name);

}  // namespace DB
}  // namespace UlvoQXC
