// Stands in for the Windows tasklist on Linux, reading processes from /proc. It answers
// the two forms kestrix asks for:
//   tasklist /fo csv /nh            one quoted CSV line per process
//   tasklist /fo list /fi "PID eq N" the list view of that process, or the no-match line
// Each line is image name, PID, session name, session number and memory usage
// ("12,345 K"), as the Windows program prints them.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Task {
  std::string image;
  uint64_t pid = 0;
  bool has_terminal = false;
  uint64_t session = 0;
  uint64_t memory_kib = 0;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<uint64_t> decimal(std::string_view s) {
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

bool slurp(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// The image name is the executable's file name when it can be read (a process of another
// user hides it), else the kernel's short command name. Line breaks and quotes would
// break the CSV line, so they become "?".
std::string image_name(const std::string& dir, const std::string& comm) {
  std::string name;
  // Read whole: the link states no size, and an executable's name may pass any fixed
  // buffer.
  std::string path(256, '\0');
  ssize_t n;
  while ((n = readlink((dir + "/exe").c_str(), path.data(), path.size())) >= 0 &&
         static_cast<size_t>(n) >= path.size()) {
    path.resize(path.size() * 2);
  }
  if (n > 0) {
    path.resize(static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted)) {
      path.resize(path.size() - deleted.size());
    }
    name = path.substr(path.rfind('/') + 1);
  }
  if (name.empty()) name = comm;
  for (char& c : name) {
    if (c == '"' || static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  return name;
}

std::optional<Task> read_task(uint64_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  std::string stat;
  if (!slurp(dir + "/stat", stat)) return std::nullopt;
  // "pid (comm) state ppid pgrp session tty_nr ...": comm may hold spaces and ")".
  size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  Task task;
  task.pid = pid;
  std::vector<std::string> fields;
  size_t i = close + 1;
  while (i < stat.size() && fields.size() < 5) {
    while (i < stat.size() && stat[i] == ' ') ++i;
    size_t j = stat.find(' ', i);
    if (j == std::string::npos) j = stat.size();
    fields.push_back(stat.substr(i, j - i));
    i = j;
  }
  if (fields.size() == 5) {
    task.session = decimal(fields[3]).value_or(0);
    task.has_terminal = fields[4] != "0";
  }
  task.image = image_name(dir, stat.substr(open + 1, close - open - 1));
  std::string status;
  if (slurp(dir + "/status", status)) {
    // /proc also answers for a thread's id; only a thread group's leader is a process.
    size_t at = status.find("\nTgid:");
    if (at != std::string::npos) {
      size_t start = status.find_first_not_of(" \t", at + 6);
      size_t end = status.find('\n', start);
      if (decimal(status.substr(start, end - start)) != pid) return std::nullopt;
    }
  }
  std::string statm;
  if (slurp(dir + "/statm", statm)) {
    size_t space = statm.find(' ');
    if (space != std::string::npos) {
      size_t end = statm.find_first_of(" \n", space + 1);
      uint64_t pages = decimal(statm.substr(space + 1, end - space - 1)).value_or(0);
      task.memory_kib = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) / 1024;
    }
  }
  return task;
}

std::vector<Task> all_tasks() {
  std::vector<uint64_t> pids;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      if (std::optional<uint64_t> pid = decimal(entry->d_name)) pids.push_back(*pid);
    }
    closedir(proc);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<Task> tasks;
  for (uint64_t pid : pids) {
    // A process that ended since the directory was read is simply not listed; its files
    // may then read back empty or cut short, which must not end the whole listing.
    try {
      if (std::optional<Task> task = read_task(pid)) tasks.push_back(*task);
    } catch (const std::exception&) {
    }
  }
  return tasks;
}

std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string session_name(const Task& t) {
  return t.has_terminal ? "Console" : "Services";
}

void print_csv(const std::vector<Task>& tasks) {
  std::string out;
  for (const Task& t : tasks) {
    out += "\"" + t.image + "\",\"" + std::to_string(t.pid) + "\",\"" + session_name(t) + "\",\"" +
           std::to_string(t.session) + "\",\"" + grouped(t.memory_kib) + " K\"\r\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
}

void print_list(const Task& t) {
  std::string out = "\r\nImage Name:   " + t.image + "\r\nPID:          " + std::to_string(t.pid) +
                    "\r\nSession Name: " + session_name(t) +
                    "\r\nSession#:     " + std::to_string(t.session) +
                    "\r\nMem Usage:    " + grouped(t.memory_kib) + " K\r\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
}

int usage_error(const char* argument) {
  std::fprintf(stderr,
               "ERROR: Invalid argument/option - '%s'.\r\nType \"TASKLIST /?\" for usage.\r\n",
               argument);
  return 1;
}

// The N of "PID eq N" (words in any letter case, spaces repeated or not); none for any
// other filter.
std::optional<uint64_t> pid_filter(const std::string& filter) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < filter.size()) {
    while (i < filter.size() && filter[i] == ' ') ++i;
    size_t j = filter.find(' ', i);
    if (j == std::string::npos) j = filter.size();
    if (j > i) words.push_back(filter.substr(i, j - i));
    i = j;
  }
  if (words.size() != 3 || lower(words[0]) != "pid" || lower(words[1]) != "eq") return std::nullopt;
  return decimal(words[2]);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::string& a : args) a = lower(a);
  if (args == std::vector<std::string>{"/fo", "csv", "/nh"}) {
    print_csv(all_tasks());
    return 0;
  }
  if (args.size() == 4 && args[0] == "/fo" && args[1] == "list" && args[2] == "/fi") {
    std::optional<uint64_t> pid = pid_filter(argv[4]);
    if (!pid) {
      std::fputs("ERROR: The search filter cannot be recognized.\r\n", stderr);
      return 1;
    }
    std::optional<Task> task = *pid > 0 ? read_task(*pid) : std::nullopt;
    if (!task) {
      std::fputs("INFO: No tasks are running which match the specified criteria.\r\n", stdout);
      return 0;
    }
    print_list(*task);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    if (args[i - 1].starts_with('/') && args[i - 1] != "/fo" && args[i - 1] != "/nh" &&
        args[i - 1] != "/fi") {
      return usage_error(argv[i]);
    }
  }
  std::fputs("ERROR: Invalid syntax.\r\nType \"TASKLIST /?\" for usage.\r\n", stderr);
  return 1;
}
