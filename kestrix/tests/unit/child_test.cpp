// The child helpers against small fixture programs placed in a temporary folder on PATH.
// This test program lives in a folder of its own, so the lookup's first directory (the
// one holding the executable) holds no stand-in that would shadow the fixtures.
#include "child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace kestrix {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes; a file that cannot be opened reads as an empty string.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's contents with exactly these bytes, NULs included, since binary mode does no
// newline translation.
void spit(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Overwriting lets a test install the same name again inside a loop, and owner read, write and
// execute rights make the copy runnable.
void install(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
}

// Finds the running test binary through the /proc link, so it relies on /proc being mounted.
fs::path executable_dir() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

// A fresh folder that alone makes up PATH for the test, removed afterwards.
class ChildTest : public ::testing::Test {
 protected:
  // A random number in the folder name keeps parallel test processes apart. PATH then names only
  // that folder, so every PATH lookup in a test lands there.
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("kx-child-" + std::to_string(rd()));
    fs::create_directories(dir_);
    const char* old = getenv("PATH");
    // An unset PATH is remembered, and later restored, as an empty string.
    old_path_ = old ? old : "";
    setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    // PATH is put back first, so later tests in this process do not search the removed folder.
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // A scripted child under name, set up to print out and err and exit with code.
  void scripted(const std::string& name, std::string_view out, std::string_view err, int code = 0) {
    // Beside the program go files named after it: the .stdout and .stderr bytes it is to print,
    // and the exit code as decimal text in .exit, such as "3".
    install(KX_SCRIPTED_CHILD, dir_ / name);
    spit(dir_ / (name + ".stdout"), out);
    spit(dir_ / (name + ".stderr"), err);
    spit(dir_ / (name + ".exit"), std::to_string(code));
  }

  // The argument lines of the child's first run.
  std::vector<std::string> args_of(const std::string& name) {
    std::string text = slurp(dir_ / (name + ".args"));
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    // The recorded lines can begin with a "--" marker, which is dropped so only the arguments
    // remain; an empty argument still shows up as an empty line.
    if (!lines.empty() && lines.front() == "--") lines.erase(lines.begin());
    return lines;
  }

  fs::path dir_;
  std::string old_path_;
};

TEST_F(ChildTest, RunCaptureKeepsStandardOutputOnly) {
  // Exit code 1 and text on standard error still count as success here. Only standard output is
  // returned, and the three arguments reach the child in order.
  scripted("tasklist", "x", "y", 1);
  Result<std::string, ToolError> r = run_capture({"tasklist", {"/fo", "csv", "/nh"}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), "x");
  EXPECT_EQ(args_of("tasklist"), (std::vector<std::string>{"/fo", "csv", "/nh"}));
}

TEST_F(ChildTest, RunCaptureOutputText) {
  // Each pair is the child's raw standard output and the text run_capture returns. Empty output
  // stays empty, the lone byte 0x81 comes back as the three bytes EF BF BD, CR LF and trailing
  // spaces survive, and an embedded NUL passes through.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a\x81z", "a\xEF\xBF\xBDz"},
      {"line\r\n  ", "line\r\n  "},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [out, text] : cases) {
    scripted("hostname", out, "noise", 0);
    Result<std::string, ToolError> r = run_capture({"hostname", {}});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), text);
  }
}

TEST_F(ChildTest, ArgumentsArriveUnchanged) {
  scripted("taskkill", "", "");
  // Spaces, an empty string, quotes, a trailing backslash, shell operators and a two-byte
  // character must all arrive byte for byte as separate arguments.
  std::vector<std::string> args = {"/PID", "PID eq 4242", "", R"(a"b\)", "x|y&z>w", "\xC3\xA9"};
  Result<std::string, ToolError> r = run_capture({"taskkill", args});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(args_of("taskkill"), args);
}

