// Error codes of ULVO.HVKDR.Btrfs.Replica (1000-1099), shared by the
// handlers, the configuration store and the replica engine.
#pragma once

namespace UlvoBtrfsReplica {

// Success is 0, so a caller can test a result against zero. Each value is written out, which lets
// a code be added in a gap without shifting the others, as handlers and engine must agree on the
// numbers. The enum is unscoped over int, so its codes convert to the plain int that ReplicaEngine
// methods return.
enum ReplicaErr : int {
  kOk = 0,
  kErrNotSubvol = 1000,
  kErrBadParam = 1001,
  kErrConfInvalidNew = 1004,
  kErrConfInvalid = 1006,
  kErrConfExists = 1007,
  kErrConfWrite = 1008,
  kErrConfList = 1010,
  kErrConfDelete = 1011,
  kErrNotBtrfs = 1012,
  kErrNoAnswerField = 1013,
  kErrRemoteGet = 1014,
  kErrListSnap = 1015,
  kErrBusy = 1016,
  kErrNoJob = 1017,
  kErrStopSend = 1018,
  kErrPlanConflict = 1020,
  kErrRecvToken = 1021,
  kErrPrepareSend = 1022,
  kErrNoSender = 1023,
  kErrJobStatus = 1024,
  kErrNoToken = 1025,
  kErrPrepareJob = 1026,
  kErrExportNotBegun = 1027,
  kErrImportNotBegun = 1028,
  kErrImportExport = 1030,
  kErrStopJob = 1032,
  kErrIsReceiver = 1033,
  kErrNoConf = 1036,
  kErrRemoteHasSnap = 1037,
  kErrLockSnap = 1038,
  kErrStopped = 1040,
  kErrDeleteNotSubvol = 1043,
  kErrDeleteFailed = 1044,
  kErrConnection = 1052,
  kErrUnreachable = 1054,
  kErrBrokenLink = 1055,
  kErrNoSpace = 1056,
  kErrLocalReplica = 1057,
  kErrPlanInfo = 1058,
  kErrSendAbnormal = 1059,
  kErrJob40 = 1063,
  kErrPaused = 1064,
  kErrOther = 1099,
};

}  // namespace UlvoBtrfsReplica
