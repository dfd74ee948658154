// The main of every fuzz target: libFuzzer with its usual options, or a
// growth check of one input.
//
//   fuzz_<name> [libFuzzer options] [CORPUS_DIR...]
//   fuzz_<name> -growth FILE
//
// Both run on a thread with a 256 MiB stack: AddressSanitizer's frames are
// several times larger than those of the agent's own build, and a stack
// overflow that only the sanitizer's frame size causes is no finding (the
// agent's recursive JSON writers need well under 4 MiB of its 8 MiB thread
// stacks at the reader's nesting limit).
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv, int (*callback)(const std::uint8_t*, std::size_t));

namespace fuzz {

void Fail(const std::string& what) {
  std::fprintf(stderr, "property failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

namespace {

// Times the target on the input grown by repetition to 64 KiB, 256 KiB and
// 1 MiB; a time that grows much faster than the input points at a
// quadratic path.  Printed, not judged: the figures vary with the load
// (times under 10 ms are too short to compare).
int Growth(const char* path) {
  std::ifstream f(path, std::ios::binary);
  const std::string base{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  if (!f && !f.eof()) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 2;
  }
  if (base.empty()) return 0;
  double previous = 0;
  std::size_t previousSize = 0;
  for (std::size_t size : {std::size_t(1) << 16, std::size_t(1) << 18, std::size_t(1) << 20}) {
    std::string input;
    while (input.size() < size) input += base;
    input.resize(size);
    const auto start = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("growth: %7zu bytes in %.4f s", size, secs);
    if (previous > 0.01 && secs / previous > 2.0 * static_cast<double>(size) / static_cast<double>(previousSize))
      std::printf("  (super-linear: x%.1f for x%zu input)", secs / previous, size / previousSize);
    std::printf("\n");
    previous = secs;
    previousSize = size;
  }
  return 0;
}

struct Args {
  int argc;
  char** argv;
  int rc;
};

void* Run(void* p) {
  auto* a = static_cast<Args*>(p);
  if (a->argc == 3 && std::string_view(a->argv[1]) == "-growth") {
    a->rc = Growth(a->argv[2]);
  } else {
    a->rc = LLVMFuzzerRunDriver(&a->argc, &a->argv, LLVMFuzzerTestOneInput);
  }
  return nullptr;
}

}  // namespace
}  // namespace fuzz

int main(int argc, char** argv) {
  fuzz::Args args{argc, argv, 0};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t(256) << 20);
  pthread_t thread;
  if (pthread_create(&thread, &attr, fuzz::Run, &args) != 0) {
    std::perror("pthread_create");
    return 1;
  }
  pthread_join(thread, nullptr);
  return args.rc;
}