TEST_F(ChildTest, StartFailures) {
  scripted("tasklist", "x", "");
  struct Case {
    ChildCommand command;
    std::string message;
  };
  // Every start failure is the same non-retryable COMMAND_FAILED; only the message tells a missing
  // program from a NUL inside an argument.
  const Case cases[] = {
      {{"missing-program", {}}, "program not found"},
      {{"tasklist", {std::string("a\0b", 3)}}, "nul byte found in provided data"},
      // The lookup comes before the argument check.
      {{"missing-program", {std::string("\0", 1)}}, "program not found"},
  };
  for (const Case& c : cases) {
    Result<std::string, ToolError> r = run_capture(c.command);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "COMMAND_FAILED");
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_FALSE(r.error().retryable);
  }
}

TEST_F(ChildTest, CurrentDirectoryIsNeverSearched) {
  scripted("tasklist", "x", "");
  fs::path old = fs::current_path();
  // The program sits in the current directory while PATH is empty, so success here would mean the
  // current directory had been searched.
  fs::current_path(dir_);
  setenv("PATH", "", 1);
  Result<std::string, ToolError> r = run_capture({"tasklist", {}});
  // The directory is restored before the assertions, so a failing check cannot leave later tests
  // running in the temporary folder.
  fs::current_path(old);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "program not found");
}

TEST_F(ChildTest, PathEntriesInOrderEmptyOnesSkipped) {
  fs::create_directories(dir_ / "first");
  fs::create_directories(dir_ / "second");
  install(KX_SCRIPTED_CHILD, dir_ / "first" / "hostname");
  spit(dir_ / "first" / "hostname.stdout", "first");
  install(KX_SCRIPTED_CHILD, dir_ / "second" / "hostname");
  spit(dir_ / "second" / "hostname.stdout", "second");
  // PATH here is "::nothing::first:second:" with full paths. The empty entries and the folder that
  // does not exist are passed over, and the first folder that holds the name wins over the second.
  std::string path = "::" + (dir_ / "nothing").string() + "::" + (dir_ / "first").string() + ":" +
                     (dir_ / "second").string() + ":";
  setenv("PATH", path.c_str(), 1);
  Result<std::string, ToolError> r = run_capture({"hostname", {}});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), "first");
}

TEST_F(ChildTest, ExecutableDirectoryComesFirst) {
  // A uniquely named probe, so concurrent runs of other tests never see it.
  std::string name = "kx-probe-" + dir_.filename().string();
  // The probe is installed beside the test binary and also in the PATH folder, each with its own
  // output; getting "beside" shows that the executable's folder is searched first.
  fs::path beside = executable_dir() / name;
  install(KX_SCRIPTED_CHILD, beside);
  spit(executable_dir() / (name + ".stdout"), "beside");
  scripted(name, "on path", "");
  Result<std::string, ToolError> r = run_capture({name, {}});
  // Cleanup runs before the assertions, so even a failed check leaves nothing beside the binary;
  // the .args file the run wrote is removed as well.
  for (const char* ext : {"", ".stdout", ".args"}) fs::remove(executable_dir() / (name + ext));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r.value(), "beside");
}

TEST_F(ChildTest, BothPipesFillingAtOnceDoNotStall) {
  // flood takes the byte counts for standard output and standard error and an optional exit code,
  // and the output is checked as runs of 'o' and 'e'.
  install(KX_FLOOD, dir_ / "flood");
  // Each stream in turn gets a chunk far beyond a pipe's buffer.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"3000000", "5000000"},
        std::vector<std::string>{"0", "4000000", "7"}, std::vector<std::string>{"6000000", "0"}}) {
    auto started = start_child("flood", args);
    ASSERT_TRUE(started.ok());
    auto& child = started.value();
    std::string out, err;
    // read_both has to drain both pipes together. Reading one to its end first would leave the
    // child blocked writing the other once that pipe's buffer filled.
    EXPECT_TRUE(platform::read_both(child.stdout_pipe(), child.stderr_pipe(), out, err).ok());
    platform::ChildStatus status = child.wait();
    EXPECT_EQ(status.state, platform::ChildStatus::State::exited);
    // Only the middle case passes a third argument, 7, and that becomes the exit code.
    EXPECT_EQ(status.exit_code, args.size() > 2 ? 7 : 0);
    EXPECT_EQ(out, std::string(std::stoul(args[0]), 'o'));
    EXPECT_EQ(err, std::string(std::stoul(args[1]), 'e'));
  }
  // run_capture goes through its own read path here: it keeps the 2,000,000 bytes of standard
  // output and drops the standard error bytes.
  Result<std::string, ToolError> r = run_capture({"flood", {"2000000", "2000000"}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), std::string(2000000, 'o'));
}

