// The checks run on resolved paths, never on the request text: a ".." or a link inside the
// root that points out of it is refused like a plain outside path.
#include "grpc/local_disk.h"

#include <filesystem>
#include <system_error>

#include "grpc/file_record.h"

namespace qv::grpc {
namespace stdfs = std::filesystem;
namespace {

// Compares whole path components, not characters, so "/database/x" is not inside "/data": the
// component "database" differs from "data". The root counts as inside itself. Both paths must
// already be resolved, since a ".." would be compared like an ordinary name.
bool inside(const stdfs::path& path, const stdfs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty name a trailing "/" leaves
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The resolved root's text, taken off the front of answered paths ("" for "/").
std::string root_prefix(std::string_view root) {
  // "/" gives no prefix, because stripping it would take the leading slash off the answers.
  if (root == "/") return {};
  std::error_code ec;
  const auto resolved = stdfs::canonical(stdfs::path(root), ec);
  // A root that cannot be resolved falls back to its given text, as this function has no way to
  // return an error.
  const std::string text = slash_form(ec ? std::string(root) : resolved.string());
  return text == "/" ? std::string() : text;
}

std::string answer_path(const stdfs::path& resolved, const std::string& prefix) {
  std::string text = slash_form(resolved.string());
  while (!prefix.empty() && text.starts_with(prefix)) text.erase(0, prefix.size());
  // The root folder itself strips down to nothing and is answered as "/".
  return text.empty() ? std::string("/") : text;
}

}  // namespace

std::string local_disk_root(const std::optional<std::string>& configured) {
  if (!configured || configured->empty()) return "/";
  return *configured;
}

Result<std::string> resolve_local_path(std::string_view root, std::string_view relative, bool must_exist) {
  std::error_code ec;
  const stdfs::path root_path = stdfs::canonical(stdfs::path(root), ec);
  if (ec) return fail(AppError::io(ec, std::string(root)));
  // The two texts are joined with no separator added: "/data" and "/x" give "/data/x", but "/data"
  // and "x" give "/datax", which is not under the root. With root "/" the relative text stands
  // alone, so an empty one or one without a leading "/" fails the next test.
  const std::string joined = root == "/" ? std::string(relative) : std::string(root) + std::string(relative);
  if (!stdfs::path(joined).is_absolute())
    return fail(ErrorKind::InvalidInput, "local path must be absolute: " + joined);
  // canonical needs the whole path to exist; weakly_canonical resolves the existing front part and
  // tidies the rest as text, so a folder still to be created can be checked.
  const stdfs::path resolved = must_exist ? stdfs::canonical(joined, ec) : stdfs::weakly_canonical(joined, ec);
  if (ec) return fail(AppError::io(ec, joined));
  if (!inside(resolved, root_path)) return fail(ErrorKind::PermissionDenied, "path is outside the local root: " + joined);
  return resolved.string();
}

Result<std::vector<std::string>> local_sub_files(std::string_view root, std::string_view parent_folder,
                                                 bool folder_only) {
  auto folder = resolve_local_path(root, parent_folder, true);
  if (!folder) return fail(folder.error());
  std::error_code ec;
  stdfs::directory_iterator it(*folder, ec);
  if (ec) return fail(AppError::io(ec, *folder));
  const std::string prefix = root_prefix(root);
  std::vector<std::string> texts;
  // A failed increment leaves the end iterator, so the loop stops and the test after it returns
  // the error instead of a partial list.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (folder_only) {
      // A separate code keeps one unreadable entry from ending or failing the whole listing.
      std::error_code type_ec;
      const auto status = it->symlink_status(type_ec);
      if (type_ec || !stdfs::is_directory(status)) continue;
    }
    texts.push_back(answer_path(it->path(), prefix));
  }
  if (ec) return fail(AppError::io(ec, *folder));
  return texts;
}

Result<std::string> local_create_folder(std::string_view root, std::string_view parent_folder,
                                        std::string_view folder_name) {
  if (folder_name.empty() || folder_name == "." || folder_name == ".." ||
      folder_name.find('/') != std::string_view::npos)
    return fail(ErrorKind::InvalidInput, "invalid folder name: " + std::string(folder_name));
  std::string parent(parent_folder);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // A parent of "/" becomes empty so the slash is not doubled: "/" and "new" give "/new", "/a/"
  // and "new" give "/a/new".
  std::string relative = parent == "/" ? std::string() : parent;
  relative += '/';
  relative += folder_name;
  auto target = resolve_local_path(root, relative, false);
  if (!target) return fail(target.error());
  std::error_code ec;
  // A folder that already exists is no error here, so repeating the call answers the same path.
  stdfs::create_directories(*target, ec);
  if (ec) return fail(AppError::io(ec, *target));
  // A link created between the check and the creation could lead out: check the result again.
  auto created = resolve_local_path(root, relative, true);
  if (!created) return fail(created.error());
  return answer_path(*created, root_prefix(root));
}

std::vector<std::vector<std::string>> text_slices(const std::vector<std::string>& texts, std::size_t size) {
  std::vector<std::vector<std::string>> out;
  // Five texts with size 2 give slices of 2, 2 and 1. The size must be at least 1, since the index
  // advances by it.
  for (std::size_t i = 0; i < texts.size(); i += size)
    out.emplace_back(texts.begin() + static_cast<std::ptrdiff_t>(i),
                     texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), i + size)));
  return out;
}

}  // namespace qv::grpc
