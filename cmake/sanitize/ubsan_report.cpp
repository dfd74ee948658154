// Linked into the programs of the ASan+UBSan build (SANITIZE=address).
//
// Beside ASan, GCC's UBSan runtime takes halt_on_error from UBSAN_OPTIONS
// but not log_path: its reports go to standard error only, where nobody
// reads them for a program started by another (tagrelay, a helper the test
// rig starts, a child of the init script). The runtime calls this hook for
// every report; it appends the report to "<log_path>.<pid>", log_path being
// the one UBSAN_OPTIONS names, so the reports land beside ASan's and TSan's.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void __ubsan_get_current_report_data(const char** kind, const char** message,
                                                const char** file, unsigned* line, unsigned* col,
                                                char** memory);

namespace {

// The value of log_path= in UBSAN_OPTIONS (options are separated by spaces
// or colons), copied into out; false when there is none.
bool LogPath(char* out, size_t size) {
  const char* options = std::getenv("UBSAN_OPTIONS");
  if (options == nullptr) return false;
  for (const char* p = options; (p = std::strstr(p, "log_path=")) != nullptr; p += 9) {
    if (p != options && p[-1] != ' ' && p[-1] != ':') continue;
    const char* value = p + 9;
    size_t n = std::strcspn(value, " :");
    if (n == 0 || n >= size) return false;
    std::memcpy(out, value, n);
    out[n] = '\0';
    return true;
  }
  return false;
}

}  // namespace

extern "C" void __ubsan_on_report() {
  char path[512];
  if (!LogPath(path, sizeof path - 16)) return;
  const char *kind = "", *message = "", *file = "";
  unsigned line = 0, col = 0;
  char* memory = nullptr;
  __ubsan_get_current_report_data(&kind, &message, &file, &line, &col, &memory);
  size_t len = std::strlen(path);
  std::snprintf(path + len, sizeof path - len, ".%d", static_cast<int>(getpid()));
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[1024];
  int n = std::snprintf(text, sizeof text, "UndefinedBehaviorSanitizer: %s: %s at %s:%u:%u\n", kind,
                        message, file ? file : "?", line, col);
  if (n > 0) {
    size_t size = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    ssize_t ignored = write(fd, text, size);
    (void)ignored;
  }
  close(fd);
}