TEST_F(ChildTest, PollTerminateWait) {
  scripted("sleeper", "", "");
  // The .sleep value of 30 keeps the child alive long enough for the poll below to see it running.
  spit(dir_ / "sleeper.sleep", "30");
  auto started = start_child("sleeper", {});
  ASSERT_TRUE(started.ok());
  auto& child = started.value();
  EXPECT_EQ(child.poll().state, platform::ChildStatus::State::running);
  EXPECT_TRUE(child.terminate().ok());
  platform::ChildStatus status = child.wait();
  // A killed child is reported as exited with the negated signal number, here -9.
  EXPECT_EQ(status.state, platform::ChildStatus::State::exited);
  EXPECT_EQ(status.exit_code, -9);
  // Once collected, the code stays and nothing else is signalled.
  EXPECT_EQ(child.poll().exit_code, -9);
  EXPECT_TRUE(child.terminate().ok());
}

TEST_F(ChildTest, PollSeesExitCode) {
  scripted("quick", "", "", 3);
  auto started = start_child("quick", {});
  ASSERT_TRUE(started.ok());
  auto& child = started.value();
  platform::ChildStatus status;
  // Polls without sleeping until the child exits or 20 seconds pass, so a child that never ends
  // fails the test instead of stalling it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    status = child.poll();
  } while (status.state == platform::ChildStatus::State::running &&
           std::chrono::steady_clock::now() < until);
  EXPECT_EQ(status.state, platform::ChildStatus::State::exited);
  EXPECT_EQ(status.exit_code, 3);
}

TEST_F(ChildTest, WorkingDirectory) {
  scripted("hostname", "", "");
  // The third argument is the working directory; a missing one fails start_child with the system's
  // error text and code 2.
  auto missing = start_child("hostname", {}, (dir_ / "no-such-dir").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
  // The six-byte string has a NUL after "/tmp", which is refused with its own message.
  auto nul = start_child("hostname", {}, std::string("/tmp\0x", 6));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().text(), "nul byte found in provided data");
}

TEST_F(ChildTest, ChildGetsOnlyItsStandardHandles) {
  // A descriptor this process holds without close-on-exec must not reach the child, and
  // the child must not inherit an ignored SIGPIPE.
  int leaked = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  // SIGPIPE is ignored in this process during the run, so the check shows whether the child gets
  // its handling reset.
  auto old_handler = signal(SIGPIPE, SIG_IGN);
  // The script sets its own PATH so readlink and grep resolve, because the test's PATH holds only
  // the temporary folder. It prints what standard input points to, prints "leaked" if the open
  // descriptor's number exists in the child, and prints its ignored-signal mask line.
  spit(dir_ / "hostname",
       "#!/bin/sh\n"
       "PATH=/usr/bin:/bin\n"
       "readlink /proc/$$/fd/0\n"
       "[ -e /proc/$$/fd/" +
           std::to_string(leaked) +
           " ] && echo leaked\n"
           "grep SigIgn /proc/$$/status\n");
  fs::permissions(dir_ / "hostname", fs::perms::owner_all);
  Result<std::string, ToolError> r = run_capture({"hostname", {}});
  // The handler and the descriptor are restored before any assertion can return early.
  signal(SIGPIPE, old_handler);
  close(leaked);
  ASSERT_TRUE(r.ok()) << r.error().message;
  std::string text = r.value();
  // The first line shows that the child's standard input is /dev/null rather than this process's
  // input.
  EXPECT_EQ(text.substr(0, text.find('\n')), "/dev/null");
  EXPECT_EQ(text.find("leaked"), std::string::npos) << text;
  size_t mask_at = text.find("SigIgn:");
  ASSERT_NE(mask_at, std::string::npos);
  // Skips the seven characters of "SigIgn:". stoull then passes over the spaces that follow and
  // reads the mask as hexadecimal.
  unsigned long long ignored = std::stoull(text.substr(mask_at + 7), nullptr, 16);
  // Bit n-1 of the mask stands for signal n, so SIGPIPE, signal 13 on Linux, is bit 12.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << text;
}

