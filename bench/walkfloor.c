// The least a recursive listing with sizes and times costs the kernel: getdents64 over
// every directory and one fstatat per entry, on one thread, with no output.
//   walkfloor DIR
// Prints nothing; exits 1 when a directory cannot be read.
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

enum { kBuffer = 64 * 1024 };

// Each level has a buffer of its own, on the heap: a tree 500 levels deep would not fit
// that many on the stack.
static int walk(int dir) {
  char* buffer = malloc(kBuffer);
  if (buffer == NULL) return 1;
  int failed = 0;
  for (;;) {
    long n = syscall(SYS_getdents64, dir, buffer, kBuffer);
    if (n <= 0) {
      failed = n < 0;
      break;
    }
    for (long at = 0; at < n && !failed;) {
      struct dirent64* d = (struct dirent64*)(buffer + at);
      at += d->d_reclen;
      if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
      struct stat st;
      if (fstatat(dir, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode)) continue;
      int child = openat(dir, d->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (child < 0) {
        failed = 1;
        break;
      }
      failed = walk(child);
      close(child);
    }
    if (failed) break;
  }
  free(buffer);
  return failed;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: walkfloor DIR\n");
    return 2;
  }
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 1;
  return walk(dir);
}
