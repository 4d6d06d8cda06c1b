// The transfer side of remote uploads: a task whose client stopped answering turns FatalError
// (the queue then treats it as any task in that state), and a task the queue removes takes its
// sessions along.
#pragma once

#include "transfers/upload_task.h"

namespace qv {

void install_remote_upload_failure(TransferManagerHandle m);

}  // namespace qv
