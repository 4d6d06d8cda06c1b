// The fuzzer's engine and command line:
//   fuzz_readers <driver> [--rounds N] [--seed S]   mutate the driver's seeds
//   fuzz_readers <driver> --hex <hex digits>        run one input (from a failure report)
//   fuzz_readers --list
// Runs are deterministic: the same driver, seed and rounds give the same inputs.
#include "fuzzer.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace qv::fuzz {

namespace {

// The map is a function-local static because the Register objects of other files are constructed
// before main in no fixed order; the first one to call this creates the map.
std::map<std::string, Driver>& drivers() {
  static std::map<std::string, Driver> all;
  return all;
}

// ---- the input being run, for failure reports --------------------------------------------

// Written by the main thread between inputs, read by the reporters when a run dies; the
// reporters only use async-signal-safe calls on it.
constexpr std::size_t kMaxInput = 1 << 16;
// A fixed buffer, so a reporter can print the input after a crash without allocating or following
// a pointer into a damaged heap.
std::array<std::uint8_t, kMaxInput> g_current{};
std::size_t g_current_size = 0;
std::uint64_t g_round = 0;
// Points into the name of a registered driver, which stays in place because map nodes do not move.
const char* g_driver = "";
// Set by the first reporter to run. One failure can reach several of them, as when the watchdog
// reports and its abort then enters the signal handler.
std::atomic<bool> g_reported{false};
std::mutex g_current_lock;

// A write may take only part of the text, so the loop goes on from where it stopped. A result of
// zero or less ends it, which can cut a report short but cannot make it spin.
void put(const char* text, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}
void put(const char* text) { put(text, std::strlen(text)); }

// Digits are filled in from the end of the buffer: 305 stores 5, then 0, then 3. The largest
// 64-bit value has 20 digits, so 24 bytes are enough, and the do-while makes zero print as "0".
void put_number(std::uint64_t v) {
  char buf[24];
  int i = sizeof buf;
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  put(buf + i, sizeof buf - static_cast<std::size_t>(i));
}

// The input as a byte list for a test table and as plain hex for --hex.
void report_current(const char* why) {
  if (g_reported.exchange(true)) return;
  static constexpr char kHex[] = "0123456789abcdef";
  put("\nfuzz ");
  put(g_driver);
  put(": ");
  put(why);
  put(" at round ");
  put_number(g_round);
  put(", input of ");
  put_number(g_current_size);
  put(" bytes:\n{");
  for (std::size_t i = 0; i < g_current_size; ++i) {
    const std::uint8_t b = g_current[i];
    const char item[] = {'0', 'x', kHex[b >> 4], kHex[b & 15]};
    // A new line starts before items 16, 32 and so on, which gives 16 bytes to a row.
    if (i > 0) put(i % 16 == 0 ? ",\n " : ", ");
    put(item, sizeof item);
  }
  put("}\nreplay: fuzz_readers ");
  put(g_driver);
  put(" --hex ");
  for (std::size_t i = 0; i < g_current_size; ++i) {
    const char pair[] = {kHex[g_current[i] >> 4], kHex[g_current[i] & 15]};
    put(pair, sizeof pair);
  }
  put("\n");
}

// After the report the default action is restored and the signal raised again, so the parent
// process still sees a death by that signal and not a normal exit.
void on_fatal_signal(int signo) {
  report_current(signo == SIGABRT ? "abort (see the report above)" : "fatal signal");
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

void install_reporters() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers report first (with their stack), then call this before the process ends.
  __sanitizer_set_death_callback([] { report_current("sanitizer report"); });
  // Only SIGABRT is taken here; handlers for the other signals would displace those the sanitizer
  // uses to print its stack.
  const int signals[] = {SIGABRT};
#else
  const int signals[] = {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
#endif
  for (int s : signals) ::signal(s, on_fatal_signal);
}

// The lock keeps the watchdog from printing a half-copied input. Only the first 65536 bytes are
// kept for the report, while the driver still receives the whole input. Mutated inputs fit,
// because fuzz caps their size at kMaxInput.
void set_current(Input input, std::uint64_t round) {
  std::lock_guard lock(g_current_lock);
  g_current_size = std::min(input.size(), kMaxInput);
  std::copy_n(input.begin(), g_current_size, g_current.begin());
  g_round = round;
}

// An input that does not finish is a fault like a crash: after this long without progress the
// run reports it and aborts. Generous, so that a loaded machine never trips it.
constexpr std::chrono::seconds kHangLimit{60};

// Runs one thread that compares the count of finished inputs at each interval. It tells a slow run
// from a stuck one by whether the count moved, not by how long a single input took.
class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      // done_ changes under the mutex so that the thread cannot test it, miss the notification and
      // then sleep through a whole interval.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  // Relaxed order is enough, since the thread only asks whether the number changed and reads no
  // other data on the strength of it.
  void progress() { inputs_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    std::uint64_t seen = inputs_.load();
    // wait_for returns false only when the interval ends with done_ still unset. Progress just
    // after one check is seen at the next, so a hang is reported between 60 and 120 seconds after
    // the last finished input.
    while (!wake_.wait_for(lock, kHangLimit, [this] { return done_; })) {
      const std::uint64_t now = inputs_.load();
      if (now == seen) {
        // Held until the abort, so the main thread cannot replace the input while it is being
        // printed.
        std::lock_guard current(g_current_lock);
        report_current("no progress (hang)");
        std::abort();
      }
      seen = now;
    }
  }

  std::atomic<std::uint64_t> inputs_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  // Declared last: members are constructed in this order, and the thread uses the others as soon
  // as it starts.
  std::thread thread_;
};

// ---- the mutator -------------------------------------------------------------------------

// splitmix64: small, fast and the same everywhere.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // Unsigned overflow wraps by definition, so the sequence depends on the seed alone.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n); n > 0.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool one_in(std::size_t n) { return below(n) == 0; }

