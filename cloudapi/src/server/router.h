// The one router every listener serves, and the layers laid over its route sets.
//
// Patterns are '/'-separated: a literal segment, "{name}" (one non-empty segment) or
// "{*name}" (the rest of the path, at least one segment, last only). A request path is matched
// against every pattern; per segment a literal beats a parameter, which beats the rest, so
// "/log/{log_file_name}" wins over "/{*path}". Parameters are percent-decoded into
// Request::params.
//
// Each route has a method rule: every method, or a list. A route whose path matches but whose
// rule refuses the method answers 405 with an "allow" header; that answer passes the route's
// layers too, so a CORS preflight is still answered. A GET route also takes HEAD; the
// connection drops the body of a HEAD answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"

namespace qv::http {

class Router {
 public:
  // Every method.
  static std::vector<std::string> any_method() { return {}; }

  // Adds a route; layers wrap the route's handler, the method rule included, innermost first.
  void route(std::string_view pattern, std::vector<std::string> methods, Handler handler,
             const std::vector<Layer>& layers = {});
  // Appends the other router's routes (used to merge route sets).
  void merge(Router other);

  // Answers the request: the best route's handler, or 404 when no pattern matches.
  boost::asio::awaitable<Response> handle(Request& request) const;

  std::size_t size() const { return routes_.size(); }

  struct Segment {
    enum class Kind : std::uint8_t { Literal, Param, Rest };
    Kind kind = Kind::Literal;
    std::string text;  // the literal, or the parameter's name
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;  // with the method rule and the layers
  };

 private:
  std::vector<Route> routes_;
};

// Splits a pattern into segments; throws std::invalid_argument for a malformed one.
std::vector<Router::Segment> parse_route_pattern(std::string_view pattern);

// ---- layers ------------------------------------------------------------------------------

struct CorsPolicy {
  // Each is sent as given ("*" for any); lists are joined with ",".
  std::string allow_origin = "*";
  std::string allow_methods = "*";
  std::string allow_headers = "*";
  std::string expose_headers = "*";
};

// Open policy: any origin, method and header, every response header exposed.
CorsPolicy open_cors_policy();
// The gRPC route's policy.
CorsPolicy grpc_cors_policy();

// Answers preflights (OPTIONS with access-control-request-method) itself and adds the
// allow-origin and expose headers to every other answer, with the vary entries.
Layer cors_layer(CorsPolicy policy);

// Compresses answers with br, zstd, gzip or deflate by the request's accept-encoding, except bodies
// under 32 bytes, gRPC, event streams, images other than SVG, partial answers and answers that
// already carry a content-encoding.
Layer compression_layer();

// Adds "cache-control: no-cache" to answers that carry none.
Layer cache_control_layer();

// The encoding compression_layer would choose for an accept-encoding value: "br", "zstd",
// "gzip", "deflate", or empty for none (at equal q values in that order).
std::string choose_content_encoding(std::string_view accept_encoding);

}  // namespace qv::http