TEST_F(ChildTest, PsRunEncodingPrefixAndArguments) {
  scripted("powershell", "ok", "");
  const std::string script = R"(Get-CimInstance Win32_LogicalDisk -Filter "DriveType=3")";
  const std::string prefix(kEncodingPrefix);
  // The second pass hands in text that already starts with the prefix, and the expected arguments
  // show the prefix is added again, not detected.
  for (const std::string& s : {script, prefix + script}) {
    // The recorded arguments are those of the child's first run, so removing the file lets this
    // pass record afresh.
    fs::remove(dir_ / "powershell.args");
    Result<std::string, ToolError> r = ps_run(s);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(args_of("powershell"),
              (std::vector<std::string>{"-NoProfile", "-Command", prefix + s}));
  }
  // Pins the prefix at exactly 56 bytes.
  EXPECT_EQ(prefix.size(), 56u);
}

TEST_F(ChildTest, PsRunFailureRule) {
  struct Case {
    int code;
    std::string out;
    std::string err;
    bool ok;
    std::string text;  // the output text, or the error message
  };
  // ps_run fails only on a nonzero exit whose standard output is empty or all whitespace, CR LF,
  // tab and the multibyte spaces in these rows included. The message is "powershell failed: "
  // followed by standard error, with invalid bytes replaced. An exit code of 0 succeeds even with
  // blank output, and non-blank output succeeds despite a nonzero exit.
  const Case cases[] = {
      {0, "", "", true, ""},
      {0, "\r\n", "boom", true, "\r\n"},
      {1, "42\r\n", "boom", true, "42\r\n"},
      {1, "\r\n", "boom", false, "powershell failed: boom"},
      {1, "\xC2\xA0", "boom", false, "powershell failed: boom"},
      {1, "", "", false, "powershell failed: "},
      {2, "\t \xE3\x80\x80", " b\xFFz\n", false, "powershell failed:  b\xEF\xBF\xBDz\n"},
      // U+200B is no White_Space: output that holds it counts.
      {1, "\xE2\x80\x8B", "boom", true, "\xE2\x80\x8B"},
  };
  for (const Case& c : cases) {
    scripted("powershell", c.out, c.err, c.code);
    Result<std::string, ToolError> r = ps_run("x");
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.value(), c.text);
    } else {
      EXPECT_EQ(r.error().code, "COMMAND_FAILED");
      EXPECT_EQ(r.error().message, c.text);
      EXPECT_FALSE(r.error().retryable);
    }
  }
}

TEST_F(ChildTest, PsRunEndedBySignalIsNonZero) {
  // A shell script stands in for powershell and ends itself with a signal.
  spit(dir_ / "powershell", "#!/bin/sh\necho oops >&2\nkill -9 $$\n");
  fs::permissions(dir_ / "powershell", fs::perms::owner_all);
  Result<std::string, ToolError> r = ps_run("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "powershell failed: oops\n");
}

TEST_F(ChildTest, PsRunMissing) {
  // SetUp leaves only the empty temporary folder on PATH, so no program named powershell is found.
  Result<std::string, ToolError> r = ps_run("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "COMMAND_FAILED");
  EXPECT_EQ(r.error().message, "program not found");
}

}  // namespace
}  // namespace kestrix