 private:
  std::uint64_t state_;
};

constexpr std::uint8_t kInterestingBytes[] = {0x00, 0x01, 0x02, 0x0A, 0x0D, 0x10, 0x1F, 0x20, 0x22,
                                              0x27, 0x2C, 0x2E, 0x30, 0x39, 0x3A, 0x3D, 0x40, 0x5B,
                                              0x5C, 0x5D, 0x7B, 0x7D, 0x7E, 0x7F, 0x80, 0x81, 0xBF,
                                              0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xEF, 0xF0, 0xF4, 0xF5,
                                              0xFE, 0xFF};

constexpr std::uint64_t kInterestingNumbers[] = {
    0,          1,          2,           0x7F,       0x80,        0xFF,
    0x100,      0x7FFF,     0x8000,      0xFFFF,     0x10000,     0x7FFFFFFF,
    0x80000000, 0xFFFFFFFF, 0x100000000, 0x7FFFFFFFFFFFFFFF, 0x8000000000000000, 0xFFFFFFFFFFFFFFFF,
    64,         63,         65,          16,         15,          17};

// Every choice is drawn from one generator in sequence. Adding, removing or reordering a draw
// therefore changes all later inputs of a given seed, and an old round number no longer leads to
// the same input.
class Mutator {
 public:
  Mutator(std::uint64_t seed, const std::vector<std::string>& dictionary, std::size_t max_size)
      : random_(seed), dictionary_(dictionary), max_size_(max_size) {}

  Bytes mutate(const std::vector<Bytes>& pool) {
    // The pool must not be empty, as below(0) would divide by zero; fuzz checks this. The entry is
    // copied, so mutating it leaves the pool as it was.
    Bytes b = pool[random_.below(pool.size())];
    // Stacked mutations: mostly a few, sometimes many.
    const std::size_t count = std::size_t{1} << random_.below(4);
    // The shift is 0 to 3, so an input gets one, two, four or eight mutations with equal chance.
    for (std::size_t i = 0; i < count; ++i) {
      one(b, pool);
      // Trimmed after each mutation and not just at the end, because repeating a run can add up to
      // 64 times 64 bytes in one step and the next would build on that.
      if (b.size() > max_size_) b.resize(max_size_);
    }
    return b;
  }

