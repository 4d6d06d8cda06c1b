// Small process-wide values: where the service lives, how it was started, how far start-up
// has come and whether it should stop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qv {

inline constexpr const char* APP_NAME = "Quorvalent2";
inline constexpr const char* DATA_DIR_PARENT_NAME = "Morvane";

struct StartOptions {
  std::optional<std::string> data_dir;
  std::optional<std::string> www_root;
  bool update_watch_disabled = false;
  bool restart_disabled = false;
  bool update_disabled = false;
};

struct SystemStatus {
  std::optional<std::string> message;
  bool initialized = false;
  bool failed = false;
  bool operator==(const SystemStatus&) const = default;
};

// The default data directory: QUORVALENT_HOME verbatim, else HOME/Morvane/Quorvalent2,
// else ./Morvane/Quorvalent2.
std::filesystem::path default_data_dir();

std::filesystem::path data_dir();
void set_data_dir(const std::string& dir);
std::string data_dir_string();

// Copies www_root and the three switches into their flags.
void apply_start_options(const StartOptions& options);
std::optional<std::string> www_root_override();
bool is_update_watch_disabled();
bool is_restart_available();
bool is_self_update_enabled();

void request_shutdown();
bool is_shutdown_requested();

// The exit code that asks the housekeeper for an immediate restart.
inline constexpr int kRestartExitCode = 127;

// Ends the process at once with exit_code; a restart ends with 0 instead once a shutdown has
// been requested, so the housekeeper does not start the service again. Decided under the
// shutdown flag's lock, held until the end: a shutdown request that comes later cannot be
// answered as heard by a process that restarts.
[[noreturn]] void end_process(int exit_code);

// The orderly end of the process with an exit code, installed by the start-up (handlers below
// it cannot reach it otherwise). Without one installed the process ends at once.
void set_dispose_handler(std::function<void(int exit_code)> handler);
[[noreturn]] void dispose_and_exit(int exit_code);

bool logging_initialized();
void mark_logging_initialized();

void set_system_status(bool initialized, bool failed, std::optional<std::string> message);
SystemStatus system_status_text();

// True only when ENABLE_RUN_AFTER_START is exactly "true"; read once.
bool run_after_start_enabled();

std::chrono::system_clock::time_point service_start_time();
void set_service_start_time(std::chrono::system_clock::time_point t);

// Reads an environment variable as text; absent when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace qv
