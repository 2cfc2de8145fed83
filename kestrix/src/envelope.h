// The failure value of operations, the result envelope and the texts it is made of.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "json.h"
#include "platform/result.h"

namespace kestrix {

__extension__ typedef unsigned __int128 Uint128;

/// The error record an operation returns in place of its data.
struct ToolError {
  ToolError(std::string_view code, std::string_view message, bool retryable)
      : code(code), message(message), retryable(retryable) {}

  std::string code;
  std::string message;
  bool retryable;
};

using Instant = std::chrono::steady_clock::time_point;

/// The error envelope for a failed run; reads both clocks and cannot fail.
Value err_contract(std::string_view code, std::string_view message, std::string_view trace_id,
                   Instant start, bool retryable);

/// The success envelope around data; reads both clocks and cannot fail.
Value success_envelope(Value data, std::string_view trace_id, Instant start);

/// Seconds from start to now on the monotonic clock, rounded to four decimals.
double duration_seconds(Instant start);

/// elapsed as seconds rounded to four decimals, halves away from zero.
double round_duration(std::chrono::nanoseconds elapsed);

/// Whole Unix seconds as YYYY-MM-DDTHH:MM:SSZ in UTC (the year padded to four digits).
std::string iso_from_unix(int64_t seconds);

/// The text of iso_from_unix written into out, with a terminating NUL, without using the
/// heap.
void iso_from_unix_into(int64_t seconds, char (&out)[160]);

/// Whole seconds since 1970 on the wall clock; 0 before 1970.
int64_t wall_clock_seconds();

/// 64-bit FNV-1a hash of the bytes of text.
uint64_t fnv1a64(std::string_view text);

/// Decimal text of an unsigned 128-bit number.
std::string decimal_u128(Uint128 n);

/// "trace_", the date of now_seconds as YYYYMMDD, "_" and the hash of the nanosecond clock
/// reading and the process id in at least twelve lower-case hexadecimal digits.
std::string make_trace_id(Uint128 now_nanos, int64_t now_seconds, uint32_t pid);

}  // namespace kestrix
