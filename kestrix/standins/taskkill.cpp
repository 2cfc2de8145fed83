// Stands in for the Windows taskkill on Linux: "taskkill /PID N [/F]" ends process N,
// forcibly (SIGKILL) with /F, else with SIGTERM, and prints a success or error line.
// Exit codes are those of the Windows program: 0 ended, 128 no such process, 1 otherwise.
#include <errno.h>
#include <signal.h>
#include <sys/types.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

int syntax_error() {
  std::fputs("ERROR: Invalid syntax.\r\nType \"TASKKILL /?\" for usage.\r\n", stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* pid_text = nullptr;
  bool force = false;
  for (int i = 1; i < argc; ++i) {
    std::string option = lower(argv[i]);
    if (option == "/pid" && i + 1 < argc) {
      pid_text = argv[++i];
    } else if (option == "/f") {
      force = true;
    } else {
      return syntax_error();
    }
  }
  if (pid_text == nullptr) return syntax_error();

  std::string text(pid_text);
  uint64_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // kill() reads 0 as this process group and negative ids as groups or every process:
  // only ids of single processes may reach it.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || pid == 0 ||
      pid > static_cast<uint64_t>(INT_MAX)) {
    std::fprintf(stderr, "ERROR: The process \"%s\" not found.\r\n", pid_text);
    return 128;
  }
  if (kill(static_cast<pid_t>(pid), force ? SIGKILL : SIGTERM) == 0) {
    std::printf(force ? "SUCCESS: The process with PID %s has been terminated.\r\n"
                      : "SUCCESS: Sent termination signal to the process with PID %s.\r\n",
                text.c_str());
    return 0;
  }
  if (errno == ESRCH) {
    std::fprintf(stderr, "ERROR: The process \"%s\" not found.\r\n", pid_text);
    return 128;
  }
  std::fprintf(stderr,
               "ERROR: The process with PID %s could not be terminated.\r\nReason: Access is "
               "denied.\r\n",
               pid_text);
  return 1;
}
