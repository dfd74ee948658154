// The fuzz driver: target registry, mutator, per-input time check, finding
// files and a growth check on long inputs.
//
//   agent_fuzz list
//   agent_fuzz run TARGET SECONDS [SEED] [--seeds DIR] [--out DIR] [--timeout-ms N]
//   agent_fuzz repro TARGET FILE...
#include "fuzz/driver.h"

#include <sanitizer/common_interface_defs.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace fuzz {
namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, Target>& Registry() {
  static std::map<std::string, Target> targets;
  return targets;
}

// The input being run, for the crash, hang and failure reports.
std::string gCurrent;
std::string gTarget;
std::string gOutDir = "findings";
std::atomic<std::int64_t> gStartedNs{0};  // 0: no input running

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Writes the current input beside the others; only calls that are safe in a
// dying process (open/write), no allocation.
std::atomic<bool> gSaved{false};

void SaveInput(const char* kind) {
  if (gSaved.exchange(true)) return;
  char path[1024];
  std::snprintf(path, sizeof path, "%s/%s-%s-%zu.bin", gOutDir.c_str(), gTarget.c_str(), kind,
                std::hash<std::string>{}(gCurrent));
  FILE* f = std::fopen(path, "wb");
  if (f) {
    std::fwrite(gCurrent.data(), 1, gCurrent.size(), f);
    std::fclose(f);
  }
  std::fprintf(stderr, "FINDING %s %s: input (%zu bytes) saved to %s\n", gTarget.c_str(), kind, gCurrent.size(),
               path);
}

void OnSanitizerDeath() { SaveInput("crash"); }

// The sanitizers end with abort() (abort_on_error=1, as scripts/fuzz sets): the
// input is saved on the way out.
void OnAbort(int) {
  SaveInput("crash");
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void OnTerminate() {
  SaveInput("terminate");
  std::abort();
}

std::vector<std::string> LoadDir(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  if (dir.empty() || !std::filesystem::is_directory(dir, ec)) return out;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());  // a fixed order keeps runs repeatable
  for (const auto& p : files) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    out.push_back(s.str());
  }
  return out;
}

// Runs one input under the time check; exceptions that escape a target are
// findings (in the agent they would end the process).
void RunOne(const Target& t, const std::string& input) {
  gCurrent = input;
  gStartedNs.store(NowNs());
  try {
    t.run(gCurrent);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "uncaught exception: %s\n", e.what());
    SaveInput("exception");
    std::_Exit(4);
  }
  gStartedNs.store(0);
}

class Mutator {
 public:
  Mutator(std::uint64_t seed, const Target& t) : rng_(seed), t_(t) {}

  std::string Mutate(std::string s, const std::vector<std::string>& pool) {
    const int rounds = 1 + static_cast<int>(Below(8) == 0 ? Below(16) : Below(4));
    for (int r = 0; r < rounds; ++r) Once(s, pool);
    if (s.size() > t_.maxLen) s.resize(t_.maxLen);
    return s;
  }

  std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

 private:
  char RandomByte() {
    static constexpr char kInteresting[] = {'\0', '\n', '\r', ' ', '"', '\\', '/', '=', ':', ',', '{', '}', '[',
                                           ']', '%', '\'', '`', '#', '@', '.', '-', '+', '0', '9', 'e',
                                           '\x7f', '\x80', '\xbf', '\xc0', '\xe2', '\xed', '\xf4', '\xff'};
    return Below(2) ? kInteresting[Below(sizeof kInteresting)] : static_cast<char>(rng_());
  }

