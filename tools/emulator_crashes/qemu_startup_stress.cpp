// A correct threaded program that does, over and over, what the agent does in
// its first second: a dozen named tasks started at once (some on small
// stacks), each allocating and then blocking in poll, epoll, a futex or a
// sleep; children started with posix_spawn and read through a pipe; a TLS
// handshake over a socket pair; one malloc arena.  Built for armhf and run
// under qemu-arm-static by tools/emulator_crashes/qemu_startup_stress.py, which counts how the
// runs end.  Nothing here is undefined behaviour (the x86_64 build of it runs
// clean under the same load): a run that dies of a signal points at the
// emulator.
//
//   qemu_startup_stress SECONDS [FEATURES [ANY...]]
//
// FEATURES is a set of letters (all on by default):
//   s  posix_spawn children (through a pipe, as the agent runs its scripts)
//   t  TLS handshakes (OpenSSL, EC key and self-signed certificate made here)
//   u  SIGUSR1 sent to every thread, new ones included, thousands a second
//   d  dlopen/dlclose of a library and a call into it, so executable
//      mappings come and go while other threads translate code
//   x  C++ exceptions thrown and caught in the tasks (the unwinder reads
//      the loaded objects' tables under the loader's lock)
//   m  large allocations (mmap'd chunks) and trims of the heap (brk down
//      and up again) in the tasks
// Prints how many start-ups, children and SIGUSR1s it went through and
// exits 0 after SECONDS (after one start-up for 0); 3 when something that
// must work did not (with a line on stderr saying what).  Further arguments
// are ignored (the driver puts a marker there to find the run's processes).

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::atomic<bool> stopping{false};
std::atomic<long> usr1_seen{0};
std::string features = "stuxdm";

bool on(char f) { return features.find(f) != std::string::npos; }

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "qemu_startup_stress: %s\n", what);
  std::fflush(stderr);
  _exit(3);
}

void on_usr1(int) { usr1_seen.fetch_add(1, std::memory_order_relaxed); }

// ---------------------------------------------------------------- children

// Runs /bin/echo with its output on a pipe (stdin and stderr on /dev/null,
// every other descriptor closed, default dispositions, empty mask), reads
// the output and waits for it: the agent's way of running a program.
void run_child(int n) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) fail("pipe2");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string word = "child" + std::to_string(n);
  char* argv[] = {const_cast<char*>("/bin/echo"), word.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, &at, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  close(out[1]);
  if (rc != 0) fail("posix_spawn");
  std::string got;
  char buf[256];
  for (;;) {
    ssize_t k = read(out[0], buf, sizeof buf);
    if (k > 0)
      got.append(buf, k);
    else if (k == 0)
      break;
    else if (errno != EINTR)
      fail("read from child");
  }
  close(out[0]);
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) fail("waitpid");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != word + "\n") fail("child output");
}

// --------------------------------------------------------------------- TLS

struct Tls {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;
};

// A server context with a fresh P-256 key and a self-signed certificate,
// and a client context that does not check it (the handshake's work is
// what matters here).
Tls make_tls() {
  Tls t;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) fail("EC key");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("stress"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  if (!X509_sign(cert, key, EVP_sha256())) fail("certificate");
  t.server = SSL_CTX_new(TLS_server_method());
  t.client = SSL_CTX_new(TLS_client_method());
  if (!t.server || !t.client) fail("SSL_CTX_new");
  if (SSL_CTX_use_certificate(t.server, cert) != 1 || SSL_CTX_use_PrivateKey(t.server, key) != 1) fail("server key");
  SSL_CTX_set_verify(t.client, SSL_VERIFY_NONE, nullptr);
  X509_free(cert);
  EVP_PKEY_free(key);
  return t;
}

