// The pure pieces of the Win32 layer, checked under Wine by a plain program (GoogleTest is
// not built for Windows): the exact and lossy UTF-16 conversions, the path join and parent
// rules, and the extended-length form of long paths. Prints each failure and the counts.
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include "platform/fs.h"
#include "platform/io_error.h"
#include "platform/process.h"
#include "platform/win32-text.h"

namespace {

int passed = 0;
int failed = 0;

std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string shown(const std::optional<std::string>& s) {
  return s ? shown(*s) : "(none)";
}

std::string shown(const std::wstring& w) {
  return shown(kestrix::utf8_from_wide(w));
}

template <class T>
void expect_eq(const char* what, const T& actual, const T& expected) {
  if (actual == expected) {
    ++passed;
    return;
  }
  ++failed;
  std::printf("FAILED %s: got %s, expected %s\n", what, shown(actual).c_str(),
              shown(expected).c_str());
}

void conversions() {
  using namespace kestrix;
  const std::wstring lone = {L'a', static_cast<wchar_t>(0xD800), L'b'};
  const std::wstring pair = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
  const std::wstring low_first = {static_cast<wchar_t>(0xDE00), static_cast<wchar_t>(0xD83D)};

  expect_eq("exact keeps a lone surrogate", exact_from_wide(lone),
            std::string("a\xED\xA0\x80"
                        "b"));
  expect_eq("exact round trip", wide_from_exact(exact_from_wide(lone)), lone);
  expect_eq("exact round trip, reversed pair", wide_from_exact(exact_from_wide(low_first)),
            low_first);
  expect_eq("exact of a pair is UTF-8", exact_from_wide(pair), std::string("\xF0\x9F\x98\x80"));
  expect_eq("pair round trip", wide_from_exact(exact_from_wide(pair)), pair);
  expect_eq("exact as text", utf8_from_exact(exact_from_wide(lone)),
            std::string("a\xEF\xBF\xBD"
                        "b"));
  expect_eq("two surrogates, two replacements", utf8_from_exact(exact_from_wide(low_first)),
            std::string("\xEF\xBF\xBD\xEF\xBF\xBD"));
  expect_eq("ill-formed bytes as text", utf8_from_exact(std::string("x\xFF\xE1\x80y")),
            std::string("x\xEF\xBF\xBD\xEF\xBF\xBDy"));
  expect_eq("valid text unchanged", utf8_from_exact("h\xC3\xA9llo"), std::string("h\xC3\xA9llo"));
  expect_eq("path_text is the text of an exact name", platform::path_text(exact_from_wide(lone)),
            std::string("a\xEF\xBF\xBD"
                        "b"));
  expect_eq("lossy", utf8_from_wide(lone),
            std::string("a\xEF\xBF\xBD"
                        "b"));
  expect_eq("strict refuses", utf8_from_wide_strict(lone), std::optional<std::string>());
  expect_eq("strict takes a pair", utf8_from_wide_strict(pair),
            std::optional<std::string>("\xF0\x9F\x98\x80"));
  expect_eq("ill-formed UTF-8 to UTF-16", wide_from_utf8("a\xFF"),
            std::wstring{L'a', static_cast<wchar_t>(0xFFFD)});
}

void joins() {
  using kestrix::platform::entry_path;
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
    expect_eq(c[0], entry_path(c[0], c[1]), std::string(c[2]));
  }
}

void parents() {
  using kestrix::platform::parent_path;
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
    expect_eq(c[0], parent_path(c[0]), expected);
  }
}

void long_paths() {
  using kestrix::api_path;
  std::wstring name(300, L'n');
  expect_eq("short path unchanged", api_path(L"C:\\x\\y"), std::wstring(L"C:\\x\\y"));
  expect_eq("relative short path unchanged", api_path(L"x/y"), std::wstring(L"x/y"));
  expect_eq("long path prefixed", api_path(L"C:\\" + name), std::wstring(L"\\\\?\\C:\\" + name));
  expect_eq("long path normalised", api_path(L"C:/a/../" + name),
            std::wstring(L"\\\\?\\C:\\" + name));
  expect_eq("long UNC path", api_path(L"\\\\srv\\share\\" + name),
            std::wstring(L"\\\\?\\UNC\\srv\\share\\" + name));
  expect_eq("extended path kept", api_path(L"\\\\?\\C:\\a/./" + name),
            std::wstring(L"\\\\?\\C:\\a/./" + name));
  std::wstring relative = api_path(name);
  expect_eq("long relative path made absolute", relative.substr(0, 4), std::wstring(L"\\\\?\\"));
}

void messages() {
  using kestrix::system_message;
  // A code with no message anywhere: the fallback text writes it signed, as the error text does.
  const std::string prefix = "OS Error -536870911 (FormatMessageW() returned error ";
  expect_eq("fallback names the code signed", system_message(-536870911).substr(0, prefix.size()),
            prefix);
  auto busy = std::make_error_code(std::errc::resource_unavailable_try_again);
  expect_eq("thread start failure as a Windows code",
            kestrix::platform::thread_start_error(busy).text(),
            system_message(8) + " (os error 8)");
}

}  // namespace

int main() {
  messages();
  conversions();
  joins();
  parents();
  long_paths();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
