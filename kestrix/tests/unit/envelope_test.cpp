/*
 * Tests the parts of the reply envelope: ISO-8601 UTC text built from Unix seconds, durations
 * rounded to four decimals, the FNV-1a hash and 128-bit decimal text behind trace ids, and the
 * exact JSON layout of an error reply.
 */
#include "envelope.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kestrix {
namespace {

TEST(IsoFromUnix, Dates) {
  // 86399 is the last second of the first day. 951782400 and 1709208000 fall on leap days, 2000
  // being a century year divisible by 400. 253402300800 needs a five-digit year, and negative
  // times count back past 1970 as far as year 0000.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},          {86399, "1970-01-01T23:59:59Z"},
      {86400, "1970-01-02T00:00:00Z"},      {951782400, "2000-02-29T00:00:00Z"},
      {1709208000, "2024-02-29T12:00:00Z"}, {253402300800, "10000-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},         {-62167219200, "0000-01-01T00:00:00Z"},
  };
  for (const auto& [t, text] : cases) EXPECT_EQ(iso_from_unix(t), text) << t;
}

TEST(Duration, RoundsToFourDecimals) {
  using std::chrono::nanoseconds;
  // Nanoseconds become seconds rounded at the fourth decimal with halves rounding up:
  // 1,234,560,000 ns is 1.23456 s and gives 1.2346, 50,000 ns is 0.00005 s and gives 0.0001, and
  // 40,000 ns gives 0.0.
  const std::pair<int64_t, double> cases[] = {
      {0, 0.0},      {2'000'000'000, 2.0}, {1'234'560'000, 1.2346}, {51'000, 0.0001},
      {40'000, 0.0}, {50'000, 0.0001},     {2'000'000, 0.002},
  };
  for (const auto& [ns, expected] : cases)
    EXPECT_EQ(round_duration(nanoseconds(ns)), expected) << ns;
}

TEST(TraceId, HashAndShape) {
  // The empty input returns the hash's starting value unchanged.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ull);
  EXPECT_EQ(decimal_u128(0), "0");
  // UINT64_MAX times 10 plus 5 is 184467440737095516155, which needs more than 64 bits, so this
  // checks that decimal_u128 carries the high half.
  EXPECT_EQ(decimal_u128(static_cast<Uint128>(UINT64_MAX) * 10 + 5), "184467440737095516155");

  // A clock before 1970 hashes "0", the pid and "0".
  char expected[32];
  std::snprintf(expected, sizeof expected, "trace_19700101_%012llx",
                static_cast<unsigned long long>(fnv1a64("0" + std::to_string(42) + "0")));
  EXPECT_EQ(make_trace_id(0, 0, 42), expected);

  // The trace id hashes the decimal text of the nanosecond count n, the pid and n times
  // 2654435761, and takes its date from the seconds argument, here 2024-02-29.
  Uint128 n = static_cast<Uint128>(1709208000) * 1000000000 + 123;
  Uint128 m = n * 2654435761u;
  std::snprintf(expected, sizeof expected, "trace_20240229_%012llx",
                static_cast<unsigned long long>(fnv1a64(decimal_u128(n) + "7" + decimal_u128(m))));
  EXPECT_EQ(make_trace_id(n, 1709208000, 7), expected);
}

TEST(Envelope, ErrorContractShape) {
  // The start is set 2 ms back, so the duration begins with 0.002. Only that prefix is compared
  // because the elapsed time keeps growing.
  auto start = std::chrono::steady_clock::now() - std::chrono::milliseconds(2);
  Value e = err_contract("UNKNOWN_GROUP", "unknown group: x", "t-1", start, false);
  std::string text = to_json(e);
  std::string prefix =
      "{\"data\":null,\"error\":{\"code\":\"UNKNOWN_GROUP\",\"message\":\"unknown group: x\","
      "\"retryable\":false},\"metadata\":{\"duration_seconds\":0.002";
  EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  // Keys come out in byte order at every level. metadata therefore ends with its trace_id, status
  // and timestamp follow it, and the top level ends with its own trace_id.
  EXPECT_NE(text.find(",\"trace_id\":\"t-1\"},\"status\":\"error\",\"timestamp\":\""),
            std::string::npos);
  EXPECT_TRUE(text.ends_with("Z\",\"trace_id\":\"t-1\"}")) << text;
}

}  // namespace
}  // namespace kestrix
