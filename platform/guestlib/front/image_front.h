// What the front's image handlers ("ULVO.Talvenor.Guest.Image") ask of the
// guest core: image records per (image, repository), the file check, the
// cluster-wide image creation, ISO use by guests, record changes, the
// guests of a host, and the NAS task manager's task records. (Host states
// and the host list are those of guestlib/front/guest_action.h.)
//
// Image record (category Image, part object): "name", "type", "file_name",
// "repos" {host id: {repository id: true}} and, once created through
// GuestImageCreate, "size" (bytes of the file), for "disk" "virtual_size"
// (bytes, qemu-img), for "pelmo" "major", "minor", "buildnum" (from a file
// name "..._<major>.<minor>[.<x>][-<build>].pat"; 0 when absent).
//
// Every call answers 0 on success and a negative value on failure unless it
// says otherwise; nothing is thrown. Calls marked so can be made to fail
// through the failure switch (qxc/store/faults.h) under their names.
//
// Thread safety: plain functions reading the store afresh; any thread.
// ImageProgress is shared between threads under its own mutex.
#pragma once

#include <json/json.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace UlvoQXC {

// The shared progress record of an image creation: "allDone" (bool),
// "upload" and "create" ({key: integer per cent}), "upload_total" and
// "create_total" (integers). Every read and write holds `mu`.
struct ImageProgress {
  std::mutex mu;
  Json::Value record{Json::objectValue};
};

// One copy of an image: one per (image, repository) of the Image records.
struct GuestImageRepoInfo {
  std::string id;
  std::string type;
  std::string name;
  std::string repo_id;
  std::string host_id;
  unsigned long long used_size = 0;     // bytes of the file
  std::string vdisk_id;                 // "disk": a carrying virtual disk ("" none)
  unsigned long long virtual_size = 0;  // "disk": recorded virtual size (bytes)
  int major = 0;
  int minor = 0;
  int buildnum = 0;
};

// Every copy of every image (`host_id`/`filter` non-empty: only that host's
// copies / that type), images in id order, each image's copies in host then
// repository order. Failure switch "GuestImageList".
int GuestImageList(const std::string& host_id, const std::string& filter,
                   std::vector<GuestImageRepoInfo>& images);

// Whether the file suits the image type: "iso" an ISO 9660 descriptor
// ("CD001" at byte 32769), "disk" a file qemu-img reads as a disk image
// (a format and a virtual size above 0), "pelmo" a non-empty regular file.
// Links are not followed. 0 with `valid`; negative for an unknown type.
// Failure switch "GuestImagePatchIsValid".
int GuestImagePatchIsValid(const std::string& type, const std::string& path, bool& valid);

// Sends the file `path` to host `host` with Utils::UploadFileToTargetHost
// (`on_upload` gets its per cent) and runs that host's "ULVO.QXC.Guest.Image"
// create for image `id` with `repos`, the host's repositories (`on_create`
// gets its task's progress); an image that exists keeps its record and gains
// the repositories. The task's per-repository results go into `ret`
// ({repository id: code}). 0, or the host-wide failure code (1302 when the
// file could not be sent or the task not followed); the upload is cleaned
// afterwards.
int GuestImageSendToHost(const std::string& host, const std::string& path, const std::string& id,
                         const std::string& type, const std::string& name,
                         const std::string& file_name, const std::vector<std::string>& repos,
                         const std::function<void(int)>& on_upload,
                         const std::function<void(int)>& on_create,
                         std::map<std::string, int>& ret);

// Creates a new image from `path` in every listed repository. Per host
// owning listed repositories (ascending host id) the file goes to that host
// with Utils::UploadFileToTargetHost ("upload"[host] = its per cent) and
// that host's "ULVO.QXC.Guest.Image" create runs with the host's
// repositories ("create"[host] = its task's progress); both totals are 100
// per host. Result {"id", "image_repos": [{"repo_id", "ret"}]} in the order
// of `repos`: "ret" 0, the host's failure code on each repository of a host
// that failed (1302 when the file could not be sent or the task not
// followed), 1302 for a repository without a host. Uploads made for the
// hosts are forgotten (this host) or cleaned (others) afterwards; `path`
// itself is left alone.
Json::Value GuestImageCreate(const std::string& type, const std::string& name,
                             const std::string& file_name, const std::string& path,
                             const std::vector<std::string>& repos, ImageProgress* progress);

// Guests naming the image in "iso_images": `in_use` those whose part state
// is "running" (mounted now), `in_conf` the others; key order. The second
// form looks only at `guests`. Failure switch "GuestImageCheckISOInUse".
int GuestImageCheckISOInUse(const std::string& image_id, std::vector<std::string>& in_use,
                            std::vector<std::string>& in_conf);
int GuestImageCheckISOInUse(const std::string& image_id, const std::vector<std::string>& guests,
                            std::vector<std::string>& in_use, std::vector<std::string>& in_conf);

// Takes the image out of the guests' "iso_images". Failure switch
// "GuestImageRemoveISOGuestConf".
int GuestImageRemoveISOGuestConf(const std::string& image_id,
                                 const std::vector<std::string>& guests);

// Removes the Image record. Failure switch "GuestImageConfDelete".
int GuestImageConfDelete(const std::string& image_id);
// Removes one repository from the record's "repos" (the host's entry goes
// with its last repository, the record with its last host; `update` false
// leaves the record alone and answers 0). Failure switch
// "GuestImageConfDelete" (out: {repository id: result} fails only those).
int GuestImageConfDelete(const std::string& image_id, const std::string& host_id,
                         const std::string& repo_id, bool update);

// Renames the image (its record's "name"). Failure switch "GuestImageNameSet".
int GuestImageNameSet(const std::string& image_id, const std::string& name);

// The guests whose record's host_id is `host_id`, in key order. Failure
// switch "vgConfEnumOnHost" (out: [host ids] fails only those hosts).
int vgConfEnumOnHost(const std::string& host_id, std::vector<std::string>& ids);

}  // namespace UlvoQXC

// The NAS task manager's task records: one JSON file per task,
// <root>/tmp/NXOTaskMgr/<group>/<task id> (folders 0700, files 0600, root's,
// replaced atomically): {"task_id", "group", "property": {name: value}}.
namespace NXO {

class Task {
 public:
  // Group and id must be plain names (letters, digits, "@", "_", "-", ".";
  // not "." or ".."); otherwise every call fails.
  Task(const std::string& group, const std::string& task_id);
  // Sets property `name` (creating the record). False on failure.
  bool setProperty(const std::string& name, const Json::Value& value);
  // Removes the record; true when it is gone.
  bool remove();
  // The record's file ("" for a refused group or id).
  std::string path() const;

 private:
  std::string group_;
  std::string id_;
};

namespace TaskUtil {
// A new unique id within the group (32 hex digits); `opts` is unused.
std::string getUniqueID(const std::string& group, const void* opts);
}  // namespace TaskUtil

}  // namespace NXO
