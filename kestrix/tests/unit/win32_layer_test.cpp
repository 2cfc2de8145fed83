// The pure pieces of the Win32 layer, run under Wine: the exact and lossy UTF-16
// conversions, the path join and parent rules, the extended-length form of long paths,
// message fallbacks and the command lines that children receive.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "platform/io_error.h"
#include "platform/process.h"
#include "platform/win32-command-line.h"
#include "platform/win32-text.h"

namespace kestrix {
namespace {

// A lone high surrogate between two letters, a valid surrogate pair, and the same two units in
// reverse order, which form no pair.
const std::wstring kLone = {L'a', static_cast<wchar_t>(0xD800), L'b'};
const std::wstring kPair = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
const std::wstring kLowFirst = {static_cast<wchar_t>(0xDE00), static_cast<wchar_t>(0xD83D)};

// exact_from_wide keeps each unpaired surrogate as its own three-byte sequence and turns a valid
// pair into one four-byte sequence. wide_from_exact therefore restores every input unit for unit.
TEST(Win32Text, ExactFormsRoundTrip) {
  EXPECT_EQ(exact_from_wide(kLone), std::string("a\xED\xA0\x80"
                                                "b"));
  EXPECT_EQ(exact_from_wide(kPair), "\xF0\x9F\x98\x80");
  for (const std::wstring& wide : {kLone, kLowFirst, kPair}) {
    EXPECT_EQ(wide_from_exact(exact_from_wide(wide)), wide);
  }
}

// Each unpaired surrogate, and each ill-formed byte piece, becomes U+FFFD; well-formed text passes
// through unchanged. path_text follows the same rule.
TEST(Win32Text, TextOfExactForms) {
  EXPECT_EQ(utf8_from_exact(exact_from_wide(kLone)),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_from_exact(exact_from_wide(kLowFirst)), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_from_exact("x\xFF\xE1\x80y"), "x\xEF\xBF\xBD\xEF\xBF\xBDy");
  EXPECT_EQ(utf8_from_exact("h\xC3\xA9llo"), "h\xC3\xA9llo");
  EXPECT_EQ(platform::path_text(exact_from_wide(kLone)),
            "a\xEF\xBF\xBD"
            "b");
}

// The lossy conversion replaces a lone surrogate, while the strict one returns nullopt for it.
// wide_from_utf8 replaces ill-formed bytes with U+FFFD.
TEST(Win32Text, LossyAndStrictConversions) {
  EXPECT_EQ(utf8_from_wide(kLone),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_from_wide_strict(kLone), std::nullopt);
  EXPECT_EQ(utf8_from_wide_strict(kPair), std::optional<std::string>("\xF0\x9F\x98\x80"));
  EXPECT_EQ(wide_from_utf8("a\xFF"), (std::wstring{L'a', static_cast<wchar_t>(0xFFFD)}));
}

// A backslash is added unless the base already ends in a separator or is exactly a letter and a
// colon, which gives a drive-relative path. An empty base gives a rooted path. A digit or two
// letters before the colon do not count as a drive.
TEST(Win32Paths, EntryPathJoin) {
  const char* cases[][3] = {
      {"C:", "x", "C:x"},
      {"c:", "x", "c:x"},
      {"C:\\", "x", "C:\\x"},
      {"C:\\data", "x", "C:\\data\\x"},
      {"C:\\data\\", "x", "C:\\data\\x"},
      {"C:/data", "x", "C:/data\\x"},
      {"C:/data/", "x", "C:/data/x"},
      {".", "x", ".\\x"},
      {"", "x", "\\x"},
      {"1:", "x", "1:\\x"},
      {"\\\\?\\C:\\d", "x", "\\\\?\\C:\\d\\x"},
      {"CC:", "x", "CC:\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::entry_path(c[0], c[1]), c[2]) << c[0];
  }
}

// Repeated and trailing separators are skipped. Roots have no parent: a drive with its separator,
// a bare drive, a lone separator, the empty path, and the server-and-share part of UNC and
// extended-length paths. A single relative component has the empty string as its parent.
TEST(Win32Paths, ParentPath) {
  const char* none = nullptr;
  const char* cases[][2] = {
      {"C:\\a", "C:\\"},
      {"C:\\a\\b", "C:\\a"},
      {"C:\\a\\\\b", "C:\\a"},
      {"C:\\a\\b\\", "C:\\a"},
      {"C:/a/b", "C:/a"},
      {"C:\\", none},
      {"C:", none},
      {"C:a", "C:"},
      {"C:a\\b", "C:a"},
      {"a", ""},
      {"a\\b", "a"},
      {"a/b/", "a"},
      {"\\", none},
      {"\\a", "\\"},
      {"", none},
      {"\\\\srv\\share\\x", "\\\\srv\\share\\"},
      {"\\\\srv\\share", none},
      {"\\\\srv\\share\\", none},
      {"\\\\?\\C:\\a", "\\\\?\\C:\\"},
      {"\\\\?\\C:\\", none},
      {"\\\\?\\UNC\\srv\\share\\x", "\\\\?\\UNC\\srv\\share\\"},
      {"\\\\?\\UNC\\srv\\share", none},
  };
  for (const auto& c : cases) {
    std::optional<std::string> expected;
    if (c[1]) expected = c[1];
    EXPECT_EQ(platform::parent_path(c[0]), expected) << c[0];
  }
}

TEST(Win32Paths, LongPathsGetTheExtendedForm) {
  std::wstring name(300, L'n');
  const std::wstring cases[][2] = {
      {L"C:\\x\\y", L"C:\\x\\y"},
      {L"x/y", L"x/y"},
      {L"C:\\" + name, L"\\\\?\\C:\\" + name},
      {L"C:/a/../" + name, L"\\\\?\\C:\\" + name},
      {L"\\\\srv\\share\\" + name, L"\\\\?\\UNC\\srv\\share\\" + name},
      {L"\\\\?\\C:\\a/./" + name, L"\\\\?\\C:\\a/./" + name},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_path(c[0]), c[1]) << utf8_from_wide(c[0]);
  }
  EXPECT_EQ(api_path(name).substr(0, 4), L"\\\\?\\");
}

// When FormatMessageW itself fails, the fallback text shows the code as a signed number.
TEST(Win32Messages, FallbackWritesTheCodeSigned) {
  const std::string prefix = "OS Error -536870911 (FormatMessageW() returned error ";
  EXPECT_EQ(system_message(-536870911).substr(0, prefix.size()), prefix);
}

// A failure to start a thread with resource_unavailable_try_again is reported as Windows code 8,
// in that code's message text followed by the os error suffix.
TEST(Win32Messages, ThreadStartFailureAsAWindowsCode) {
  auto busy = std::make_error_code(std::errc::resource_unavailable_try_again);
  EXPECT_EQ(platform::thread_start_error(busy).text(), system_message(8) + " (os error 8)");
}

// The program name is always quoted. An argument is quoted only when it is empty or holds a space
// or tab. A backslash run that precedes a quote, or the closing quote, is doubled, and each quote
// is escaped. Other backslashes and shell metacharacters pass through as they are.
TEST(WindowsCommandLine, StandardRule) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{}, R"("tasklist")"},
      {{"/fo", "csv", "/nh"}, R"("tasklist" /fo csv /nh)"},
      {{"/fo", "list", "/fi", "PID eq 4242"}, R"("tasklist" /fo list /fi "PID eq 4242")"},
      {{""}, R"("tasklist" "")"},
      {{"a\tb"}, "\"tasklist\" \"a\tb\""},
      {{"a|b&c>d"}, R"("tasklist" a|b&c>d)"},
      {{R"(say "hi")"}, R"("tasklist" "say \"hi\"")"},
      {{R"(x"y)"}, R"("tasklist" x\"y)"},
      {{R"(a\"b)"}, R"("tasklist" a\\\"b)"},
      {{R"(a\\"b)"}, R"("tasklist" a\\\\\"b)"},
      {{R"(C:\dir\)"}, R"("tasklist" C:\dir\)"},
      {{R"(dir C:\)"}, R"("tasklist" "dir C:\\")"},
      {{R"(a b\\)"}, R"("tasklist" "a b\\\\")"},
      {{R"(a\b c)"}, R"("tasklist" "a\b c")"},
      {{R"(\\server\share)"}, R"("tasklist" \\server\share)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::windows_command_line("tasklist", c.args), c.line) << c.line;
  }
}

// The script holds spaces and quotes, so it is wrapped in quotes and its inner quotes are escaped
// with a backslash.
TEST(WindowsCommandLine, PowerShellScriptWithQuotes) {
  std::string script =
      "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; "
      R"(Get-CimInstance -Filter "DriveType=3")";
  EXPECT_EQ(
      platform::windows_command_line("powershell", {"-NoProfile", "-Command", script}),
      R"("powershell" -NoProfile -Command "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; Get-CimInstance -Filter \"DriveType=3\"")");
}

// Under the interpreter rule the command is wrapped in one outer pair of quotes with nothing
// escaped. Inner quotes, trailing backslashes and metacharacters reach cmd exactly as given.
TEST(WindowsCommandLine, InterpreterTakesTheCommandVerbatim) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("cmd" /C "")"},
      {"dir", R"("cmd" /C "dir")"},
      {"echo hello world", R"("cmd" /C "echo hello world")"},
      {R"(echo "hi")", R"("cmd" /C "echo "hi"")"},
      {R"(echo "a & b")", R"("cmd" /C "echo "a & b"")"},
      {R"(echo x\)", R"("cmd" /C "echo x\")"},
      {R"(dir C:\)", R"("cmd" /C "dir C:\")"},
      {R"("C:\dir with space\prog.exe" "arg one")",
       R"("cmd" /C ""C:\dir with space\prog.exe" "arg one"")"},
      {R"(say \"q\" & x)", R"("cmd" /C "say \"q\" & x")"},
      {"a\tb|c>d^e%f%", "\"cmd\" /C \"a\tb|c>d^e%f%\""},
  };
  for (const auto& [command, line] : cases) {
    EXPECT_EQ(
        platform::windows_command_line("cmd", {"/C", command}, platform::ArgumentRule::interpreter),
        line)
        << command;
  }
}

}  // namespace
}  // namespace kestrix