 private:
  // An index of an existing byte. The 0 returned for an empty input is not one, so callers that
  // read or write there test for empty first. insert_pos also allows the end and is valid for an
  // empty input.
  std::size_t pos(const Bytes& b) { return b.empty() ? 0 : random_.below(b.size()); }
  std::size_t insert_pos(const Bytes& b) { return random_.below(b.size() + 1); }

  std::uint8_t interesting_byte() {
    return kInterestingBytes[random_.below(std::size(kInterestingBytes))];
  }

  void write_number(Bytes& b) {
    const int widths[] = {1, 2, 4, 8};
    const int width = widths[random_.below(4)];
    if (b.size() < static_cast<std::size_t>(width)) return;
    std::uint64_t v = kInterestingNumbers[random_.below(std::size(kInterestingNumbers))];
    // below(3) - 1 is unsigned, so a draw of 0 wraps to the largest value. With a 64-bit size_t,
    // adding that to v subtracts one, and a v of 0 becomes all ones.
    if (random_.one_in(4)) v += random_.below(3) - 1;  // off by one either way
    const std::size_t at = random_.below(b.size() - static_cast<std::size_t>(width) + 1);
    const bool big_endian = random_.one_in(2);
    for (int i = 0; i < width; ++i) {
      // For a width of 4 the shifts are 24, 16, 8, 0 in big-endian order and 0, 8, 16, 24 in
      // little-endian. The cast keeps the low byte, so 0x100 written at width 1 stores 0.
      const int shift = 8 * (big_endian ? width - 1 - i : i);
      b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> shift);
    }
  }

  void one(Bytes& b, const std::vector<Bytes>& pool) {
    // Dictionary words own two of the twelve numbers and so come up twice as often as the other
    // mutations. Some cases do nothing on an empty or short input, so an input can come out
    // unchanged.
    switch (random_.below(12)) {
      case 0:  // flip a bit
        if (!b.empty()) b[pos(b)] ^= static_cast<std::uint8_t>(1u << random_.below(8));
        break;
      case 1:  // an interesting byte over one
        if (!b.empty()) b[pos(b)] = interesting_byte();
        break;
      case 2:  // any byte over one
        if (!b.empty()) b[pos(b)] = static_cast<std::uint8_t>(random_.next());
        break;
      case 3: {  // insert a byte
        const auto at = b.begin() + static_cast<std::ptrdiff_t>(insert_pos(b));
        b.insert(at, random_.one_in(2) ? interesting_byte() : static_cast<std::uint8_t>(random_.next()));
        break;
      }
      case 4: {  // delete a run
        if (b.empty()) break;
        const std::size_t at = pos(b);
        const std::size_t n = 1 + random_.below(std::min<std::size_t>(b.size() - at, 16));
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        break;
      }
      case 5: {  // repeat a run elsewhere
        if (b.empty()) break;
        const std::size_t at = pos(b);
        const std::size_t n = 1 + random_.below(std::min<std::size_t>(b.size() - at, 64));
        // Copied out first, because inserting a vector's own range into itself is undefined and
        // the insertion may move the storage.
        const Bytes run(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + n));
        // Seven times in eight the run is added once; otherwise 1 to 64 times, each copy at a
        // freshly drawn position.
        const std::size_t times = 1 + (random_.one_in(8) ? random_.below(64) : 0);
        for (std::size_t i = 0; i < times; ++i) {
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(insert_pos(b)), run.begin(), run.end());
        }
        break;
      }
      case 6:  // cut the end off
        b.resize(insert_pos(b));
        break;
      case 7:  // a length-sized number over some bytes
        write_number(b);
        break;
      case 8: {  // the front of this input, the back of another
        // May be the very entry that b was copied from. That does no harm, since b has its own
        // storage.
        const Bytes& other = pool[random_.below(pool.size())];
        const std::size_t keep = insert_pos(b);
        const std::size_t from = random_.below(other.size() + 1);
        b.resize(keep);
        b.insert(b.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      case 9:
      case 10: {  // a dictionary word, inserted or written over
        if (dictionary_.empty()) break;
        const std::string& word = dictionary_[random_.below(dictionary_.size())];
        // Overwriting needs room for the whole word, so a longer word is always inserted. When
        // both have the same length, the only place left is 0.
        if (random_.one_in(2) || b.size() < word.size()) {
          b.insert(b.begin() + static_cast<std::ptrdiff_t>(insert_pos(b)), word.begin(), word.end());
        } else {
          std::copy(word.begin(), word.end(), b.begin() + static_cast<std::ptrdiff_t>(random_.below(b.size() - word.size() + 1)));
        }
        break;
      }
      default: {  // swap two bytes
        if (b.size() < 2) break;
        const std::size_t i = pos(b);
        const std::size_t j = pos(b);
        std::swap(b[i], b[j]);
        break;
      }
    }
  }

  Random random_;
  const std::vector<std::string>& dictionary_;
  std::size_t max_size_;
};

