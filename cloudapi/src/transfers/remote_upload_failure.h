// The transfer side of a remote upload whose client stopped answering: its upload task turns
// FatalError, and the transfer queue treats it as any task in that state.
#pragma once

#include "transfers/upload_task.h"

namespace qv {

void install_remote_upload_failure(TransferManagerHandle m);

}  // namespace qv
