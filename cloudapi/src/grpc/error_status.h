// The one place where a failure becomes what a gRPC client sees (code and message) and what
// the request log records (an HTTP status).
#pragma once

#include "core/error.h"
#include "grpc/status.h"

namespace qv::grpc {

Status app_error_to_status(const AppError& error);
// The rule for the HTTP client's own errors: a timeout anywhere in the text's cause is
// DEADLINE_EXCEEDED, anything else INTERNAL; the message is the error's own text.
Status http_client_error_to_status(const AppError& error);
int http_status_for_error(const AppError& error);

}  // namespace qv::grpc
