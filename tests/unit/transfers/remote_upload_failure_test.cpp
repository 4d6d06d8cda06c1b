// The transfer side of a remote upload whose client stopped answering: its task turns
// FatalError with the reason, and the sessions of that task go; a task the queue removes takes
// its sessions along.
#include "transfers/remote_upload_failure.h"

#include "api/remote_rpc/remote_rpc_api.h"
#include "core/task_events.h"
#include "transfers/transfer_hooks.h"
#include "transfers/transfer_support.h"

namespace qv {
namespace {

std::shared_ptr<RemoteUploadTask> session_of(std::string task_key) {
  auto s = std::make_shared<RemoteUploadTask>();
  s->task_key = std::move(task_key);
  return s;
}

class RemoteUploadFailure : public test::TransferFixture {
 protected:
  void TearDown() override {
    set_remote_upload_failure_hook({});
    for (const char* id : {"up-a", "up-b", "up-c"}) REMOTE_UPLOAD_TASKS().remove(id);
    test::TransferFixture::TearDown();
  }
};

TEST_F(RemoteUploadFailure, AnUnresponsiveClientFailsItsTaskAndItsSessionsGo) {
  auto task = std::make_shared<UploadTask>(own_process_caller("t"), TransferState::Transfer, TransferState::Transfer, 0,
                                           TransferTaskType::RemoteUpload, UploadTaskRecord{}, nullptr, manager->now(),
                                           manager->now());
  manager->tasks.write([&](TaskMap& m) { m.insert("/docs/r.bin", task); });
  REMOTE_UPLOAD_TASKS().insert("up-a", session_of("/docs/r.bin"));
  REMOTE_UPLOAD_TASKS().insert("up-b", session_of("/docs/r.bin"));
  REMOTE_UPLOAD_TASKS().insert("up-c", session_of("/docs/other.bin"));
  install_remote_upload_failure(manager);

  fail_remote_upload("/docs/r.bin", "lazy read timeout");
  const TransferStatus status = upload_task_status(*task);
  EXPECT_EQ(status.state, TransferState::FatalError);
  EXPECT_EQ(status.message, "remote upload client unresponsive during lazy read timeout");
  EXPECT_FALSE(find_remote_channel("up-a"));
  EXPECT_FALSE(find_remote_channel("up-b"));
  EXPECT_TRUE(find_remote_channel("up-c"));
  // A key without a task: only the sessions go.
  fail_remote_upload("/docs/none.bin", "read timeout");
  EXPECT_TRUE(find_remote_channel("up-c"));

  auto drop = transfer_service_hooks().remove_remote_upload_task;
  ASSERT_TRUE(drop);
  drop("/docs/other.bin");
  EXPECT_FALSE(find_remote_channel("up-c"));
}

}  // namespace
}  // namespace qv
