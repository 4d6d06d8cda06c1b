// Enumerations with fixed external names: their names and debug texts. Their JSON readers and
// writers are in config/enum_codec.h.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/log_level.h"

namespace qv {

// ---- unit enumerations ---------------------------------------------------------------------

enum class UpdateChannel : std::uint8_t { Release = 0, Beta = 1, Alpha = 2 };
// The unit enumerations here count up from 0 without gaps, because enum_name uses the value as an
// index and enum_from_name turns an index back into a value.
enum class DiskCacheEvictionStrategy : std::uint8_t { Lru = 0, LargestFirst = 1, SmallestFirst = 2 };
enum class HashType : std::uint8_t { Md5 = 0, Sha1 = 1, PikPakSha1 = 2 };
enum class ProxyType : std::uint8_t { System = 0, NoProxy = 1, Http = 2, Socks5 = 3 };
enum class CopyTaskMode : std::uint8_t { Copy = 0, Move = 1 };
// Only the first value is written out; the rest follow by one, which makes Cancelled 5, the last
// slot of its name list.
enum class CopyTaskStatus : std::uint8_t {
  Pending = 0,
  Scanning,
  Scanned,
  Completed,
  Failed,
  Cancelled
};
enum class ConflictPolicy : std::uint8_t { Overwrite = 0, Rename, Skip };
// Skip is 0 here but 2 in ConflictPolicy, so the two types must be converted by meaning or name
// and not by number.
enum class FileReplaceRule : std::uint8_t { Skip = 0, Overwrite, KeepVersion };
enum class FileDeleteRule : std::uint8_t { Delete = 0, CycleBin, Keep, KeepVersion };
enum class FileCompletionRule : std::uint8_t {
  None = 0,
  DeleteSource,
  DeleteSourceAndRemoveEmptyFolder
};
enum class ExtensionFilterMode : std::uint8_t { Disabled = 0, Include, Exclude };

// External names in declaration order, indexed by the enumerator's value.
template <class E>
struct EnumTraits;

// Specializes EnumTraits for one enumeration: list is the storage and names a span over it. Having
// names is also what makes the type satisfy UnitEnum, so an enumeration without an entry below is
// rejected by the templates. The strings must follow the enumerators in number and order, since
// only position links them.
#define QV_ENUM_NAMES(E, ...)                                                    \
  template <>                                                                    \
  struct EnumTraits<E> {                                                         \
    static constexpr std::string_view list[] = {__VA_ARGS__};                    \
    static constexpr std::span<const std::string_view> names{list};              \
  };

// LogLevel comes from core/log_level.h, so a change to its enumerators has to be repeated in this
// list.
QV_ENUM_NAMES(LogLevel, "Trace", "Debug", "Info", "Warn", "Error")
QV_ENUM_NAMES(UpdateChannel, "Release", "Beta", "Alpha")
QV_ENUM_NAMES(DiskCacheEvictionStrategy, "Lru", "LargestFirst", "SmallestFirst")
QV_ENUM_NAMES(HashType, "Md5", "Sha1", "PikPakSha1")
QV_ENUM_NAMES(ProxyType, "System", "NoProxy", "Http", "Socks5")
QV_ENUM_NAMES(CopyTaskMode, "Copy", "Move")
QV_ENUM_NAMES(CopyTaskStatus, "Pending", "Scanning", "Scanned", "Completed", "Failed",
              "Cancelled")
QV_ENUM_NAMES(ConflictPolicy, "Overwrite", "Rename", "Skip")
QV_ENUM_NAMES(FileReplaceRule, "Skip", "Overwrite", "KeepVersion")
QV_ENUM_NAMES(FileDeleteRule, "Delete", "CycleBin", "Keep", "KeepVersion")
QV_ENUM_NAMES(FileCompletionRule, "None", "DeleteSource", "DeleteSourceAndRemoveEmptyFolder")
QV_ENUM_NAMES(ExtensionFilterMode, "Disabled", "Include", "Exclude")

#undef QV_ENUM_NAMES

template <class E>
concept UnitEnum = std::is_enum_v<E> && requires { EnumTraits<E>::names; };

// The returned view points at a string literal and stays valid for the whole program.
template <UnitEnum E>
std::string_view enum_name(E e) {
  // The index has no range check, so the value must be a declared enumerator; a number cast from
  // outside has to be validated first. HashType::Sha1 is 1 and gives "Sha1".
  return EnumTraits<E>::names[static_cast<std::size_t>(e)];
}

// Reverse of enum_name by linear search. The comparison is exact and case-sensitive: for
// CopyTaskMode "Move" gives Move, while "move" gives nullopt.
template <UnitEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  const auto names = EnumTraits<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The position can be cast straight to the enumerator because the values have no gaps.
    if (names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The debug text of a unit variant is its name.
template <UnitEnum E>
std::string debug_text(E e) {
  return std::string(enum_name(e));
}

// ---- enumerations whose variants carry values ----------------------------------------------

struct FileRuleKind {
  // Extensions and FileName hold the same kind of list. Wrapping each in its own struct lets
  // std::get_if tell them apart by type.
  struct Extensions {
    std::vector<std::string> value;
    bool operator==(const Extensions&) const = default;
  };
  struct FileName {
    std::vector<std::string> value;
    bool operator==(const FileName&) const = default;
  };
  struct FileNameRegex {
    std::string value;
    bool operator==(const FileNameRegex&) const = default;
  };
  struct MinSize {
    std::uint64_t value = 0;
    bool operator==(const MinSize&) const = default;
  };
  // The order must equal that of the variant's alternatives below, because name() looks up by the
  // variant's index.
  static constexpr std::string_view names[] = {"Extensions", "FileName", "FileNameRegex",
                                               "MinSize"};
  // A default-constructed rule holds the first alternative, an Extensions with an empty list.
  // Reordering the alternatives changes that default as well as the names.
  std::variant<Extensions, FileName, FileNameRegex, MinSize> value;
  std::string_view name() const { return names[value.index()]; }
  // Two rules are equal only when they hold the same alternative and equal values, so FileName and
  // Extensions with the same list differ.
  bool operator==(const FileRuleKind&) const = default;
};

struct TransferSource {
  struct SourcePath {
    std::string value;
    bool operator==(const SourcePath&) const = default;
  };
  // The one alternative whose value is raw bytes and not text; debug_text treats it separately for
  // that reason.
  struct SourceContent {
    std::vector<std::uint8_t> value;
    bool operator==(const SourceContent&) const = default;
  };
  struct RemotePath {
    std::string value;
    bool operator==(const RemotePath&) const = default;
  };
  struct RemoteGrpc {
    std::string value;
    bool operator==(const RemoteGrpc&) const = default;
  };
  // Kept in step with the variant's alternatives, as name() indexes it.
  static constexpr std::string_view names[] = {"SourcePath", "SourceContent", "RemotePath",
                                               "RemoteGrpc"};
  // Starts out as a SourcePath with an empty text.
  std::variant<SourcePath, SourceContent, RemotePath, RemoteGrpc> value;
  std::string_view name() const { return names[value.index()]; }
  bool operator==(const TransferSource&) const = default;
};

struct TransferOperator {
  struct User {
    std::string value;
    bool operator==(const User&) const = default;
  };
  // Written as a JSON array of the two texts.
  struct Backup {
    // The order of the two texts counts: ("a", "b") and ("b", "a") compare unequal.
    std::pair<std::string, std::string> value;
    bool operator==(const Backup&) const = default;
  };
  struct RemoteUpload {
    std::string value;
    bool operator==(const RemoteUpload&) const = default;
  };
  // A new alternative needs an entry here at its variant position, and a branch in debug_text,
  // which takes whatever is neither Backup nor User for RemoteUpload.
  static constexpr std::string_view names[] = {"User", "Backup", "RemoteUpload"};
  std::variant<User, Backup, RemoteUpload> value;
  std::string_view name() const { return names[value.index()]; }
  bool operator==(const TransferOperator&) const = default;
};

// Serves both as a record with its own debug text and as the first alternative of
// HeartBeatMessage.
struct HeartBeatResponse {
  std::optional<std::string> heart_beat_server;
  std::uint64_t heart_beat_interval = 0;
  bool operator==(const HeartBeatResponse&) const = default;
};

struct HeartBeatMessage {
  struct ExitDevice {
    std::optional<std::string> value;
    bool operator==(const ExitDevice&) const = default;
  };
  // Carries no value, so two of these are equal whenever they are compared.
  struct UserDataUpdated {
    bool operator==(const UserDataUpdated&) const = default;
  };
  struct FileSystemChanged {
    std::string value;
    bool operator==(const FileSystemChanged&) const = default;
  };
  struct CustomeMessage {
    std::string value;
    bool operator==(const CustomeMessage&) const = default;
  };
  // Position 0 names the HeartBeatResponse declared outside this struct; the other entries name
  // the nested types, in the variant's order.
  static constexpr std::string_view names[] = {"HeartBeatResponse", "ExitDevice",
                                               "UserDataUpdated", "FileSystemChanged",
                                               "CustomeMessage"};
  // The default is a HeartBeatResponse with no server and an interval of 0, so a
  // default-constructed message is not an empty one.
  std::variant<HeartBeatResponse, ExitDevice, UserDataUpdated, FileSystemChanged, CustomeMessage>
      value;
  std::string_view name() const { return names[value.index()]; }
  bool operator==(const HeartBeatMessage&) const = default;
};

// Debug texts: the variant name and its value in parentheses (MinSize(1048576),
// Extensions(["jpg", "png"]), Backup(("a", "b")), UserDataUpdated).
std::string debug_text(const FileRuleKind& v);
std::string debug_text(const TransferSource& v);
std::string debug_text(const TransferOperator& v);
std::string debug_text(const HeartBeatResponse& v);
std::string debug_text(const HeartBeatMessage& v);

// A change notice of the service's own mounted file system (only its debug text is used).
struct FsChangeNotice {
  // This enumeration has no EnumTraits entry, so enum_name does not accept it and debug_text
  // chooses the name itself.
  enum class Kind : std::uint8_t { Create, Delete, Rename };
  Kind kind = Kind::Create;
  bool is_dir = false;
  std::string path;
  std::string new_path;  // Rename only
  // Compares new_path for creates and deletes too, although their debug text leaves it out.
  bool operator==(const FsChangeNotice&) const = default;
};
// Create(false, "/a/b.txt"); alternate: one value per line, indented by four blanks.
std::string debug_text(const FsChangeNotice& v, bool alternate = false);

}  // namespace qv
