/*
 * Answers system probes by running short PowerShell scripts through ps_run and turning their plain
 * or JSON answers into JSON values. Each probe hands its answer to a matching from_answer
 * function, which can also be called alone on captured text. Uptime and cpu read a bare number;
 * mem and disk parse JSON and derive used bytes and a one-decimal percentage from total and free.
 * sys_net and sys_env read the host directly and return no error, and sys_all runs the probes in a
 * fixed order, giving up at the first error.
 */
#include "sys.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "child.h"
#include "params.h"
#include "text.h"

namespace kestrix {

namespace {

// Each script first switches the console output to UTF-8, so that the captured answer can be read
// as UTF-8 text.
constexpr std::string_view kUptimeScript =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; (New-TimeSpan -Start "
    "(Get-CimInstance Win32_OperatingSystem).LastBootUpTime -End (Get-Date)).TotalSeconds";

constexpr std::string_view kCpuScript =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; "
    "(Get-CimInstance Win32_Processor).LoadPercentage";

// The two sizes are multiplied by 1024 inside the script, so mem_from_answer receives bytes under
// "total" and "free".
constexpr std::string_view kMemScript =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; $o=Get-CimInstance "
    "Win32_OperatingSystem; [PSCustomObject]@{total=($o.TotalVisibleMemorySize)*1024; "
    "free=($o.FreePhysicalMemory)*1024} | ConvertTo-Json -Compress";

// disk_script puts the drive between head and tail, inside the single-quoted DeviceID filter;
// disk_drive hands it only a letter and a colon.
constexpr std::string_view kDiskScriptHead =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; (Get-CimInstance "
    "Win32_LogicalDisk -Filter \"DeviceID='";

// Size and FreeSpace are the member names that disk_from_answer reads.
constexpr std::string_view kDiskScriptTail =
    "'\" | Select-Object Size,FreeSpace | ConvertTo-Json -Compress)";

// Most environment variable names that sys_env lists in sample_keys; count still reports all of
// them.
constexpr size_t kSampleKeys = 20;

// x rounded to 1/scale, halves away from zero (std::round), in double arithmetic.
double round_to(double x, double scale) {
  // Example: x = 1.04166, scale = 100 gives round(104.166) = 104, then 1.04.
  return std::round(x * scale) / scale;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Whether text is the lower-case ASCII word in any letter case.
bool is_word(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// Whether text (after its sign) is digits with an optional point and exponent, at least
// one digit before or after the point.
bool is_decimal_form(std::string_view s) {
  // digits counts the digits on both sides of the point, so "." and "" are rejected while "5." and
  // ".5" pass.
  size_t i = 0, digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    // An exponent marker must be followed by at least one digit: "1e" and "1e+" are rejected.
    if (i == start) return false;
  }
  return i == s.size();
}

// The figure under name in a JSON answer: an object's member held as an unsigned integer,
// else 0.
uint64_t figure(const Value& answer, std::string_view name) {
  // A member that is missing or is not an unsigned integer gives 0, so a malformed answer yields
  // zero figures rather than an error.
  if (const uint64_t* n = param(answer, name).as_uint()) return *n;
  return 0;
}

uint64_t used_of(uint64_t total, uint64_t free) {
  // Free above total would wrap around in unsigned arithmetic, so it is reported as 0 used.
  return free <= total ? total - free : 0;
}

}  // namespace

std::optional<double> parse_decimal_number(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  // The sign is removed here and applied at the end, because is_decimal_form and the words accept
  // no sign.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (is_word(body, "inf") || is_word(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  // A sign before nan is accepted but not applied.
  if (is_word(body, "nan")) return std::nan("");
  if (!is_decimal_form(body)) return std::nullopt;
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Example: "1e400" is out of range, and strtod gives HUGE_VAL; "-1e-400" gives a zero that the
  // final negation makes -0.0.
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value unset when it overflows or underflows; strtod gives the
    // rounded infinity or zero. kestrix never changes the C locale, so "." is the point.
    std::string copy(body);
    // The copy supplies the terminating NUL that strtod needs and a string_view does not
    // guarantee.
    value = std::strtod(copy.c_str(), nullptr);
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

double percent_used(uint64_t used, uint64_t total) {
  if (total == 0) return 0.0;
  // Example: used 1, total 3 gives 33.333, rounded to tenths as 33.3; used 3, total 8 gives 37.5.
  return round_to(static_cast<double>(used) / static_cast<double>(total) * 100.0, 10.0);
}

Value uptime_from_answer(std::string_view answer) {
  // Text that is no number counts as 0 seconds, not as an error.
  double seconds = parse_decimal_number(trim_white_space(answer)).value_or(0.0);
  Value data{Object{}};
  // Example: 90000 seconds is 1.0417 days, reported as 1.04.
  data.set("days", Value(round_to(seconds / 86400.0, 100.0)));
  data.set("seconds", Value(seconds));
  return data;
}

Value cpu_from_answer(std::string_view answer) {
  std::string_view text = trim_white_space(answer);
  // from_chars accepts no "+", so one is dropped first; "12.5", "-3" or an empty answer all give a
  // null load.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  uint64_t load = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, load);
  Value data{Object{}};
  data.set("load_percent",
           !text.empty() && ec == std::errc() && ptr == end ? Value(load) : Value(nullptr));
  data.set("platform", Value(platform::kPlatformName));
  return data;
}

Result<Value, ToolError> mem_from_answer(std::string_view answer) {
  JsonRead read = parse_json(trim_white_space(answer));
  // Only a JSON read failure is an error; a document without the expected members still succeeds,
  // with zero figures.
  if (!read.value) return ToolError("COMMAND_FAILED", read.error, false);
  uint64_t total = figure(*read.value, "total");
  uint64_t free = figure(*read.value, "free");
  uint64_t used = used_of(total, free);
  Value data{Object{}};
  data.set("available_bytes", Value(free));
  data.set("percent_used", Value(percent_used(used, total)));
  data.set("total_bytes", Value(total));
  data.set("used_bytes", Value(used));
  return data;
}

Result<Value, ToolError> disk_from_answer(std::string_view answer, std::string_view path) {
  JsonRead read = parse_json(trim_white_space(answer));
  if (!read.value) return ToolError("COMMAND_FAILED", read.error, false);
  uint64_t total = figure(*read.value, "Size");
  uint64_t free = figure(*read.value, "FreeSpace");
  uint64_t used = used_of(total, free);
  Value data{Object{}};
  data.set("free_bytes", Value(free));
  data.set("path", Value(path));
  data.set("percent_used", Value(percent_used(used, total)));
  data.set("total_bytes", Value(total));
  data.set("used_bytes", Value(used));
  return data;
}

std::string disk_drive(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    // Only the first two bytes are kept: "d:\data" asks about "d:".
    return std::string(path.substr(0, 2));
  }
  return "C:";
}

std::string disk_script(std::string_view drive) {
  std::string script(kDiskScriptHead);
  script += drive;
  script += kDiskScriptTail;
  return script;
}

std::string ip_address_text(const platform::IpAddress& address) {
  const auto& b = address.bytes;
  auto dotted = [&b](size_t at) {
    return std::to_string(b[at]) + "." + std::to_string(b[at + 1]) + "." +
           std::to_string(b[at + 2]) + "." + std::to_string(b[at + 3]);
  };
  // For v4 the first four bytes are the address.
  if (address.family == platform::IpAddress::Family::v4) return dotted(0);
  // The mapped form is ten zero bytes and then two 0xff bytes, and its last four bytes are shown
  // in dotted form.
  bool mapped = b[10] == 0xff && b[11] == 0xff;
  for (size_t i = 0; i < 10; ++i) mapped = mapped && b[i] == 0;
  if (mapped) return "::ffff:" + dotted(12);

  uint16_t groups[8];
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of two or more zero groups, the first of equally long ones, becomes "::".
  size_t best_start = 8, best_len = 0;
  for (size_t i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // Runs of one zero group stay as "0", and a later run of equal length does not replace the
    // first.
    if (j - i >= 2 && j - i > best_len) best_start = i, best_len = j - i;
    i = j;
  }
  std::string text;
  char hex[8];
  for (size_t i = 0; i < 8; ++i) {
    // best_start is still 8 when no run was found, so no group matches it and every group is
    // written.
    if (i == best_start) {
      text += "::";
      // Skips the rest of the run. Example: groups 2001 db8 0 0 0 0 0 1 have a run at 2 of length
      // 5, which gives "2001:db8::1".
      i += best_len - 1;
      continue;
    }
    // No colon is added right after "::" or before the first group.
    if (!text.empty() && text.back() != ':') text += ':';
    // Base 16 gives lower-case digits without leading zeros; four bytes are enough for a 16-bit
    // group.
    auto [end, ec] = std::to_chars(hex, hex + sizeof hex, groups[i], 16);
    text.append(hex, end);
  }
  return text;
}

Result<Value, ToolError> sys_uptime() {
  Result<std::string, ToolError> answer = ps_run(kUptimeScript);
  if (!answer.ok()) return answer.error();
  return uptime_from_answer(answer.value());
}

Result<Value, ToolError> sys_cpu() {
  Result<std::string, ToolError> answer = ps_run(kCpuScript);
  if (!answer.ok()) return answer.error();
  return cpu_from_answer(answer.value());
}

Result<Value, ToolError> sys_mem() {
  Result<std::string, ToolError> answer = ps_run(kMemScript);
  if (!answer.ok()) return answer.error();
  return mem_from_answer(answer.value());
}

Result<Value, ToolError> sys_disk(std::string_view path) {
  Result<std::string, ToolError> answer = ps_run(disk_script(disk_drive(path)));
  if (!answer.ok()) return answer.error();
  return disk_from_answer(answer.value(), path);
}

Value sys_net() {
  Result<std::string, ToolError> output = run_capture(ChildCommand{"hostname", {}});
  // A hostname that cannot run counts as an empty name, which is still resolved.
  std::string host(output.ok() ? trim_white_space(output.value()) : std::string_view());
  // Port 0 is added only to form a host:port text for the resolver; only the first address is
  // reported.
  std::vector<platform::IpAddress> addresses = platform::resolve_socket_addresses(host + ":0");
  Value data{Object{}};
  data.set("hostname", Value(host));
  data.set("ip", addresses.empty() ? Value(nullptr) : Value(ip_address_text(addresses.front())));
  return data;
}

Value sys_env(std::optional<std::string_view> key) {
  Value data{Object{}};
  if (key) {
    std::optional<std::string> value = platform::env_var(*key);
    data.set("key", Value(*key));
    // An unset variable gives a null value alongside the key.
    data.set("value", value ? Value(std::move(*value)) : Value(nullptr));
    return data;
  }
  std::vector<platform::EnvVar> vars = platform::env_vars();
  Array sample;
  // The sample takes the first kSampleKeys names in the order env_vars returns them.
  for (size_t i = 0; i < vars.size() && i < kSampleKeys; ++i) sample.push_back(Value(vars[i].name));
  data.set("count", Value(uint64_t{vars.size()}));
  data.set("sample_keys", Value(std::move(sample)));
  return data;
}

Result<Value, ToolError> sys_all() {
  Value report{Object{}};
  // The probes run one after another, and any failure discards the data already gathered.
  Result<Value, ToolError> cpu = sys_cpu();
  if (!cpu.ok()) return cpu.error();
  report.set("cpu", std::move(cpu.value()));
  Result<Value, ToolError> mem = sys_mem();
  if (!mem.ok()) return mem.error();
  report.set("mem", std::move(mem.value()));
  // An empty path makes disk_drive choose "C:", while "" is reported as the path.
  Result<Value, ToolError> disk = sys_disk("");
  if (!disk.ok()) return disk.error();
  report.set("disk", std::move(disk.value()));
  report.set("net", sys_net());
  Result<Value, ToolError> uptime = sys_uptime();
  if (!uptime.ok()) return uptime.error();
  report.set("uptime", std::move(uptime.value()));
  report.set("platform", Value(platform::kPlatformName));
  report.set("vers", Value("1.0.0"));
  return report;
}

}  // namespace kestrix
