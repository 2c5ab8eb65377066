// OVF descriptor reader of the guest core (libxml2): the part of a
// descriptor that a guest import needs, from descriptors as Ovf::OvfWriter
// writes them and as other tools commonly write them.
//
// The reader never loads a DTD, substitutes no entity and uses no network;
// a descriptor carrying a document type declaration is refused, as is one
// larger than 16 MiB or one that is a link.
//
// Thread safety: any thread (libxml2 parser state is per call).
#pragma once

#include <json/json.h>

#include <string>

namespace UlvoQXC {
namespace Ovf {

// Reads the descriptor at `path` into `out`:
//   {"name": the VirtualSystem's Name (its ovf:id when it has none),
//    "vcpu_num": processors (Item of ResourceType 3), "vram_size": memory in
//    MiB (Item of ResourceType 4, its AllocationUnits applied),
//    "vdisk_struct": [{"file_name": the References href of the disk's file,
//                      "vdisk_size": capacity in bytes}] in DiskSection order,
//    "vnics": [{"name": the card's Connection, else its ElementName}]
//             (Items of ResourceType 10)}.
// 0 on success; negative when the file cannot be read, is no well-formed
// OVF envelope, carries a DTD, has no VirtualSystem, or a disk names no
// file of References (out is then left empty).
int OvfParser(const std::string& path, Json::Value& out);

// The same over descriptor text already in memory.
int OvfParseText(const std::string& text, Json::Value& out);

}  // namespace Ovf
}  // namespace UlvoQXC
