// Compiled with TALVENOR_FAILPOINTS=0 in every build: in a build without
// failpoints each fault switch must be a constant "off" the compiler folds
// away, with no file behind it. A change that makes a switch read anything
// there fails the build here.
#include "qxc/store/faults.h"

#if TALVENOR_FAILPOINTS
#error "this check must see the fault switches as a build without failpoints does"
#endif

namespace UlvoQXC {
namespace {

constexpr bool TakeIsOff() {
  int rc = 7;
  return !FaultTake("vgInstCreate", &rc) && !FaultTake("vDiskCreate", &rc, nullptr) && rc == 7;
}

static_assert(TakeIsOff(), "a fault switch answers or fills its result without failpoints");
static_assert(Utils::FaultCode("repo_create") == 0, "a fault code is set without failpoints");
static_assert(!Utils::FaultNames("guest_keep_running", "x"), "a fault names an id without failpoints");

}  // namespace
}  // namespace UlvoQXC
