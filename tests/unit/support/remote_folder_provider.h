// A provider that behaves like a remote cloud account while it keeps its files in a folder of
// this machine, so that they outlive the process and a test can look at them. Nothing is ever
// written in place: content arrives only as whole uploads, each written to a hidden partial
// file beside its target and renamed over it, and a read is a stream read of a stored file.
// Ids are paths below the folder ("/" is the folder itself).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/api.h"

namespace qv::test {

class RemoteFolderProvider final : public CloudStorageApi {
 public:
  static constexpr std::string_view kName = "RemoteSim";
  // Names of uploads under way; never listed.
  static constexpr std::string_view kPartialPrefix = ".qv-partial-";

  explicit RemoteFolderProvider(std::filesystem::path root, std::string user = "sim");

  // While this file exists, every content read that begins waits until it is cancelled.
  void set_stall_file(std::optional<std::filesystem::path> file) const;
  const std::filesystem::path& root() const { return state_->root; }
  // Deletes the partial files that uploads cut short left behind.
  static void remove_partial_uploads(const std::filesystem::path& root);

  std::string diagnostic() const override;
  CloudStorageApiHandle clone_box() const override;
  std::string api_name() const override { return std::string(kName); }
  std::string api_type() const override { return std::string(kName); }
  std::string api_user() const override { return user_; }
  std::string nick_name() const override { return user_; }
  std::string root_id() const override { return "/"; }
  DataSourceType data_source_type() const override { return DataSourceType::Sftp; }
  std::optional<HashType> hash_type() const override { return std::nullopt; }
  Capabilities capabilities() const override;
  Result<Bytes> save_to_messagepack() const override;

  ApiTask<SpaceInfo> get_space_info(EntryHandle folder) const override;
  ApiTask<std::vector<EntryHandle>> get_subfiles(EntryHandle folder, bool force_refresh) const override;
  ApiTask<EntryHandle> create_folder(EntryHandle parent, std::string name) const override;
  ApiTask<void> delete_file(EntryHandle entry, bool permanently) const override;
  ApiTask<void> delete_by_id(std::string id, bool permanently) const override;
  ApiTask<void> rename_file(EntryHandle entry, std::string new_name) const override;
  ApiTask<void> move_file(EntryHandle entry, EntryHandle dest) const override;
  ApiTask<Bytes> lazy_read(EntryHandle entry, std::uint64_t offset, std::uint64_t length) const override;
  ApiTask<Bytes> read(EntryHandle entry, std::uint64_t fh, std::uint64_t offset,
                      std::uint64_t length) const override;
  ApiTask<void> upload(EntryHandle entry, std::shared_ptr<TransferSource> source, bool flag,
                       std::shared_ptr<UploadTask> task) const override;

 private:
  struct State {
    std::filesystem::path root;
    std::mutex mutex;
    std::optional<std::filesystem::path> stall_file;
  };
  // The local path of an id; InvalidInput for an id that could leave the folder.
  Result<std::filesystem::path> local_path(std::string_view id) const;
  ApiTask<Bytes> stored_range(const Entry& entry, std::uint64_t offset, std::uint64_t length) const;
  ApiTask<void> move_to(EntryHandle entry, std::string new_id) const;
  bool stalled() const;

  std::string user_;
  std::shared_ptr<State> state_;
};

}  // namespace qv::test
