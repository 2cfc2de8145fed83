// Times commands in alternation: each round runs every command once, in the order given,
// so that drift of the machine during the run moves all of them alike and the ratios
// within a round stay fair.
//   pairtime ROUNDS WARMUP -- cmd1 arg... -- cmd2 arg... [-- ...]
// Standard input reads from /dev/null and both outputs go to /dev/null. Prints one JSON
// object: "seconds" and "maxrss_kib" (each a list per round of one value per command) and
// "minflt" (first-touch page faults, the same shape). A command that exits with a
// non-zero status or a signal ends the whole run with status 1.
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// Runs argv once; its wall time, peak resident size and minor faults.
static int run_once(char** argv, double* seconds, long* maxrss, long* minflt) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  double start = now();
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    fprintf(stderr, "pairtime: cannot start %s: %s\n", argv[0], strerror(rc));
    return -1;
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  *seconds = now() - start;
  *maxrss = usage.ru_maxrss;
  *minflt = usage.ru_minflt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "pairtime: %s ended with status %d\n", argv[0], status);
    return -1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: pairtime ROUNDS WARMUP -- cmd arg... [-- cmd arg...]\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  int warmup = atoi(argv[2]);
  // Splits the rest at each "--" into the commands' argument lists, in place.
  char** commands[64];
  int count = 0;
  for (int i = 3; i < argc && count < 64; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      argv[i] = NULL;
      if (i + 1 < argc) commands[count++] = &argv[i + 1];
    }
  }
  double* seconds = calloc((size_t)(rounds * count), sizeof *seconds);
  long* maxrss = calloc((size_t)(rounds * count), sizeof *maxrss);
  long* minflt = calloc((size_t)(rounds * count), sizeof *minflt);
  for (int r = -warmup; r < rounds; ++r) {
    for (int c = 0; c < count; ++c) {
      double s;
      long rss, flt;
      if (run_once(commands[c], &s, &rss, &flt) != 0) return 1;
      if (r < 0) continue;
      seconds[r * count + c] = s;
      maxrss[r * count + c] = rss;
      minflt[r * count + c] = flt;
    }
  }
  const char* names[3] = {"seconds", "maxrss_kib", "minflt"};
  printf("{");
  for (int k = 0; k < 3; ++k) {
    printf("%s\"%s\":[", k ? "," : "", names[k]);
    for (int r = 0; r < rounds; ++r) {
      printf("%s[", r ? "," : "");
      for (int c = 0; c < count; ++c) {
        int at = r * count + c;
        if (k == 0) {
          printf("%s%.9f", c ? "," : "", seconds[at]);
        } else {
          printf("%s%ld", c ? "," : "", k == 1 ? maxrss[at] : minflt[at]);
        }
      }
      printf("]");
    }
    printf("]");
  }
  printf("}\n");
  return 0;
}
