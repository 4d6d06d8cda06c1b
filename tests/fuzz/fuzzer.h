// A small deterministic fuzzer for the readers of outside bytes. Each driver names a reader,
// gives valid records as seeds and runs one input through the reader; the fuzzer mutates the
// seeds with a fixed seed for a bounded number of rounds. The sanitizers catch over-reads and
// undefined behaviour, the drivers' own checks catch wrong results, and every failure prints
// the input in hex, ready to paste into the reader's test table.
//
// A new reader of outside bytes gets a driver: a file fuzz_<reader>.cpp in this folder with one
// Register named <reader>; the build makes it the ctest entry fuzz.<reader>.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fuzz {

using Input = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

// Inputs the reader accepted join the pool the mutator draws from, so later rounds start from
// records that got past the reader's first checks.
enum class Verdict : std::uint8_t { Rejected, Accepted };

struct Driver {
  std::string name;
  // Valid records; each must be accepted as it is.
  std::function<std::vector<Bytes>()> seeds;
  // Byte strings the mutator inserts or writes over the input: keys, markers, literals.
  std::vector<std::string> dictionary;
  std::function<Verdict(Input)> run;
  // Rounds of a default run.
  std::uint64_t rounds = 4000;
};

// Adds a driver to the program (one static instance per driver file).
struct Register {
  explicit Register(Driver driver);
};

// A driver's own check failed: prints the message and the current input, then exits.
[[noreturn]] void fail(std::string_view message);
inline void check(bool condition, std::string_view message) {
  if (!condition) fail(message);
}

Bytes bytes_of(std::string_view text);
std::string_view text_of(Input input);
// A file under tests/fixtures, given by its path there.
Bytes fixture(std::string_view path);

// Literals every text-format driver shares: numbers at the edges of their types, escapes,
// brackets and quotes.
const std::vector<std::string>& text_dictionary();

}  // namespace qv::fuzz
