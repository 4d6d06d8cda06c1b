// The mount's one conversion of failures into errno values: every callback answers through it.
#pragma once

#include <cerrno>

#include "core/error.h"

namespace qv {

// A change refused because the volume is mounted read-only.
inline constexpr int kReadOnlyErrno = EROFS;

// The errno a mount callback answers for the error (always positive).
int errno_from_error(const AppError& error);

}  // namespace qv
