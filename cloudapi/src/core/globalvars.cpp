/*
 * Holds the process-wide settings and status flags in function-local statics, built on first use,
 * so that code running during static initialisation can already reach them. Values sit in Guarded
 * holders and are reached through the small accessors here. Start-up fills them through
 * apply_start_options and the setters, and the rest of the program reads them. An orderly exit
 * goes through dispose_and_exit, which runs the installed handler and then end_process.
 */
#include "core/globalvars.h"

#include <cstdlib>

#include "core/sync.h"
#include "core/text.h"

namespace qv {

namespace {

// Joins like a path join that adds a separator only where the left side lacks one.
std::filesystem::path join(const std::string& base, const char* part) {
  // "/home/u" and "Morvane" give "/home/u/Morvane", while "./" gives "./Morvane" without a second
  // slash.
  if (base.empty() || base.back() == '/') return std::filesystem::path(base + part);
  return std::filesystem::path(base + "/" + part);
}

Guarded<std::filesystem::path>& data_dir_value() {
  // The default is computed once, on first access; later changes to the environment do not move
  // the directory.
  static Guarded<std::filesystem::path> value(default_data_dir());
  return value;
}

// Until set_service_start_time is called, the start time is the moment any of these flags was
// first touched.
struct Flags {
  Guarded<std::optional<std::string>> www_root_override;
  Guarded<bool> disable_update_watch{false};
  Guarded<bool> restart_available{true};
  Guarded<bool> self_update_enabled{true};
  Guarded<bool> shutdown_requested{false};
  Guarded<bool> logging_initialized{false};
  Guarded<SystemStatus> system_status;
  Guarded<std::chrono::system_clock::time_point> service_start_time{
      std::chrono::system_clock::now()};
};

Flags& flags() {
  static Flags f;
  return f;
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return std::string(s);
}

std::filesystem::path default_data_dir() {
  if (auto home = env_text("QUORVALENT_HOME")) return std::filesystem::path(*home);
  std::string base = env_text("HOME").value_or("./");
  std::filesystem::path parent = join(base, DATA_DIR_PARENT_NAME);
  return join(parent.string(), APP_NAME);
}

std::filesystem::path data_dir() { return data_dir_value().get(); }
void set_data_dir(const std::string& dir) { data_dir_value().set(std::filesystem::path(dir)); }
std::string data_dir_string() { return data_dir().string(); }

// options.data_dir is not applied here; the caller passes it to set_data_dir. The restart and
// update switches are stored inverted, as "available" and "enabled".
void apply_start_options(const StartOptions& options) {
  flags().www_root_override.set(options.www_root);
  flags().disable_update_watch.set(options.update_watch_disabled);
  flags().restart_available.set(!options.restart_disabled);
  flags().self_update_enabled.set(!options.update_disabled);
}

std::optional<std::string> www_root_override() { return flags().www_root_override.get(); }
bool is_update_watch_disabled() { return flags().disable_update_watch.get(); }
bool is_restart_available() { return flags().restart_available.get(); }
bool is_self_update_enabled() { return flags().self_update_enabled.get(); }

void request_shutdown() { flags().shutdown_requested.set(true); }

void end_process(int exit_code) {
  flags().shutdown_requested.read([exit_code](bool shutdown) {
    // Exits from inside the callback, so the lock is never released. After a shutdown request 127
    // becomes 0, but 3 stays 3. _Exit runs no destructors or atexit handlers, so cleanup belongs
    // in the dispose handler.
    std::_Exit(shutdown && exit_code == kRestartExitCode ? 0 : exit_code);
  });
  // Keeps the [[noreturn]] promise visible to the compiler, which cannot tell that the callback
  // above never returns.
  std::_Exit(exit_code);
}

namespace {
Guarded<std::function<void(int)>>& dispose_handler() {
  static Guarded<std::function<void(int)>> handler;
  return handler;
}
}  // namespace

void set_dispose_handler(std::function<void(int)> handler) { dispose_handler().set(std::move(handler)); }

void dispose_and_exit(int exit_code) {
  // The handler runs from a local copy, so replacing it meanwhile does not affect this call. If it
  // returns, the process still ends below.
  if (const std::function<void(int)> handler = dispose_handler().get()) handler(exit_code);
  end_process(exit_code);
}
bool is_shutdown_requested() { return flags().shutdown_requested.get(); }

bool logging_initialized() { return flags().logging_initialized.get(); }
void mark_logging_initialized() { flags().logging_initialized.set(true); }

// The three values are replaced in one set, so a reader does not see a new flag beside an old
// message.
void set_system_status(bool initialized, bool failed, std::optional<std::string> message) {
  flags().system_status.set(SystemStatus{std::move(message), initialized, failed});
}
SystemStatus system_status_text() { return flags().system_status.get(); }

bool run_after_start_enabled() {
  // An unset variable is an empty optional and compares unequal; "TRUE" and "1" do not count
  // either.
  static const bool enabled = env_text("ENABLE_RUN_AFTER_START") == std::optional<std::string>("true");
  return enabled;
}

std::chrono::system_clock::time_point service_start_time() {
  return flags().service_start_time.get();
}
void set_service_start_time(std::chrono::system_clock::time_point t) {
  flags().service_start_time.set(t);
}

}  // namespace qv
