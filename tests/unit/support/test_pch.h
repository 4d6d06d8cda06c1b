// Precompiled header of the unit tests: GoogleTest and what the library's own precompiled header
// holds (the Asio core, the standard library, fmt).
#pragma once
#include <gtest/gtest.h>

#include "pch.h"  // cloudapi/src/pch.h
