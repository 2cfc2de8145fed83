/*
 * Builds the success and error envelopes of a run and the texts inside them: the rounded monotonic
 * duration, the UTC timestamp and the trace id. Both envelope functions read the duration before
 * anything else and pass it to build_envelope, which reads the wall clock last. The date
 * conversion writes into a caller's buffer, and make_trace_id reuses its date part.
 */
#include "envelope.h"

#include <cmath>
#include <cstdio>

namespace kestrix {

namespace {

// Both envelope forms are put together in one order: the duration is read first and the
// wall clock last, so the timestamp is the moment the envelope was complete.
Value build_envelope(double duration, std::string_view status, Value data, Value error,
                     std::string_view trace_id) {
  Value envelope{Object{}};
  envelope.set("status", Value(status));
  envelope.set("data", std::move(data));
  envelope.set("error", std::move(error));
  Object metadata;
  metadata.emplace("trace_id", Value(trace_id));
  metadata.emplace("duration_seconds", Value(duration));
  envelope.set("metadata", Value(std::move(metadata)));
  envelope.set("trace_id", Value(trace_id));
  envelope.set("timestamp", Value(iso_from_unix(wall_clock_seconds())));
  return envelope;
}

}  // namespace

Value err_contract(std::string_view code, std::string_view message, std::string_view trace_id,
                   Instant start, bool retryable) {
  double duration = duration_seconds(start);
  Object error;
  error.emplace("code", Value(code));
  error.emplace("message", Value(message));
  error.emplace("retryable", Value(retryable));
  return build_envelope(duration, "error", Value(), Value(std::move(error)), trace_id);
}

Value success_envelope(Value data, std::string_view trace_id, Instant start) {
  double duration = duration_seconds(start);
  return build_envelope(duration, "success", std::move(data), Value(), trace_id);
}

double round_duration(std::chrono::nanoseconds elapsed) {
  // A negative span, start lying after now, counts as zero.
  if (elapsed.count() < 0) elapsed = std::chrono::nanoseconds(0);
  // Converting whole seconds and the nanosecond remainder apart keeps the fraction exact, which
  // the full count as a double would not once it passes 2^53. For 1234567890 ns: 1 + 0.23456789,
  // times 10000 is 12345.6789, rounded to 12346, giving 1.2346.
  uint64_t total = static_cast<uint64_t>(elapsed.count());
  double d =
      static_cast<double>(total / 1000000000) + static_cast<double>(total % 1000000000) / 1e9;
  return std::round(d * 10000.0) / 10000.0;
}

double duration_seconds(Instant start) {
  return round_duration(std::chrono::steady_clock::now() - start);
}

std::string iso_from_unix(int64_t t) {
  char buf[160];
  iso_from_unix_into(t, buf);
  return buf;
}

void iso_from_unix_into(int64_t t, char (&out)[160]) {
  int64_t days = t / 86400;
  int64_t sod = t - days * 86400;
  // Division truncates toward zero, so a negative t moves to the previous day to keep sod in
  // 0..86399; t = -1 gives days -1, sod 86399, 1969-12-31T23:59:59Z.
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  // Days are counted from 0000-03-01 so each year ends with February and its leap day; eras are
  // 400-year blocks of 146097 days, floor-divided for negative z. For t = 0: z 719468, era 4, doe
  // 135080, yoe 369, doy 306, mp 10, so day 1, month 1, year 369 + 1600 + 1 = 1970.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so January and February (mp 10 and 11) belong to the following
  // year, hence the added 1 below.
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ",
                static_cast<long long>(year), static_cast<long long>(month),
                static_cast<long long>(day), static_cast<long long>(sod / 3600),
                static_cast<long long>(sod % 3600 / 60), static_cast<long long>(sod % 60));
}

int64_t wall_clock_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return s < 0 ? 0 : s;
}

uint64_t fnv1a64(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  // Each byte is taken unsigned, so high bytes do not sign-extend into the hash.
  for (unsigned char b : text) {
    h ^= b;
    h *= 1099511628211ull;
  }
  return h;
}

std::string decimal_u128(Uint128 n) {
  // Zero needs its own case because the loop below would produce no digits.
  if (n == 0) return "0";
  std::string digits;
  while (n != 0) {
    // Digits come out least significant first and are reversed at the end.
    digits += static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  }
  return std::string(digits.rbegin(), digits.rend());
}

std::string make_trace_id(Uint128 now_nanos, int64_t now_seconds, uint32_t pid) {
  // The date part of the timestamp with its dashes removed.
  std::string date = iso_from_unix(now_seconds).substr(0, 10);
  std::erase(date, '-');
  // The product wraps modulo 2^128.
  Uint128 mixed = now_nanos * static_cast<Uint128>(2654435761u);
  // The three texts are joined without separators before hashing.
  uint64_t h = fnv1a64(decimal_u128(now_nanos) + std::to_string(pid) + decimal_u128(mixed));
  char hex[32];
  // At least twelve hexadecimal digits, zero-padded; a large hash prints up to sixteen.
  std::snprintf(hex, sizeof hex, "%012llx", static_cast<unsigned long long>(h));
  return "trace_" + date + "_" + hex;
}

}  // namespace kestrix