// One handshake and one exchange over a socket pair, client and server on
// two threads.
void handshake(const Tls& t) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
  std::atomic<bool> server_ok{false};
  std::thread server([&] {
    pthread_setname_np(pthread_self(), "tls-server");
    SSL* s = SSL_new(t.server);
    SSL_set_fd(s, sv[1]);
    char buf[5];
    if (SSL_accept(s) == 1 && SSL_read(s, buf, 5) == 5 && std::memcmp(buf, "hello", 5) == 0 &&
        SSL_write(s, "world", 5) == 5)
      server_ok = true;
    SSL_shutdown(s);
    SSL_free(s);
    close(sv[1]);
  });
  SSL* c = SSL_new(t.client);
  SSL_set_fd(c, sv[0]);
  SSL_set_tlsext_host_name(c, "stress");
  char buf[5];
  bool ok = SSL_connect(c) == 1 && SSL_write(c, "hello", 5) == 5 && SSL_read(c, buf, 5) == 5 &&
            std::memcmp(buf, "world", 5) == 0;
  SSL_free(c);
  close(sv[0]);
  server.join();
  if (!ok || !server_ok) fail("TLS exchange");
}

// ------------------------------------------------------------------ dlopen

// Loads a library, calls into it and unloads it: its code is mapped,
// translated and unmapped while other threads run.
void load_and_call() {
  void* h = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  if (!h) fail("dlopen libz");
  using crc_fn = unsigned long (*)(unsigned long, const unsigned char*, unsigned);
  auto crc32 = reinterpret_cast<crc_fn>(dlsym(h, "crc32"));
  if (!crc32) fail("dlsym crc32");
  const unsigned char text[] = "123456789";
  if (crc32(0, text, 9) != 0xcbf43926UL) fail("crc32 value");
  dlclose(h);
}

// ------------------------------------------------------------------- tasks

enum class Wait { Poll, Epoll, Futex, Sleep };

struct Shared {
  std::mutex m;
  std::condition_variable cv;
  int generation = 0;
};

// The body of a start-up task: some allocation (strings, a map, large
// blocks), then a few waits of a few milliseconds of its kind.
void task(int id, Wait kind, Shared& shared, unsigned seed) {
  std::mt19937 rnd(seed);
  std::map<std::string, std::vector<int>> table;
  for (int i = 0; i < 50; i++) table["key" + std::to_string(rnd() % 100)].push_back(i);
  if (on('m') && id % 3 == 0) {
    // Above the mmap threshold: its own mapping, unmapped at free.
    std::vector<char> big(256 * 1024 + rnd() % 65536, 'x');
    if (big.back() != 'x') fail("large block");
  }
  if (on('x') && id % 2 == 0) {
    try {
      throw std::runtime_error("task " + std::to_string(id));
    } catch (const std::runtime_error& e) {
      if (std::strncmp(e.what(), "task ", 5) != 0) fail("exception text");
    }
  }
  for (int round = 0; round < 3 && !stopping; round++) {
    int ms = 1 + rnd() % 8;
    switch (kind) {
      case Wait::Poll: {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) fail("pipe2");
        pollfd fd{p[0], POLLIN, 0};
        // A signal ends poll with EINTR (it is not restarted): wait out
        // what is left.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
          auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
          if (left.count() <= 0) break;
          if (poll(&fd, 1, int(left.count())) >= 0) break;
          if (errno != EINTR) fail("poll");
        }
        close(p[0]);
        close(p[1]);
        break;
      }
      case Wait::Epoll: {
        // Boost.Asio's reactor: an epoll set with a timer descriptor.
        int ep = epoll_create1(EPOLL_CLOEXEC);
        int tf = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
        if (ep < 0 || tf < 0) fail("epoll/timerfd");
        itimerspec its{};
        its.it_value.tv_nsec = ms * 1000000L;
        timerfd_settime(tf, 0, &its, nullptr);
        epoll_event ev{};
        ev.events = EPOLLIN;
        epoll_ctl(ep, EPOLL_CTL_ADD, tf, &ev);
        epoll_event got;
        int n;
        while ((n = epoll_wait(ep, &got, 1, 1000)) < 0)
          if (errno != EINTR) fail("epoll_wait");
        if (n != 1) fail("timerfd did not fire");
        close(tf);
        close(ep);
        break;
      }
      case Wait::Futex: {
        std::unique_lock<std::mutex> lock(shared.m);
        int g = shared.generation;
        shared.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return shared.generation != g; });
        shared.generation++;
        shared.cv.notify_all();
        break;
      }
      case Wait::Sleep:
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        break;
    }
  }
}

