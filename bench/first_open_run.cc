// lkup_first_open_run PROGRAM ARG...: runs PROGRAM once with its stdout on
// a pipe and prints "ns=N maxrss_kb=N status=N answer=TEXT": the wall time
// from just before the process is started to its first line of output (its
// answer), its peak resident memory (ru_maxrss) and its exit status.
//
// Linux gives a child a ru_maxrss of at least the resident memory of the
// process it was started from, so the benchmark, which holds its data set,
// cannot start the probes itself: this small program does it for them.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

long long now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lkup_first_open_run PROGRAM ARG...\n");
    return 2;
  }
  int out[2];
  if (pipe(out) != 0) {
    std::perror("pipe");
    return 1;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, out[1]);
  pid_t pid;
  long long start = now_ns();
  int rc = posix_spawn(&pid, argv[1], &fa, nullptr, argv + 1, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    std::fprintf(stderr, "lkup_first_open_run: %s: %s\n", argv[1], std::strerror(rc));
    return 1;
  }
  char answer[64] = "";
  size_t got = 0;
  while (got + 1 < sizeof answer) {
    ssize_t n = read(out[0], answer + got, sizeof answer - 1 - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (std::memchr(answer, '\n', got)) break;
  }
  long long ns = now_ns() - start;
  answer[got] = 0;
  answer[std::strcspn(answer, "\n")] = 0;
  // Drain the rest so that the child never blocks on a full pipe.
  char rest[256];
  while (read(out[0], rest, sizeof rest) > 0) {
  }
  close(out[0]);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid) {
    std::perror("wait4");
    return 1;
  }
  std::printf("ns=%lld maxrss_kb=%ld status=%d answer=%s\n", ns, ru.ru_maxrss,
              WIFEXITED(status) ? WEXITSTATUS(status) : -1, got ? answer : "-");
  return 0;
}
