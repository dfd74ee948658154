// What every task of the agent pays for: the program's static TLS is
// copied and zeroed into the top of each task's stack, so a large
// thread_local costs its size in every one of the agent's 25-40 tasks and
// in every stack glibc keeps after tasks end.
#include <link.h>

#include <gtest/gtest.h>

#include <cstddef>

namespace {

TEST(Footprint, ProgramStaticTlsStaysSmall) {
  std::size_t tls = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0') return 0;  // the program itself only
        for (int i = 0; i < info->dlpi_phnum; ++i)
          if (info->dlpi_phdr[i].p_type == PT_TLS) *static_cast<std::size_t*>(out) = info->dlpi_phdr[i].p_memsz;
        return 1;
      },
      &tls);
  // This test program links all the agent's packages (and GoogleTest).
  EXPECT_LT(tls, 1024u) << "a thread_local of this size is resident in every task's stack";
}

}  // namespace