  void Once(std::string& s, const std::vector<std::string>& pool) {
    const std::size_t pos = Below(s.size() + 1);
    switch (Below(11)) {
      case 0:  // flip a bit
        if (!s.empty()) s[Below(s.size())] ^= static_cast<char>(1u << Below(8));
        break;
      case 1:  // set a byte
        if (!s.empty()) s[Below(s.size())] = RandomByte();
        break;
      case 2: {  // insert bytes
        const std::size_t n = 1 + Below(8);
        for (std::size_t i = 0; i < n; ++i) s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), RandomByte());
        break;
      }
      case 3:  // delete a range
        if (!s.empty()) s.erase(pos == s.size() ? s.size() - 1 : pos, 1 + Below(std::min<std::size_t>(s.size(), 32)));
        break;
      case 4: {  // duplicate a slice elsewhere
        if (s.empty()) break;
        const std::size_t from = Below(s.size());
        const std::string slice = s.substr(from, 1 + Below(64));
        s.insert(Below(s.size() + 1), slice);
        break;
      }
      case 5: {  // splice with another input
        const std::string& other = pool[Below(pool.size())];
        s = s.substr(0, pos) + other.substr(Below(other.size() + 1));
        break;
      }
      case 6:  // a dictionary token
      case 7:
        if (!t_.dict.empty()) s.insert(pos, t_.dict[Below(t_.dict.size())]);
        break;
      case 8: {  // repeat a short slice many times (long lines, deep nesting)
        if (s.empty()) break;
        const std::size_t from = Below(s.size());
        const std::string slice = s.substr(from, 1 + Below(4));
        std::string rep;
        const std::size_t times = 1 + Below(Below(4) == 0 ? 4096 : 64);
        for (std::size_t i = 0; i < times && rep.size() < t_.maxLen; ++i) rep += slice;
        s.insert(from, rep);
        break;
      }
      case 9: {  // a number at the edges
        static constexpr const char* kNumbers[] = {"0", "-1", "2147483648", "-2147483649", "9223372036854775807",
                                                   "9223372036854775808", "-9223372036854775808",
                                                   "-9223372036854775809", "18446744073709551616",
                                                   "99999999999999999999", "1e308", "1e999", "-1e999", "4.9e-324",
                                                   "nan", "inf", "-0", "0x10", "1.5"};
        s.insert(pos, kNumbers[Below(std::size(kNumbers))]);
        break;
      }
      default:  // truncate
        s.resize(pos);
        break;
    }
  }

  std::mt19937_64 rng_;
  const Target& t_;
};

// Times the target on one seed grown by repetition; a time that grows much
// faster than the input points at a quadratic path.
void GrowthCheck(const Target& t, const std::vector<std::string>& seeds) {
  const std::string* base = &seeds.front();
  for (const auto& s : seeds)
    if (s.size() > base->size()) base = &s;
  if (base->empty()) return;
  double previous = 0;
  std::size_t previousSize = 0;
  for (std::size_t size : {std::size_t(1) << 16, std::size_t(1) << 18, std::size_t(1) << 20}) {
    std::string input;
    while (input.size() < size) input += *base;
    input.resize(size);
    const auto start = Clock::now();
    RunOne(t, input);
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  growth %s: %7zu bytes in %.4f s", t.name.c_str(), size, secs);
    if (previous > 0.001 && secs / previous > 8.0 * static_cast<double>(size) / static_cast<double>(previousSize) / 4)
      std::printf("  (super-linear: x%.1f for x%zu input)", secs / previous, size / previousSize);
    std::printf("\n");
    previous = secs;
    previousSize = size;
  }
}

int Usage() {
  std::fprintf(stderr,
               "usage: agent_fuzz list\n"
               "       agent_fuzz run TARGET SECONDS [SEED] [--seeds DIR] [--out DIR] [--timeout-ms N]\n"
               "       agent_fuzz repro TARGET FILE...\n");
  return 2;
}

}  // namespace

bool Register(Target t) {
  std::string name = t.name;
  Registry().emplace(std::move(name), std::move(t));
  return true;
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "property failed: %s\n", what.c_str());
  SaveInput("property");
  std::_Exit(5);
}

}  // namespace fuzz

