// Words for an error code, for failures whose handler recorded no reason.
// The codes of one number mean different things in different APIs: the
// words are looked up by the API family first, then by the framework's own
// codes, then a sentence that still names the code.

#include "webapi/error_words.h"

#include <cstring>

namespace ULVO {
namespace {

// Turns an API name and a numeric code into a sentence that is never empty. ErrorWords picks at
// most one family table by the API name's prefix and searches it with Find, and a null result
// sends it on to the next source. The tables are constant and nothing is written after start, so
// calls from several threads need no lock.
struct Words {
  int code;
  const char* words;
};

// Codes the framework itself answers, for every API.
constexpr Words kFramework[] = {
    {100, "the request ended without an outcome (handler or worker failed)"},
    {101, "no such API or method"},
    {105, "permission denied"},
    {106, "session timed out or invalid"},
    {119, "not logged in"},
    {120, "bad request"},
    {121, "no room to store the upload"},
    {160, "no such task"},
    {161, "the task is still running"},
    {2001, "the task's record cannot be written"},
    {2002, "the task cannot be started"},
    {2003, "too many tasks are running on this host"},
};

// The same number may stand in several tables: 403 concerns a one-time code here, a locked guest
// in kCluster and the cluster's state in kFront. A row therefore belongs in the table of the
// family that answers it.
constexpr Words kAuth[] = {
    {400, "wrong account or password"},
    {403, "one-time code needed or wrong"},
    {407, "too many failed logins; try again later"},
};

// The cluster API (host to host).
constexpr Words kCluster[] = {
    {114, "no task id given"},
    {117, "the task's status could not be read"},
    {401, "no such method, or a host-side operation failed"},
    {402, "bad parameters"},
    {403, "the guest is locked by another operation"},
    {410, "a disk, network card or configuration step of provisioning failed"},
    {411, "a preparation step on this host failed"},
    {500, "a cluster record or guest configuration could not be read or written"},
    {900, "the guest's configuration was not found"},
    {902, "the guest's state could not be reset"},
    {903, "a virtual network card operation failed"},
    {904, "a virtual disk operation failed"},
    {906, "the guest's host resources could not be prepared"},
    {907, "the guest's host resources could not be freed"},
    {908, "the guest could not be shut down, powered off or started"},
    {909, "live migration refused"},
    {910, "the guest is not in the power state the action needs"},
    {911, "the guest is not running"},
    {913, "the guest has no instance on this host"},
    {914, "the guest's usage could not be read, or its state does not allow the change"},
    {915, "the shutdown or reboot was refused"},
    {916, "migration to the chosen host is blocked"},
    {917, "the host cannot give the guest the resources it needs"},
    {918, "the guest is not assigned to this host"},
    {923, "the guest has reached its migration limit"},
    {927, "not enough memory on the host for the guest"},
    {928, "not enough processors on the host for the guest"},
    {930, "the guest's console is not available on this host"},
    {935, "the host cannot give the guest the resources it needs"},
    {942, "the host cannot give the guest the resources it needs"},
    {945, "the host cannot give the guest the resources it needs"},
    {999, "an unexpected failure of the cluster core"},
};

// The front API.
constexpr Words kFront[] = {
    {401, "bad parameters"},
    {403, "the cluster's state could not be read"},
    {405, "a query of the cluster failed"},
    {407, "incompatible cluster version"},
    {409, "no right to do this"},
    {411, "the iSCSI LUN limit is reached"},
    {620, "the local host is not ready"},
};

// Scans in order and the first match wins, so a second row with the same code would never be
// reached. The pointer returned is to a string literal and stays valid for the whole run.
const char* Find(const Words* table, size_t n, int code) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].code == code) return table[i].words;
  return nullptr;
}

// Matches whole dotted parts, with letter case counting: "ULVO.QXC" and "ULVO.QXC.Guest" are under
// "ULVO.QXC", but "ULVO.QXCluster" is not, as its character 8 is 'l' and not a dot.
bool Under(const std::string& api, const char* family) {
  size_t n = strlen(family);
  return api.compare(0, n, family) == 0 && (api.size() == n || api[n] == '.');
}

// The row count comes from sizeof, so `table` must be the array itself; a pointer would give a
// wrong count.
#define TV_FIND(table, code) Find(table, sizeof(table) / sizeof(table[0]), code)

}  // namespace

std::string ErrorWords(const std::string& api, int code) {
  const char* w = nullptr;
  if (Under(api, "ULVO.API.Auth"))
    w = TV_FIND(kAuth, code);
  else if (Under(api, "ULVO.QXC"))
    w = TV_FIND(kCluster, code);
  else if (Under(api, "ULVO.Talvenor"))
    w = TV_FIND(kFront, code);
  // A family's own row wins over a framework row of the same code. Code 105 under "ULVO.QXC" is
  // not in kCluster, so it becomes "permission denied" here.
  if (!w) w = TV_FIND(kFramework, code);
  if (w) return w;
  // Code 402 under "ULVO.Talvenor" is in neither table and ends here as "the request failed with
  // code 402".
  return "the request failed with code " + std::to_string(code);
}

}  // namespace ULVO