// ---- running -----------------------------------------------------------------------------

Verdict run_one(const Driver& driver, Input input, std::uint64_t round) {
  // Recorded before the driver runs, so that a crash inside it reports this input and not the one
  // before.
  set_current(input, round);
  try {
    return driver.run(input);
  } catch (const std::exception& e) {
    fail(std::string("uncaught exception: ") + e.what());
  } catch (...) {
    fail("uncaught exception of an unknown type");
  }
}

// The FNV-1a hash. std::hash may differ between libraries, which would break the promise that a
// seed repeats its inputs.
std::uint64_t name_hash(std::string_view name) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (char c : name) h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001B3ULL;
  return h;
}

int fuzz(const Driver& driver, std::uint64_t seed, std::uint64_t rounds) {
  std::vector<Bytes> pool = driver.seeds();
  if (pool.empty()) {
    std::fprintf(stderr, "fuzz %s: no seeds\n", driver.name.c_str());
    return 2;
  }
  std::size_t largest = 0;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    // Seeds run as round 0, before any mutation, so a driver whose own examples fail stops at
    // once.
    if (run_one(driver, pool[i], 0) != Verdict::Accepted) fail("a seed is not accepted");
    largest = std::max(largest, pool[i].size());
  }
  const std::size_t seeds = pool.size();
  constexpr std::size_t kPoolLimit = 256;
  // At least 4096 bytes, or twice the largest seed, but never above the report buffer: a largest
  // seed of 900 gives 4096, 5000 gives 10000 and 40000 gives 65536.
  const std::size_t max_size = std::min(kMaxInput, std::max<std::size_t>(4096, 2 * largest));
  // Mixing in the name gives drivers run with the same seed different streams.
  Mutator mutator(seed ^ name_hash(driver.name), driver.dictionary, max_size);
  Random replace(seed);
  // Created after the seeds have run, so it watches the mutated rounds. Its destructor stops the
  // thread when fuzz returns.
  Watchdog watchdog;
  std::uint64_t accepted = 0;
  for (std::uint64_t round = 1; round <= rounds; ++round) {
    Bytes input = mutator.mutate(pool);
    if (run_one(driver, input, round) == Verdict::Accepted) {
      ++accepted;
      if (pool.size() < kPoolLimit) {
        pool.push_back(std::move(input));
      } else {
        // Once the pool is full, an accepted input replaces a random earlier one. Indexes below
        // seeds are left alone, so the original records stay available to the last round.
        pool[seeds + replace.below(kPoolLimit - seeds)] = std::move(input);
      }
    }
    watchdog.progress();
  }
  std::printf("fuzz %s: %llu rounds from %zu seeds (seed %llu), %llu inputs accepted, no failure\n",
              driver.name.c_str(), static_cast<unsigned long long>(rounds), seeds,
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(accepted));
  return 0;
}

