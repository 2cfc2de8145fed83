// The sys operation group: the system probes answered by PowerShell, the host name and
// first address, the environment, and the combined report.
#pragma once

#include <string>
#include <string_view>

#include "envelope.h"
#include "json.h"
#include "platform/host.h"

namespace kestrix {

/// {days, seconds} since the system started, or the ToolError of ps_run.
Result<Value, ToolError> sys_uptime();

/// {load_percent, platform}, or the ToolError of ps_run.
Result<Value, ToolError> sys_cpu();

/// {available_bytes, percent_used, total_bytes, used_bytes} of physical memory, or the
/// ToolError of ps_run, or "COMMAND_FAILED" with the JSON reader's message.
Result<Value, ToolError> sys_mem();

/// {free_bytes, path, percent_used, total_bytes, used_bytes} of the drive that path names
/// ("C:" unless it begins with a letter and ":"), or the errors of sys_mem.
Result<Value, ToolError> sys_disk(std::string_view path);

/// {hostname, ip}: the trimmed output of hostname ("" when it cannot run) and the text of
/// the first address it resolves to (null when none). Never fails.
Value sys_net();

/// {key, value} for a key text, else {count, sample_keys} of the environment. Never fails.
Value sys_env(std::optional<std::string_view> key);

/// The data of every probe and sys_net with platform and version, or the first error.
Result<Value, ToolError> sys_all();

/// The uptime data read from PowerShell's answer; seconds is 0.0 when it is no number.
Value uptime_from_answer(std::string_view answer);

/// The cpu data read from PowerShell's answer; load_percent is null when it is not an
/// unsigned decimal integer.
Value cpu_from_answer(std::string_view answer);

/// The memory data read from PowerShell's JSON answer, or "COMMAND_FAILED" with the
/// reader's message when the trimmed answer is not exactly one JSON document.
Result<Value, ToolError> mem_from_answer(std::string_view answer);

/// The disk data for path read from PowerShell's JSON answer; fails as mem_from_answer.
Result<Value, ToolError> disk_from_answer(std::string_view answer, std::string_view path);

/// The drive that sys_disk asks about for path: its first two bytes when they are an
/// ASCII letter and ":", else "C:".
std::string disk_drive(std::string_view path);

/// The disk query script for drive.
std::string disk_script(std::string_view drive);

/// text read by the decimal floating-point grammar (sign, digits, point, exponent, or
/// inf, infinity, nan in any case); none for any other text.
std::optional<double> parse_decimal_number(std::string_view text);

/// Used in percent of total to one decimal, halves away from zero; 0.0 when total is 0.
double percent_used(uint64_t used, uint64_t total);

/// The address as text: dotted decimal, or the RFC 5952 form ("::ffff:" and dotted for an
/// IPv4-mapped address).
std::string ip_address_text(const platform::IpAddress& address);

}  // namespace kestrix
