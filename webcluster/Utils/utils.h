// "ULVO.QXC.Utils" handlers of this module: the network status check
// (utils.cc), uploads with a progress file and the task queue (upload.cc).
#pragma once

#include "webapi/webapi.h"

namespace UlvoQXCWebAPI {

class UtilsAPI {
 public:
  // Answers whether this host's network lets cluster traffic through to the
  // given peers: null when nothing was found, else 524 with
  // {local_mgt_ip: report}.
  static void NetStatusCheck(ULVO::APIRequest* request, ULVO::APIResponse* response);

  // Stores the file of an upload request under a random name and answers its
  // task id: {"task_id"}. With form field "progress_path" (a name in the
  // host's progress folder "/tmp/qxc/progress/", "file_size" the announced
  // size) a child rewrites that progress file once a second while the file
  // arrives, and the answer is {"progress":100,"task_id","done":true}.
  static void Upload(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Answers the progress file named by "progress_path" and deletes it once
  // it reports the upload done.
  static void UploadProgressGet(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // Deletes the uploaded file of "task_id" and forgets the id: null.
  static void UploadClean(ULVO::APIRequest* request, ULVO::APIResponse* response);
  // The tasks of "task_group_id" in the cluster's task queue.
  static void ListTaskQueue(ULVO::APIRequest* request, ULVO::APIResponse* response);
};

}  // namespace UlvoQXCWebAPI
