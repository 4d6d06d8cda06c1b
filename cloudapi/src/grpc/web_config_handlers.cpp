/*
 * Answers the calls that read and change the web server's ports, certificate paths and HTTPS
 * switch, and the one that generates a self-signed certificate. A change request passes through
 * three stages: plan_web_config works out the new settings without touching anything,
 * check_web_config_plan probes ports and loads the certificate, and the handler then writes the
 * files and saves the configuration. The restart comes last, as a detached task that is given the
 * path of the configuration file, so the save has to be finished before it is spawned. File work
 * and port probes run through spawn_blocking.
 */
#include "grpc/web_config_handlers.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/fs_util.h"
#include "core/globalvars.h"
#include "core/text.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "quorvalent.pb.h"
#include "server/cert_generator.h"
#include "server/listener_check.h"
#include "server/web_server_manager.h"

namespace qv::grpc {
namespace {

namespace pb = quorvalent;
using boost::asio::awaitable;

constexpr std::string_view kTarget = "cloudapi::grpc";

// The text of what runs straight into the error's message, so callers end it with a colon and a
// space.
Status internal(std::string_view what, const AppError& e) {
  return Status(StatusCode::Internal, fmt::format("{}{}", what, e.message()));
}

Status refusal(std::string text) { return Status(StatusCode::InvalidArgument, std::move(text)); }

// Either value replaces the current one when it names another file.
bool replace_path(std::optional<std::string>& slot, const std::string& value) {
  // An unset slot counts as naming another file, so a value is stored there even when it is empty.
  // With "/a" stored, "/a" gives false and "/b" gives true.
  if (slot && *slot == value) return false;
  slot = value;
  return true;
}

Reply<void> check_port(const char* field, std::uint16_t port) {
  // Zero needs its own test: binding port 0 asks the system for any free port, so a bind probe
  // would not refuse it.
  if (port == 0) return reply_error(refusal(fmt::format("{} must not be 0", field)));
  if (auto bindable = check_port_bindable(port); !bindable)
    return reply_error(refusal(fmt::format("{} cannot be used: {}", field, bindable.error().text())));
  return {};
}

// The paths are stored in config.toml as text.
Reply<void> paths_are_text(const CertPaths& paths) {
  // A Linux path is a string of bytes and need not be valid UTF-8, so a data folder with an odd
  // name can fail here.
  if (!is_valid_utf8(paths.cert)) return reply_error(StatusCode::Internal, "Invalid cert path");
  if (!is_valid_utf8(paths.key)) return reply_error(StatusCode::Internal, "Invalid key path");
  return {};
}

}  // namespace

// Only composes the names; the folder may not exist yet, and SetWebServerConfig creates it before
// writing.
CertPaths cert_paths(const std::filesystem::path& data_dir) {
  const std::filesystem::path folder = data_dir / "certs";
  return CertPaths{folder, (folder / "server.crt").string(), (folder / "server.key").string()};
}

// Starts from a copy of the current settings and lays over it the fields the request carries; a
// field equal to the current value sets no flag. With ports 8080 and 443, a request for 8080 and
// 8443 leaves http_changed false, sets https_changed and puts 8443 in next.https_port. No I/O
// happens here, so it can run outside the blocking pool.
WebConfigPlan plan_web_config(const WebConfig& current, const pb::SetWebServerConfigRequest& req,
                              const CertPaths& paths) {
  WebConfigPlan plan{current};
  WebConfig& next = plan.next;
  if (req.has_http_port() && static_cast<std::uint16_t>(req.http_port()) != current.http_port) {
    next.http_port = static_cast<std::uint16_t>(req.http_port());
    plan.http_changed = true;
  }
  if (req.has_https_port() && static_cast<std::uint16_t>(req.https_port()) != current.https_port) {
    next.https_port = static_cast<std::uint16_t>(req.https_port());
    plan.https_changed = true;
  }
  // Contents take precedence: when both are present, the request's cert_file and key_file are
  // ignored and the fixed paths are used.
  const bool contents = req.has_cert_content() && req.has_key_content();
  if (contents) {
    plan.pair_changed = replace_path(next.cert_file, paths.cert);
    // The call stands left of the ||, because the other way round a changed certificate path would
    // short-circuit it and the key path would not be stored.
    plan.pair_changed = replace_path(next.key_file, paths.key) || plan.pair_changed;
    // Sending contents switches HTTPS on, but an explicit enable_https is applied further down and
    // wins: contents together with enable_https=false end with HTTPS off.
    if (!next.enable_https) {
      next.enable_https = true;
      plan.https_changed = true;
    }
  } else {
    if (req.has_cert_file()) plan.pair_changed = replace_path(next.cert_file, req.cert_file());
    if (req.has_key_file()) plan.pair_changed = replace_path(next.key_file, req.key_file()) || plan.pair_changed;
  }
  if (plan.pair_changed) plan.https_changed = true;
  if (req.has_enable_https() && req.enable_https() != next.enable_https) {
    next.enable_https = req.enable_https();
    plan.https_changed = true;
  }
  return plan;
}

Reply<void> check_web_config_plan(const WebConfigPlan& plan, const WebConfig& current,
                                  const std::optional<std::pair<std::string, std::string>>& pem) {
  const WebConfig& next = plan.next;
  // True when HTTPS will listen where it does not listen now: it was off, or its port moves. A new
  // certificate on an unchanged port leaves it false, and the port is not probed.
  const bool https_starts = next.enable_https && (next.https_port != current.https_port || !current.enable_https);
  // Equal ports matter only when HTTPS will be on, and they are tested only if the request changes
  // a listener.
  if (next.enable_https && (plan.http_changed || plan.https_changed) && next.http_port == next.https_port)
    return reply_error(refusal("http_port and https_port must differ"));
  // Only a changed port is probed, since the current one may be held by this server's own
  // listener.
  if (plan.http_changed)
    if (auto ok = check_port("http_port", next.http_port); !ok) return ok;
  if (https_starts)
    if (auto ok = check_port("https_port", next.https_port); !ok) return ok;

  std::optional<std::pair<std::string, std::string>> pair = pem;
  // Without sent contents, the configured files are read only when HTTPS will be on and either a
  // path changed or HTTPS was off until now. A pair already in use is not loaded again for a mere
  // port change.
  if (!pair && next.enable_https && (plan.pair_changed || !current.enable_https) && next.cert_file && next.key_file) {
    Result<std::string> cert = read_file(*next.cert_file);
    if (!cert) return reply_error(refusal(fmt::format("cert_file cannot be read: {}", cert.error().message())));
    Result<std::string> key = read_file(*next.key_file);
    if (!key) return reply_error(refusal(fmt::format("key_file cannot be read: {}", key.error().message())));
    pair = std::pair{std::move(*cert), std::move(*key)};
  }
  // Sent contents are checked even if HTTPS ends up off, because they are going to be written to
  // disk.
  if (pair)
    if (auto loaded = check_certificate_pair(pair->first, pair->second); !loaded)
      return reply_error(refusal(fmt::format("certificate and key refused: {}", loaded.error().text())));
  return {};
}

void add_web_config_handlers(QuorvalentFileSrv& service, const HandlerEnv& env) {
  register_unary<pb::Empty, pb::GetWebServerConfigResult>(
      service, env, "GetWebServerConfig",
      [](HandlerContext&, const pb::Empty&) -> awaitable<Reply<pb::GetWebServerConfigResult>> {
        Result<WebConfig> web = get_web_config();
        if (!web) co_return reply_error(internal("Failed to get web config: ", web.error()));
        pb::GetWebServerConfigResult out;
        out.set_http_port(web->http_port);
        out.set_https_port(web->https_port);
        if (web->cert_file) out.set_cert_file(*web->cert_file);
        if (web->key_file) out.set_key_file(*web->key_file);
        out.set_enable_https(web->enable_https);
        co_return out;
      });

  register_unary<pb::SetWebServerConfigRequest, pb::Empty>(
      service, env, "SetWebServerConfig",
      [](HandlerContext&, const pb::SetWebServerConfigRequest& req) -> awaitable<Reply<pb::Empty>> {
        // Refuses one half without the other; plan_web_config would otherwise treat the request as
        // carrying no contents.
        if (req.has_cert_content() != req.has_key_content())
          co_return reply_error(refusal("cert_content and key_content must both be provided together"));
        Result<WebConfig> current = get_web_config();
        if (!current) co_return reply_error(internal("Failed to get current web config: ", current.error()));
        const CertPaths paths = cert_paths(data_dir());
        if (req.has_cert_content())
          if (auto text = paths_are_text(paths); !text) co_return reply_error(std::move(text.error()));
        const WebConfigPlan plan = plan_web_config(*current, req, paths);
        std::optional<std::pair<std::string, std::string>> pem;
        if (req.has_cert_content()) pem = std::pair{req.cert_content(), req.key_content()};

        // Checked, then written: a refusal leaves the files and config.toml as they were.
        // Named before the co_await: GCC 12 mishandles lambda temporaries there.
        auto check_and_write = [&]() -> Reply<void> {
          if (auto ok = check_web_config_plan(plan, *current, pem); !ok) return ok;
          // Without contents there is nothing to install, and passing the check was the whole job.
          if (!pem) return {};
          if (auto made = create_dirs(paths.folder, 0700); !made)
            return reply_error(internal("Failed to create certs directory: ", made.error()));
          // The certificate is public and may be read by others; the key below is readable by its
          // owner alone.
          if (auto w = write_file_atomic(paths.cert, pem->first, 0644); !w)
            return reply_error(internal("Failed to write cert file: ", w.error()));
          if (auto w = write_file_atomic(paths.key, pem->second, 0600, true); !w)
            return reply_error(internal("Failed to write key file: ", w.error()));
          QV_LOG_INFO(kTarget, "Certificate and key written from provided content to {} and {}", paths.cert, paths.key);
          return {};
        };
        // The lambda holds references to plan, current, pem and paths; they live in this
        // coroutine's frame, which stays in place until the blocking work is done.
        Reply<void> written = co_await spawn_blocking(check_and_write);
        if (!written) co_return reply_error(std::move(written.error()));

        auto save = [&] { return save_web_config(plan.next, true); };
        if (auto saved = co_await spawn_blocking(save); !saved)
          co_return reply_error(internal("Failed to save web config: ", saved.error()));
        if (plan.http_changed || plan.https_changed) {
          const auto ex = co_await boost::asio::this_coro::executor;
          // Detached, so the reply does not wait for the restart and does not report its outcome.
          spawn(ex, restart_web_servers_for_config(CONFIG_FILE(), plan.http_changed, plan.https_changed)).detach();
        } else {
          QV_LOG_INFO(kTarget, "Web config updated, but no restart needed (no changes detected)");
        }
        co_return pb::Empty{};
      });

  register_unary<pb::GenerateSelfSignedCertRequest, pb::Empty>(
      service, env, "GenerateSelfSignedCert",
      [](HandlerContext&, const pb::GenerateSelfSignedCertRequest& req) -> awaitable<Reply<pb::Empty>> {
        const CertPaths paths = cert_paths(data_dir());
        // Tested before generating, so a path that cannot be stored in the configuration leaves no
        // new files behind.
        if (auto text = paths_are_text(paths); !text) co_return reply_error(std::move(text.error()));
        if (auto made = co_await generate_self_signed_cert(paths.cert, paths.key, std::nullopt); !made)
          co_return reply_error(internal("Failed to generate certificate: ", made.error()));
        // Read after the generation, so settings saved while it was running are kept and not
        // overwritten by an older copy.
        Result<WebConfig> web = get_web_config();
        if (!web) co_return reply_error(internal("Failed to get current web config: ", web.error()));
        web->cert_file = paths.cert;
        web->key_file = paths.key;
        web->enable_https = true;
        auto save = [&] { return save_web_config(*web, true); };
        if (auto saved = co_await spawn_blocking(save); !saved)
          co_return reply_error(internal("Failed to save web config: ", saved.error()));
        QV_LOG_INFO(kTarget, "Self-signed certificate generated and web config updated");
        // Without this flag the new settings are only saved; this handler then leaves the running
        // listeners alone.
        if (req.restart_servers()) {
          const auto ex = co_await boost::asio::this_coro::executor;
          spawn(ex, restart_web_servers_for_cert(CONFIG_FILE())).detach();
        }
        co_return pb::Empty{};
      });
}

}  // namespace qv::grpc
