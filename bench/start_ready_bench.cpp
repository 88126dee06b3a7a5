// Measures one start of a program up to its first line of standard output (or its end), for
// hyperfine: it starts the program with its standard output on a pipe, reads until the first
// line break or the end of the output, then kills the program and reaps it.
//
//   start_ready_bench PROGRAM [ARGS...]
//
// With the engine the first line is its ready line; with noop_baseline the output simply ends.
// Both runs therefore pay the same start, pipe and reap costs, and their difference is the time
// the engine takes from start to ready.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: start_ready_bench PROGRAM [ARGS...]\n");
    return 2;
  }
  int out[2];
  if (pipe(out) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid;
  if (posix_spawn(&pid, argv[1], &actions, nullptr, argv + 1, environ) != 0) return 1;
  close(out[1]);
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') {
  }
  kill(pid, SIGKILL);
  int status;
  waitpid(pid, &status, 0);
  return 0;
}
