/*
 * Decides whether a path is left out of a backup and builds the names under which old copies are
 * kept. filename_rules_verdict first sorts out temporary files, then asks hit about each enabled
 * rule that applies and turns the answer into a verdict by the rule's blacklist flag. hit may also
 * answer that a rule has no say, which leaves the path to the next rule. The naming functions
 * share no state with the rules; version_name relies on its callback to learn which names are in
 * use.
 */
#include "backup/filename_rules.h"

#include <algorithm>
#include <ctime>
#include <fmt/format.h>
#include <regex>

#include "core/text.h"

namespace qv::backup {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  });
  return out;
}

// Normal names only; names that are not valid UTF-8 take no part in the rules.
std::vector<std::string_view> rule_components(std::string_view path) {
  std::vector<std::string_view> out;
  for (std::string_view c : path_components(path)) {
    if (c != ".." && is_valid_utf8(c)) out.push_back(c);
  }
  return out;
}

// Accepts both separators and ignores trailing ones: "/a/b/" gives "/a", "/a" gives "/", and a
// bare name gives an empty view.
std::string_view parent_of(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const std::size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos) return {};
  return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
}

// The rule test's extension: a leading dot counts when it is the name's only one.
std::string rule_extension(std::string_view name) {
  // "A.JPG" gives "jpg" and ".profile" gives "profile", unlike version_extension, which finds no
  // extension in the latter.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return lower(name.substr(dot + 1));
}

bool any_component(std::string_view target, const std::function<bool(std::string_view)>& test) {
  return std::ranges::any_of(rule_components(target), test);
}

// Polynomial-time matching: back-references are refused when the expression is compiled, so
// no expression can run away on a long name.
std::optional<std::regex> compile(const std::string& expr) {
  try {
    return std::regex(expr, std::regex::ECMAScript | std::regex_constants::__polynomial);
  } catch (const std::regex_error&) {
    return std::nullopt;
  }
}

// Matching can throw as well as compiling. Such a failure counts as no match, so a blacklist rule
// lets the path through and a white-list rule leaves it out.
bool search(const std::regex& re, std::string_view text) {
  try {
    return std::regex_search(text.begin(), text.end(), re);
  } catch (const std::regex_error&) {
    return false;
  }
}

// The rule's hit; none when the rule does not apply to this path.
std::optional<bool> hit(const Backup& backup, const FileBackupRule& rule, std::string_view path,
                        std::string_view name, bool is_dir, std::uint64_t size) {
  // A rule for files only looks at the file's own name. A rule that also covers folders looks at
  // the components of the path, and one that does not cover files judges a file by its parent
  // folder.
  const bool name_only = !is_dir && rule.apply_to_file && !rule.apply_to_folder;
  std::string_view target = path;
  if (!is_dir && !rule.apply_to_file) {
    const std::string_view parent = parent_of(path);
    if (!parent.empty()) target = parent;
  }
  return std::visit(
      [&](const auto& kind) -> std::optional<bool> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, FileRuleKind::Extensions>) {
          if (name_only) {
            const std::string ext = rule_extension(name);
            if (ext.empty()) return false;
            return std::ranges::any_of(kind.value, [&](const std::string& e) {
              std::string_view v = e;
              while (v.starts_with('.')) v.remove_prefix(1);
              return lower(v) == ext;
            });
          }
          return any_component(target, [&](std::string_view c) {
            const std::string lc = lower(c);
            return std::ranges::any_of(kind.value, [&](const std::string& e) {
              return lc.ends_with(std::string(".").append(lower(e)));
            });
          });
        } else if constexpr (std::is_same_v<K, FileRuleKind::FileName>) {
          if (name_only) return std::ranges::find(kind.value, name) != kind.value.end();
          const std::string rel = relative_to(target, backup.source).value_or(std::string(target));
          // A file directly in the source has no folder below the source to test. Answering "no
          // hit" here would make a white-list rule for folders leave out such files, so the rule
          // is passed over instead.
          if (rule_components(rel).empty()) return std::nullopt;
          return any_component(rel, [&](std::string_view c) {
            return std::ranges::find(kind.value, c) != kind.value.end();
          });
        } else if constexpr (std::is_same_v<K, FileRuleKind::FileNameRegex>) {
          const auto re = compile(kind.value);
          // An expression that does not compile switches its rule off; as a miss it would make a
          // white-list rule leave out everything.
          if (!re) return std::nullopt;
          if (name_only) return search(*re, name);
          return any_component(target, [&](std::string_view c) { return search(*re, c); });
        } else {
          // A white-list rule keeps files of at least the size; folders are never tested.
          if (is_dir) return std::nullopt;
          // With a limit of 100, a white-list rule leaves out a file of 99 bytes and keeps one of
          // 100; a blacklist rule does the opposite.
          return size >= kind.value;
        }
      },
      rule.rule.value);
}

}  // namespace

RuleVerdict filename_rules_verdict(const Backup& backup, std::string_view path, bool is_dir,
                                   std::uint64_t size) {
  const auto parts = path_components(path);
  // Without a normal last name there is nothing to test, so the path is left out and not counted.
  if (parts.empty() || parts.back() == "..") return RuleVerdict::Temporary;
  const std::string_view name = parts.back();
  if (rule_extension(name) == "vrlntmp") return RuleVerdict::Temporary;
  // The progress record the local-folder provider keeps next to an upload's temporary file.
  if (name.ends_with(".progress") && rule_extension(name.substr(0, name.size() - 9)) == "vrlntmp") {
    // Cutting the nine characters of ".progress" turns "a.vrlntmp.progress" into "a.vrlntmp",
    // which then passes the same extension test.
    return RuleVerdict::Temporary;
  }
  for (const FileBackupRule& rule : backup.filename_rules) {
    if (!rule.is_enabled || (is_dir && !rule.apply_to_folder)) continue;
    const auto h = hit(backup, rule, path, name, is_dir, size);
    if (!h) continue;
    // A blacklist rule excludes on a hit, a white-list rule on a miss. White lists therefore
    // narrow each other: with one for "jpg" and one for "png", "a.jpg" passes the first but is
    // excluded by the second.
    if (rule.is_blacklist ? *h : !*h) return RuleVerdict::Excluded;
  }
  return RuleVerdict::Include;
}

std::string history_folder(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (!out.empty() && out.back() != '/') out += '/';
  out += kHistoryFolder;
  out += '/';
  out += to_lossy_utf8(name);
  return out;
}

std::optional<std::string> version_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::optional<std::string> version_name(std::string_view item_name,
                                        std::chrono::system_clock::time_point now,
                                        const std::function<bool(const std::string&)>& taken) {
  const auto ext = version_extension(item_name);
  auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(now);
  for (int tries = 0; tries < 1000; ++tries) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(ms));
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    const auto millis = (ms.time_since_epoch() % std::chrono::seconds(1)).count();
    std::string text = fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}{:03}", tm.tm_year + 1900,
                                   tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                   (millis + 1000) % 1000);
    if (ext) text += "." + *ext;
    if (!taken || !taken(text)) return text;
    // The whole text is built again from the shifted time, so 999 milliseconds roll over into the
    // next second. For example, "a.txt" at 07:08:09.999 on 6 May 2024 gives
    // "20240506070809999.txt", and if that is taken, "20240506070810000.txt".
    ms += std::chrono::milliseconds(1);
  }
  return std::nullopt;
}

}  // namespace qv::backup