// Takes both letter cases and no separators: "c3A9" gives the bytes C3 and A9. An empty string
// succeeds with no bytes, and on failure out may already hold the digits read so far.
bool parse_hex(std::string_view hex, Bytes& out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

int usage() {
  std::fprintf(stderr,
               "usage: fuzz_readers <driver> [--rounds N] [--seed S] | <driver> --hex HEX | --list\n");
  return 2;
}

}  // namespace

Register::Register(Driver driver) {
  // Copied before driver is moved from in the next statement. If a name is registered twice,
  // emplace keeps the first driver.
  std::string name = driver.name;
  drivers().emplace(std::move(name), std::move(driver));
}

void fail(std::string_view message) {
  put("\nfuzz check failed: ");
  put(message.data(), message.size());
  report_current("check failed");
  // Leaves without running destructors or exit handlers, so nothing waits for the watchdog thread
  // or touches state the failed check left behind.
  std::_Exit(1);
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A view, not a copy: it is valid only while the input's bytes are.
std::string_view text_of(Input input) {
  return {reinterpret_cast<const char*>(input.data()), input.size()};
}

Bytes fixture(std::string_view path) {
  const std::string full = std::string(QV_TEST_FIXTURES) + "/" + std::string(path);
  std::ifstream in(full, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "missing fixture %s\n", full.c_str());
    std::exit(2);
  }
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::vector<std::string>& text_dictionary() {
  static const std::vector<std::string> words = {
      "0", "-0", "-1", "1.5", "1e309", "-1e309", "1e-400", "0.0", "255", "256", "65535", "65536",
      "4294967295", "4294967296", "9223372036854775807", "9223372036854775808",
      "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
      "18446744073709551616", "99999999999999999999999", "true", "false", "null", "nan", "inf",
      "\"", "\\", "\\u", "\\ud800", "\\udc00", "\\ud83d\\ude00", "\\u0000", "\\n", "'", "'''",
      "\"\"\"", "[", "]", "{", "}", ",", ":", "=", ".", "#", "\n", "\r\n", "\t", " ",
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\xA0\x80", "\xC0\x80", "\xFF",
      "1979-05-27T07:32:00Z", "1979-05-27", "07:32:00", "1979-05-27T00:32:00.999999-07:00"};
  return words;
}

}  // namespace qv::fuzz

// UndefinedBehaviorSanitizer ends the process without the death callbacks of its own runtime
// copy; aborting instead lets the SIGABRT reporter print the input. Options in UBSAN_OPTIONS
// still apply on top.
extern "C" const char* __ubsan_default_options() { return "abort_on_error=1:print_stacktrace=1"; }

int main(int argc, char** argv) {
  using namespace qv::fuzz;
  if (argc < 2) return usage();
  const std::string_view first = argv[1];
  if (first == "--list") {
    for (const auto& [name, driver] : drivers()) std::printf("%s\n", name.c_str());
    return 0;
  }
  const auto it = drivers().find(std::string(first));
  if (it == drivers().end()) {
    std::fprintf(stderr, "unknown driver %s (see --list)\n", argv[1]);
    return 2;
  }
  const Driver& driver = it->second;
  // Set before the handlers go in, so that even an early report names the driver.
  g_driver = driver.name.c_str();
  install_reporters();

  std::uint64_t rounds = driver.rounds;
  std::uint64_t seed = 20240611;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Every option takes a value, so a trailing one without it is a usage error.
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--rounds") {
      // Text that is not a number gives 0, which runs the seeds and no mutated rounds.
      rounds = std::strtoull(value, nullptr, 10);
    } else if (arg == "--seed") {
      seed = std::strtoull(value, nullptr, 10);
    } else if (arg == "--hex") {
      Bytes input;
      if (!parse_hex(value, input)) return usage();
      // Runs at once, so options after --hex are not read. Accepted and rejected both exit with 0;
      // only a failure changes the exit status.
      const Verdict v = run_one(driver, input, 0);
      std::printf("%s\n", v == Verdict::Accepted ? "accepted" : "rejected");
      return 0;
    } else {
      return usage();
    }
  }
  return fuzz(driver, seed, rounds);
}
