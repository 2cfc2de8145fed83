// Stands in for the Windows command interpreter on hosts that have none: "cmd /C
// <command>" becomes "/bin/sh -c <command>" in this same process, so ending cmd ends the
// shell while the programs the shell starts live on.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "/C") != 0 && std::strcmp(argv[1], "/c") != 0)) {
    std::fputs("usage: cmd /C <command>\n", stderr);
    return 1;
  }
  char sh[] = "sh";
  char dash_c[] = "-c";
  // "--" keeps a command that starts with "-" or "+" from being read as the shell's options.
  char end_of_options[] = "--";
  char* shell_argv[] = {sh, dash_c, end_of_options, argv[2], nullptr};
  execv("/bin/sh", shell_argv);
  std::fprintf(stderr, "cmd: cannot run /bin/sh: %s\n", std::strerror(errno));
  return 1;
}
