/* Runs a command RUNS times as a whole process (spawn, exec, wait; output to
 * /dev/null) and prints the median wall time in microseconds. Timing here
 * rather than in the shell keeps the shell's own forks out of the figure.
 *   spawn_median RUNS command [args...] */
#define _DEFAULT_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e6 + (double)t.tv_nsec / 1e3;
}

static int by_value(const void* a, const void* b) {
  const double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s RUNS command [args...]\n", argv[0]);
    return 2;
  }
  const int runs = atoi(argv[1]);
  double* wall = runs > 0 ? malloc(sizeof(double) * (size_t)runs) : NULL;
  if (!wall) {
    fprintf(stderr, "RUNS must be a positive number\n");
    return 2;
  }
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_addopen(&io, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&io, 2, "/dev/null", O_WRONLY, 0);
  for (int i = 0; i < runs; ++i) {
    pid_t pid;
    const double start = now_us();
    if (posix_spawn(&pid, argv[2], &io, NULL, argv + 2, environ) != 0) {
      perror(argv[2]);
      return 1;
    }
    int status;
    if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "%s failed (status %d)\n", argv[2], status);
      return 1;
    }
    wall[i] = now_us() - start;
  }
  qsort(wall, (size_t)runs, sizeof(double), by_value);
  printf("%.0f\n", runs % 2 ? wall[runs / 2] : (wall[runs / 2 - 1] + wall[runs / 2]) / 2.0);
  free(wall);
  return 0;
}