namespace {

int Main(int argc, char** argv) {
  using namespace fuzz;
  if (argc < 2) return Usage();
  const std::string cmd = argv[1];
  if (cmd == "list") {
    for (const auto& [name, t] : Registry()) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (argc < 3) return Usage();
  auto it = Registry().find(argv[2]);
  if (it == Registry().end()) {
    std::fprintf(stderr, "unknown target %s\n", argv[2]);
    return 2;
  }
  const Target& t = it->second;
  gTarget = t.name;
  __sanitizer_set_death_callback(OnSanitizerDeath);
  std::signal(SIGABRT, OnAbort);
  std::set_terminate(OnTerminate);

  if (cmd == "repro") {
    gOutDir = "/tmp";
    for (int i = 3; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      RunOne(t, s.str());
      std::printf("%s: ok\n", argv[i]);
    }
    return 0;
  }
  if (cmd != "run" || argc < 4) return Usage();

  const double seconds = std::atof(argv[3]);
  std::uint64_t seed = 0x5eed;
  std::string seedDir;
  long timeoutMs = 2000;
  for (int i = 4; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seeds" && i + 1 < argc) seedDir = argv[++i];
    else if (a == "--out" && i + 1 < argc) gOutDir = argv[++i];
    else if (a == "--timeout-ms" && i + 1 < argc) timeoutMs = std::atol(argv[++i]);
    else seed = std::strtoull(a.c_str(), nullptr, 0);
  }
  std::filesystem::create_directories(gOutDir);

  std::vector<std::string> seeds = t.seeds;
  for (auto& s : LoadDir(seedDir)) seeds.push_back(std::move(s));
  if (seeds.empty()) seeds.emplace_back();
  std::printf("target %s: seed %llu, %zu seed inputs, %.0f s, time limit %ld ms per input\n", t.name.c_str(),
              static_cast<unsigned long long>(seed), seeds.size(), seconds, timeoutMs);
  std::fflush(stdout);

  // The per-input time check: an input still running past the limit is a
  // hang; the process ends with the input saved.
  std::thread([timeoutMs] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::int64_t started = gStartedNs.load();
      if (started != 0 && NowNs() - started > timeoutMs * 1'000'000) {
        std::fprintf(stderr, "input ran longer than %ld ms\n", timeoutMs);
        SaveInput("hang");
        std::_Exit(3);
      }
    }
  }).detach();

  // Every seed as it is first, then mutations of the seeds and of recent
  // mutated inputs.
  for (const auto& s : seeds) RunOne(t, s);
  std::vector<std::string> pool = seeds;
  Mutator m(seed, t);
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t execs = seeds.size();
  double slowest = 0;
  while (Clock::now() < deadline) {
    for (int i = 0; i < 64; ++i) {
      std::string input = m.Mutate(pool[m.Below(pool.size())], pool);
      const auto start = Clock::now();
      RunOne(t, input);
      slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - start).count());
      ++execs;
      if (m.Below(8) == 0) {
        if (pool.size() < seeds.size() + 512) pool.push_back(std::move(input));
        else pool[seeds.size() + m.Below(512)] = std::move(input);
      }
    }
  }
  std::printf("target %s: %llu executions, slowest input %.3f s, no finding\n", t.name.c_str(),
              static_cast<unsigned long long>(execs), slowest);
  GrowthCheck(t, seeds);
  std::fflush(stdout);
  return 0;
}

}  // namespace

// The targets run on a thread with a 256 MiB stack: AddressSanitizer's
// frames are several times larger than those of the agent's own build, and
// a stack overflow that only the sanitizer's frame size causes is no
// finding (the agent's recursive JSON writers need well under 4 MiB of its
// 8 MiB thread stacks at the reader's nesting limit).
int main(int argc, char** argv) {
  struct Args {
    int argc;
    char** argv;
    int rc;
  } args{argc, argv, 0};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t(256) << 20);
  pthread_t thread;
  if (pthread_create(
          &thread, &attr,
          [](void* p) -> void* {
            auto* a = static_cast<Args*>(p);
            a->rc = Main(a->argc, a->argv);
            return nullptr;
          },
          &args) != 0) {
    std::perror("pthread_create");
    return 1;
  }
  pthread_join(thread, nullptr);
  return args.rc;
}