// Starts a thread with its own stack size and name (pthread directly, as
// utils::Thread's small-stack tasks do).
struct Task {
  pthread_t th;
  std::function<void()> body;
  std::string name;
};

void* task_entry(void* arg) {
  auto* t = static_cast<Task*>(arg);
  pthread_setname_np(pthread_self(), t->name.c_str());
  t->body();
  return nullptr;
}

void start(Task& t, std::size_t stack) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack) pthread_attr_setstacksize(&attr, stack);
  int e;
  while ((e = pthread_create(&t.th, &attr, task_entry, &t)) == EAGAIN) std::this_thread::yield();
  if (e != 0) fail("pthread_create");
  pthread_attr_destroy(&attr);
}

// Sends SIGUSR1 to every thread of the process, again and again, with a
// pause of up to half a millisecond between sweeps (without it, waits that
// restart with their full time out never end).
void signaller() {
  pthread_setname_np(pthread_self(), "signaller");
  pid_t self = getpid();
  std::mt19937 rnd(self);
  while (!stopping) {
    timespec pause{0, long(rnd() % 500000)};
    nanosleep(&pause, nullptr);
    DIR* d = opendir("/proc/self/task");
    if (!d) continue;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      syscall(SYS_tgkill, self, std::atoi(e->d_name), SIGUSR1);
    }
    closedir(d);
  }
}

const char* const kNames[] = {"stats-loop",  "gps-reader",   "cell-monitor", "link-watch",
                              "api-server",  "files-upload", "term-service", "tunnel-watch",
                              "syslog-pump", "cfg-watch",    "wss-reader",   "wss-writer"};

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  if (argc > 2) features = argv[2];
  mallopt(M_ARENA_MAX, 1);
  pthread_attr_t def;
  pthread_attr_init(&def);
  pthread_attr_setstacksize(&def, 1024 * 1024);
  pthread_setattr_default_np(&def);
  struct sigaction sa {};
  sa.sa_handler = on_usr1;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);
  // What Boost.Asio does in the agent: a peer that has gone gives EPIPE.
  signal(SIGPIPE, SIG_IGN);

  std::thread sig;
  if (on('u')) sig = std::thread(signaller);

  Tls tls;
  if (on('t')) tls = make_tls();
  Shared shared;
  std::mt19937 rnd(getpid());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int child = 0, rounds = 0;
  do {
    // One start-up: twelve tasks at once, a third of them on 64 or 128 KiB
    // stacks, plus the spawner, the TLS and the loader tasks.
    std::vector<Task> tasks(12 + 3);
    for (int i = 0; i < 12; i++) {
      Wait kind = static_cast<Wait>(i % 4);
      unsigned seed = rnd();
      tasks[i].name = kNames[i];
      tasks[i].body = [i, kind, &shared, seed] { task(i, kind, shared, seed); };
    }
    tasks[12].name = "spawner";
    tasks[12].body = [&child, n = child] {
      if (on('s'))
        for (int k = 0; k < 2; k++) run_child(n + k);
    };
    child += 2;
    tasks[13].name = "wss-connect";
    tasks[13].body = [&tls] {
      if (on('t')) handshake(tls);
    };
    tasks[14].name = "loader";
    tasks[14].body = [] {
      if (on('d')) load_and_call();
      if (on('m')) malloc_trim(0);
    };
    for (int i = 0; i < 15; i++) start(tasks[i], i % 3 == 1 ? (i % 2 ? 64 : 128) * 1024 : 0);
    for (auto& t : tasks) pthread_join(t.th, nullptr);
    rounds++;
  } while (std::chrono::steady_clock::now() < until);
  stopping = true;
  if (sig.joinable()) sig.join();
  SSL_CTX_free(tls.server);
  SSL_CTX_free(tls.client);
  std::printf("start-ups %d children %d signals %ld\n", rounds, on('s') ? child : 0, usr1_seen.load());
  return 0;
}
