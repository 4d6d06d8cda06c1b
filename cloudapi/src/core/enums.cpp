/*
 * Renders the value-carrying enumerations and the heartbeat and file change records as debug
 * texts. Each overload for a variant finds the alternative it holds, turns the value into a
 * payload string and wraps that in the variant's name and parentheses. Texts go through
 * debug_quote from core/error.h, so quotes and control characters arrive escaped. A heartbeat
 * message that holds a HeartBeatResponse nests that record's own debug text.
 */
#include "core/enums.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/error.h"

namespace qv {

namespace {

// The separator goes before each element but the first, so an empty list gives [] and two elements
// give ["jpg", "png"].
std::string debug_list(const std::vector<std::string>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(v[i]);
  }
  return out + "]";
}

// An absent value reads None while a present but empty one reads Some(""), which keeps the two
// apart.
std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_quote(*v) + ")" : "None";
}

}  // namespace

std::string debug_text(const FileRuleKind& v) {
  std::string payload;
  if (const auto* e = std::get_if<FileRuleKind::Extensions>(&v.value)) {
    payload = debug_list(e->value);
  } else if (const auto* n = std::get_if<FileRuleKind::FileName>(&v.value)) {
    payload = debug_list(n->value);
  } else if (const auto* x = std::get_if<FileRuleKind::FileNameRegex>(&v.value)) {
    payload = debug_quote(x->value);
  } else {
    // The last alternative is fetched with std::get, which throws if another one is held. A new
    // alternative therefore needs its own branch above.
    payload = fmt::format("{}", std::get<FileRuleKind::MinSize>(v.value).value);
  }
  return fmt::format("{}({})", v.name(), payload);
}

std::string debug_text(const TransferSource& v) {
  std::string payload;
  if (const auto* c = std::get_if<TransferSource::SourceContent>(&v.value)) {
    // The bytes print as decimal numbers, so the bytes 1 and 255 give SourceContent([1, 255]).
    payload = fmt::format("[{}]", fmt::join(c->value, ", "));
  } else {
    payload = std::visit(
        [](const auto& alt) -> std::string {
          // The visitor is instantiated for all four alternatives, including the byte vector
          // handled above, so the type test is needed for it to compile. At run time only the text
          // alternatives get here.
          if constexpr (std::is_same_v<std::decay_t<decltype(alt.value)>, std::string>) {
            return debug_quote(alt.value);
          } else {
            return {};
          }
        },
        v.value);
  }
  return fmt::format("{}({})", v.name(), payload);
}

std::string debug_text(const TransferOperator& v) {
  std::string payload;
  if (const auto* b = std::get_if<TransferOperator::Backup>(&v.value)) {
    // These parentheses belong to the pair and the outer ones are added at the end, hence the
    // doubled pair in Backup(("a", "b")).
    payload = fmt::format("({}, {})", debug_quote(b->value.first), debug_quote(b->value.second));
  } else if (const auto* u = std::get_if<TransferOperator::User>(&v.value)) {
    payload = debug_quote(u->value);
  } else {
    payload = debug_quote(std::get<TransferOperator::RemoteUpload>(v.value).value);
  }
  return fmt::format("{}({})", v.name(), payload);
}

std::string debug_text(const HeartBeatResponse& v) {
  // Doubled braces are fmt's escape for literal ones.
  return fmt::format("HeartBeatResponse {{ heart_beat_server: {}, heart_beat_interval: {} }}",
                     debug_optional(v.heart_beat_server), v.heart_beat_interval);
}

std::string debug_text(const HeartBeatMessage& v) {
  std::string payload;
  if (const auto* h = std::get_if<HeartBeatResponse>(&v.value)) {
    payload = debug_text(*h);
  } else if (const auto* e = std::get_if<HeartBeatMessage::ExitDevice>(&v.value)) {
    payload = debug_optional(e->value);
  } else if (const auto* f = std::get_if<HeartBeatMessage::FileSystemChanged>(&v.value)) {
    payload = debug_quote(f->value);
  } else if (const auto* c = std::get_if<HeartBeatMessage::CustomeMessage>(&v.value)) {
    payload = debug_quote(c->value);
  } else {
    // UserDataUpdated carries no value, so its name is returned without parentheses.
    return std::string(v.name());
  }
  return fmt::format("{}({})", v.name(), payload);
}

std::string debug_text(const FsChangeNotice& v, bool alternate) {
  std::string_view name = v.kind == FsChangeNotice::Kind::Create   ? "Create"
                          : v.kind == FsChangeNotice::Kind::Delete ? "Delete"
                                                                   : "Rename";
  std::vector<std::string> values = {v.is_dir ? "true" : "false", debug_quote(v.path)};
  // Only a rename has a second path, so a create or delete lists two values and a rename three.
  if (v.kind == FsChangeNotice::Kind::Rename) values.push_back(debug_quote(v.new_path));
  if (!alternate) return fmt::format("{}({})", name, fmt::join(values, ", "));
  std::string out = fmt::format("{}(\n", name);
  // Each value, the last included, is followed by a comma and a line break, so the closing
  // parenthesis stands on its own line.
  for (const auto& value : values) out += fmt::format("    {},\n", value);
  return out + ")";
}

}  // namespace qv
