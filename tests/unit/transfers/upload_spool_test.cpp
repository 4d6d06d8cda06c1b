/*
 * Checks when copying a file between providers goes through a temporary spool file, and what
 * becomes of that file afterwards. Each case builds a destination entry linked to a source, wraps
 * it in an upload task, and runs the spool coroutines to completion on the test thread. The first
 * test stops after preparation and inspects the spool attached to the task; the second also writes
 * bytes and finishes the upload, then looks at the entry and the temp directory.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "api/download_task_info.h"  // own_process_caller
#include "fs/copy_spool.h"
#include "support/memory_provider.h"
#include "support/test_support.h"
#include "support/write_fixture.h"
#include "transfers/upload_spool.h"

namespace qv {
namespace {

class UploadSpool : public test::EntryFixture {
 protected:
  UploadTaskHandle task_of(TransferTaskType type, EntryHandle entry) {
    UploadTaskRecord record;
    record.filename = "f.bin";
    return std::make_shared<UploadTask>(own_process_caller("upload"), TransferStatus(TransferState::Preprocessing),
                                        TransferStatus(TransferState::Preprocessing), 0, type, record, entry,
                                        FileTime{}, FileTime{});
  }
  // A destination entry linked to a source of the provider type and size.
  EntryHandle copy_entry(DataSourceType type, std::uint64_t size) {
    // The enum value goes into the name, so sources of different types register under different
    // names.
    auto source_api = std::make_shared<test::MemoryProvider>("Src" + std::to_string(static_cast<int>(type)), "s", type);
    providers.add(source_api);
    auto source = entry_new(new_entry("src", "f.bin", FileType::RegularFile, size), *source_api);
    // The destination is on the same provider in every case, so the source type can only be
    // learned through the linked entry set below.
    auto dest = entry_new(new_entry("dst", "f.bin", FileType::RegularFile, size), *mem);
    entry_set_parent(*dest, folder);
    dest->cells().linked_entry.set(source);
    return dest;
  }
  // Clones the current settings and swaps in the changed copy, leaving the other settings as they
  // were.
  void spool_setting(bool on) {
    auto s = system_settings_clone();
    s.use_temp_file_for_cross_cloud_copy = on;
    replace_system_settings(s);
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return test::run_sync(std::move(a));
  }
};

TEST_F(UploadSpool, OnlyCopiesOfNonEmptyCloudFilesGetASpool) {
  struct Case {
    const char* name;
    bool setting;
    TransferTaskType type;
    DataSourceType source;
    std::uint64_t size;
    bool spooled;
  };
  const std::vector<Case> cases = {
      {"a cloud copy", true, TransferTaskType::Copy, DataSourceType::Ftp, 300, true},
      {"the switch off", false, TransferTaskType::Copy, DataSourceType::Ftp, 300, false},
      {"an ordinary upload", true, TransferTaskType::Upload, DataSourceType::Ftp, 300, false},
      {"a local-folder source", true, TransferTaskType::Copy, DataSourceType::LocalFile, 300, false},
      {"a virtual source", true, TransferTaskType::Copy, DataSourceType::Virtual, 300, false},
      {"an empty source", true, TransferTaskType::Copy, DataSourceType::Nfs, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    spool_setting(c.setting);
    auto entry = copy_entry(c.source, c.size);
    auto task = task_of(c.type, entry);
    // The lambda captures by reference and its closure is a temporary, which is fine because run
    // finishes the coroutine within this same statement.
    run([&]() -> boost::asio::awaitable<bool> {
      co_await prepare_copy_spool(*task, entry);
      co_return true;
    }());
    auto spool = upload_task_spool(*task);
    ASSERT_EQ(spool != nullptr, c.spooled);
    if (spool) {
      EXPECT_EQ(spool->size, c.size);
      EXPECT_EQ(spool->dir, tmp_dir());
    }
  }
}

TEST_F(UploadSpool, ACompleteSpoolBecomesTheEntrysLocalCopyAndAnyOtherIsDropped) {
  spool_setting(true);
  const Bytes content = test::bytes("spooled content");
  struct Case {
    const char* name;
    std::size_t written;  // bytes streamed into the spool
    bool used;
  };
  // The content is 15 bytes and the entry is declared that size, so writing 4 leaves the spool
  // short and the upload must report it unused.
  const std::vector<Case> cases = {{"complete", content.size(), true}, {"incomplete", 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = copy_entry(DataSourceType::Ftp, content.size());
    auto task = task_of(TransferTaskType::Copy, entry);
    const bool used = run([&]() -> boost::asio::awaitable<bool> {
      co_await prepare_copy_spool(*task, entry);
      co_await copy_spool_write_stream(*task, std::span(content.data(), c.written), 0);
      co_return co_await upload_from_copy_spool(*task, entry);
    }());
    EXPECT_EQ(used, c.used);
    // The task lets go of its spool whether or not it was used.
    EXPECT_EQ(upload_task_spool(*task), nullptr);
    auto local = entry_local_entry(*entry);
    ASSERT_EQ(local != nullptr, c.used);
    if (local) {
      EXPECT_TRUE(local->complete);
      EXPECT_EQ(entry_size(*local->local), content.size());
      EXPECT_EQ(temp_files(), 1u);
      // Detach the local copy and delete its file before the next case, which expects zero temp
      // files and would otherwise count this one.
      entry->cells().local_entry.set(nullptr);
      for (const auto& f : std::filesystem::directory_iterator(tmp_dir())) std::filesystem::remove(f.path());
    } else {
      EXPECT_EQ(temp_files(), 0u);
    }
  }
}

}  // namespace
}  // namespace qv
