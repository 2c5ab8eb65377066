// Guest console of the guest core: the VNC details of a running guest (from
// its domain's graphics element) and screen recording (frames taken with
// the daemon's screenshot, converted to PNG, written into a folder or packed
// with GNU tar).
//
// Every call answers 0 on success and a negative value on failure (the
// codes named per call); nothing is thrown.
//
// Thread safety: a few daemon calls and file operations; any thread.
#pragma once

#include <json/json.h>

#include <string>

#include "err_resp.h"

namespace UlvoQXC {

// {"type": "vnc", "port", "listen", "host_ip" (this host's cluster
// address)} of the guest's running domain on this host (the console takes
// VNC password authentication only, vgInstVNCPasswordGet), with a new grant
// of the console relays ({"relay_port", "relay_token", "relay_expires"},
// and {"viewer_port", "viewer_secret"} for a standard VNC viewer when a
// viewer port was free; left out, and logged, when it cannot be stored;
// guestlib/instance/console_relay.h). -2 unknown guest, -1 no running
// domain or no VNC (the log names the host that runs the guest).
int vgInstVNCInfoGet(const std::string& id, Json::Value& info);

// The port on 127.0.0.1 of the running guest's console (no grant made).
// -2 unknown guest, -1 no running domain or no VNC.
int vgInstVNCPortGet(const std::string& id, int* port);

// The password of the running guest's VNC console (a new one each start;
// the console offers no access without it). Only for this host's own
// services running as root: it is read from the daemon's root-only
// definition and must never be shown or logged. -2 unknown guest, -1 no
// running domain or no password.
int vgInstVNCPasswordGet(const std::string& id, std::string& password);

// Records `seconds` of the guest's screen, one frame each `interval`
// seconds, into the NAS path `nas_path` ("/volumeN/..."), which is opened
// once at the start beneath its volume with no link on the way (a link
// swapped in later is never followed). When it is an existing folder the
// frames become new PNG files in it (screen_<tag>_0000.png, ...; nothing
// there is replaced); otherwise they go into the tar file it names, made
// when missing (frame_0000.png, ...). Screenshots are taken in a folder of
// root's alone. Code 0 with {"frames", "path" (under the host root),
// "image_names" (the frames' names, relative to the folder or the tar)};
// 900 unknown guest; 930 no running domain; 931 the path does not open so,
// or a frame could not be taken or written (frames already written into a
// folder are removed, a tar file this call made too).
UlvoQXCWebAPI::ERR::Resp vgInstVNCScreenRecord(const std::string& id, int seconds, int interval,
                                               const std::string& nas_path);

// A binary PPM (P6, maxval 255) as a PNG file; empty on a bad PPM.
std::string PpmToPng(const std::string& ppm);

}  // namespace UlvoQXC
