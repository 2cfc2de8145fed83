#include "win32-command-line.h"

namespace kestrix::platform {

namespace {

void append_argument(std::string& line, std::string_view arg) {
  bool enclose = arg.empty() || arg.find_first_of(" \t") != std::string_view::npos;
  if (enclose) line += '"';
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      line.append(2 * backslashes + 1, '\\');
    } else {
      line.append(backslashes, '\\');
    }
    backslashes = 0;
    line += c;
  }
  if (enclose) {
    line.append(2 * backslashes, '\\');
    line += '"';
  } else {
    line.append(backslashes, '\\');
  }
}

}  // namespace

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args,
                                 ArgumentRule rule) {
  std::string line;
  line += '"';
  line += program;
  line += '"';
  for (size_t i = 0; i < args.size(); ++i) {
    line += ' ';
    if (rule == ArgumentRule::interpreter && i + 1 == args.size()) {
      // cmd drops the first and the last double quote of what follows /C and runs the
      // rest as written: a backslash escapes nothing there, so nothing inside is changed.
      line += '"';
      line += args[i];
      line += '"';
    } else {
      append_argument(line, args[i]);
    }
  }
  return line;
}

}  // namespace kestrix::platform
