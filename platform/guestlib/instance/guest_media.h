// CD-ROM media and UEFI firmware of guests' domains on this host's libvirt
// daemon (guestlib/instance/guest_instance.h, vgInstCreate; guestlib/instance/guest_ops.h,
// vgInstUpdateIsoImages).
//
// CD-ROM drives: one per ISO slot of the guest record (member iso_images),
// at most kGuestCdromMax, read-only, on the IDE bus (targets hda, hdb, ...;
// the guest's disks are virtio), whose media change while the guest runs.
// A slot holds "unmounted" or "" (empty drive), an image id (the image's
// copy in one of this host's repositories) or a NAS path (a regular file
// on one of this host's volumes, outside its "@" folders, named without
// links). NAS files are never given to the QEMU user: the daemon leaves
// their owner alone (no relabelling), so the QEMU user must be able to read
// them; the folders on the way get search for it (QemuSearchGrant).
//
// UEFI: a guest whose record has use_ovmf true boots the OVMF firmware
// (host setting ovmf_code, default Debian's
// /usr/share/OVMF/OVMF_CODE_4M.fd, read-only pflash) with an NVRAM of its
// own, GuestNvramPath (<root>/var/lib/libvirt/qemu/nvram/<id>_VARS.fd),
// made from the firmware's variable store (host setting ovmf_vars, default
// /usr/share/OVMF/OVMF_VARS_4M.fd) on the guest's first start on this host
// and kept until remove_nvram.
//
// Thread safety: plain functions; any thread.
#pragma once

#include <json/json.h>

#include <string>

namespace UlvoQXC {

inline constexpr unsigned kGuestCdromMax = 4;

// The ISO list of a value: the value itself when it is an array, else its
// iso_images member (a guest record or a change object).
Json::Value GuestIsoList(const Json::Value& v);

// The file of one ISO slot: "" for an empty slot ("unmounted", "", null).
// False for anything else than the forms above, or a file that is missing
// here.
bool GuestIsoFile(const Json::Value& entry, std::string* file);

// The medium CD-ROM drive of guest `id` is given for one ISO slot: "" for
// an empty slot; for an image of the image store, its file (narrowed as
// GuestIsoNarrow does); for a NAS path, a copy of the guest's own
// (GuestUserFileCopy), read with the rights of the user the Guest
// record's "iso_user" names (the one who set the list, when she is no
// administrator; root's when it names none): her grant on the shared
// folder and her ids, checked again on this host at every call. False
// when the slot names nothing usable here; `refused` (when given) tells
// a file that user may no longer read (logged with its reason) from one
// that is missing or unusable.
bool GuestIsoMedium(const std::string& id, const Json::Value& entry, std::string* file,
                    bool* refused = nullptr);

// A copy, private to guest `id`, of the user's file at NAS path `nas_path`
// ("/volumeN/<share>/..."; no "@" folder): the file is opened once beneath
// <root>/volumeN with no link on the way (talvenor/beneath.h) and that
// descriptor is copied (reflink where the file system takes one, else its
// bytes) into <root>/volumeN/@talvenor/media/<id>/<name>.img (the name a hash of
// `nas_path`, alike on every host; made aside and renamed), root's,
// 0600, in a folder of 0700. The guest's QEMU is given this copy (the
// daemon hands it over and back), never the user's file, so no right on a
// shared folder is ever granted to the QEMU user. With `as_user` the file
// is opened as that user may open it now (guestlib/instance/share_file.h:
// her grant on its shared folder, then her ids), else as root. False when
// the file does not open so or cannot be copied; `refused` (when given)
// is set when the user's grant or ids refused it (logged with its
// reason).
bool GuestUserFileCopy(const std::string& id, const std::string& nas_path, std::string* file,
                       const std::string& as_user = "", bool* refused = nullptr);

// Removes guest `id`'s copies of user files on every volume, except those
// whose path `keep_named_in` (a domain's XML) names.
void GuestUserFileCopiesDrop(const std::string& id, const std::string& keep_named_in = "");

// The <disk> element of CD-ROM drive `slot` holding `file` ("" empty).
std::string GuestCdromXml(unsigned slot, const std::string& file);

// Before a guest is given an ISO file: a copy of the image store (which
// the daemon hands to the QEMU user and back) is narrowed to 0600, root's
// alone once the daemon takes it back; a file of a NAS volume keeps its
// owner and mode. False when a store copy could not be narrowed.
bool GuestIsoNarrow(const std::string& file);

// The target of CD-ROM drive `slot` ("hda", ...).
std::string GuestCdromTarget(unsigned slot);

// For a guest whose record has use_ovmf: makes its NVRAM file when it has
// none yet (root's, 0600; the daemon gives it to the QEMU user while the
// guest runs) and lets the QEMU user reach its folder; `xml` gets the
// <loader> and <nvram> lines of the domain's <os>. Without use_ovmf: true,
// `xml` empty. False when the firmware is missing or the NVRAM cannot be
// made (or is not a regular file).
bool GuestUefiPrepare(const std::string& id, const Json::Value& record, std::string* xml);

// Text made safe inside an XML attribute or element.
std::string GuestXmlEscape(const std::string& in);

// A NAS path's file under the root (`file`): a regular file on one of this
// host's volumes, outside its "@" folders, with no link on the way. False
// for anything else.
bool GuestVolumeFile(const std::string& nas_path, std::string* file);

}  // namespace UlvoQXC
