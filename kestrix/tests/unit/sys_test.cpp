/*
 * Tests the helpers that turn a platform command's printed answer into Value objects for uptime,
 * CPU load, memory and disk. It also covers the drive and script used for the disk query and the
 * text form of IP addresses. Shared number rules sit underneath: parse_decimal_number, and
 * percent_used with its one-decimal rounding, which shows up in the memory and disk figures.
 * Memory and disk answers must be exactly one JSON document; otherwise they fail as a
 * non-retryable COMMAND_FAILED that carries the reader's message.
 */
#include "sys.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kestrix {
namespace {

// as_object() is dereferenced without a check, so v must be an object that holds key.
const Value& member(const Value& v, const char* key) {
  return v.as_object()->at(key);
}

TEST(DecimalNumber, UsualGrammarOnly) {
  // Accepts an optional sign, digits with at most one point and at least one digit, and an
  // optional exponent that has digits. It also accepts inf, infinity and nan in any case. Hex,
  // commas, embedded white space, nan with a payload and partial words are refused. Exponents out
  // of range saturate to plus or minus HUGE_VAL, or underflow to 0, rather than failing.
  const std::pair<std::string, std::optional<double>> cases[] = {
      {"864.5", 864.5},
      {"0", 0.0},
      {"+1", 1.0},
      {"-2.5", -2.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"25e-1", 2.5},
      {"007", 7.0},
      {"1e400", HUGE_VAL},
      {"-1e400", -HUGE_VAL},
      {"1e-400", 0.0},
      {"inf", HUGE_VAL},
      {"-Infinity", -HUGE_VAL},
      {"INF", HUGE_VAL},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"1,5", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"12\n7", std::nullopt},
      {"+-1", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e5.0", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_decimal_number(text), want) << text;
  // NaN never compares equal, so these inputs are checked with isnan instead of through the table.
  for (const char* text : {"nan", "NaN", "-nan", "+NAN"}) {
    std::optional<double> got = parse_decimal_number(text);
    ASSERT_TRUE(got) << text;
    EXPECT_TRUE(std::isnan(*got)) << text;
  }
}

TEST(UptimeAnswer, SecondsAndDaysToTwoDecimals) {
  // White space around the answer is trimmed. days is seconds divided by 86400, rounded to two
  // decimals with halves going away from zero: 2160 s is 0.025 days, which gives 0.03. Text that
  // does not parse gives 0 for both members.
  const std::tuple<std::string, double, double> cases[] = {
      {"864.5\r\n", 864.5, 0.01},
      {"129600", 129600.0, 1.5},
      {"432", 432.0, 0.01},  // a half goes away from zero
      {"2160", 2160.0, 0.03},
      {"  86400 \n", 86400.0, 1.0},
      {"", 0.0, 0.0},
      {"abc", 0.0, 0.0},
      {"1,5", 0.0, 0.0},
      {"12\r\n7", 0.0, 0.0},
      {"-432", -432.0, -0.01},
  };
  for (const auto& [answer, seconds, days] : cases) {
    Value data = uptime_from_answer(answer);
    EXPECT_EQ(member(data, "seconds"), Value(seconds)) << answer;
    EXPECT_EQ(member(data, "days"), Value(days)) << answer;
  }
  // Non-finite seconds make both members null instead of being rounded.
  for (const char* answer : {"NaN", "inf\r\n"}) {
    Value data = uptime_from_answer(answer);
    EXPECT_TRUE(member(data, "seconds").is_null()) << answer;
    EXPECT_TRUE(member(data, "days").is_null()) << answer;
  }
}

TEST(CpuAnswer, UnsignedDecimalOrNull) {
  // After trimming, an optional + and decimal digits that fit uint64 give the load. A minus, a
  // fraction, two numbers or an overflow make load_percent null. In every case here the object has
  // just the two members.
  const std::pair<std::string, Value> cases[] = {
      {"37", Value(uint64_t{37})},
      {"+5", Value(uint64_t{5})},
      {"007", Value(uint64_t{7})},
      {" \t37\r\n", Value(uint64_t{37})},
      {"18446744073709551615", Value(uint64_t{18446744073709551615u})},
      {"-1", Value(nullptr)},
      {"", Value(nullptr)},
      {"+", Value(nullptr)},
      {"3.5", Value(nullptr)},
      {"18446744073709551616", Value(nullptr)},
      {"12\r\n7", Value(nullptr)},
      {"1 2", Value(nullptr)},
      {"++5", Value(nullptr)},
  };
  for (const auto& [answer, load] : cases) {
    Value data = cpu_from_answer(answer);
    EXPECT_EQ(member(data, "load_percent"), load) << answer;
    EXPECT_EQ(member(data, "platform"), Value(platform::kPlatformName));
    EXPECT_EQ(data.as_object()->size(), 2u);
  }
}

TEST(PercentUsed, OneDecimalHalvesAwayFromZero) {
  // Computes used divided by total times 100, rounded to one decimal with halves going away from
  // zero: 1/16 is 6.25, which gives 6.3, and 1/2000 is 0.05, which gives 0.1. A total of zero
  // gives 0.0 instead of a division.
  const std::tuple<uint64_t, uint64_t, double> cases[] = {
      {600, 800, 75.0}, {1, 3, 33.3}, {2, 3, 66.7}, {1, 16, 6.3},
      {1, 2000, 0.1},   {0, 0, 0.0},  {0, 5, 0.0},  {5, 5, 100.0},
  };
  for (const auto& [used, total, want] : cases) {
    EXPECT_EQ(percent_used(used, total), want) << used << "/" << total;
  }
}

struct MemCase {
  std::string answer;
  uint64_t total, available, used;
  double percent;
};

TEST(MemAnswer, FiguresFromTheJsonObject) {
  // Only integer JSON numbers under the exact keys total and free count. A float, exponent form,
  // string, negative, null, wrong-case key or value beyond uint64 reads as 0 for that key alone.
  // used is total minus free, or 0 when free exceeds total, and a non-object answer gives all
  // zeros.
  const MemCase cases[] = {
      {"{\"total\":800,\"free\":200}\r\n", 800, 200, 600, 75.0},
      {"  {\"free\":1,\"total\":3}  ", 3, 1, 2, 66.7},
      {"{}", 0, 0, 0, 0.0},
      {"null", 0, 0, 0, 0.0},
      {"[800,200]", 0, 0, 0, 0.0},
      {"{\"total\":200,\"free\":800}", 200, 800, 0, 0.0},
      {"{\"total\":0,\"free\":0}", 0, 0, 0, 0.0},
      {"{\"total\":800.0,\"free\":200}", 0, 200, 0, 0.0},
      {"{\"total\":8e2,\"free\":200}", 0, 200, 0, 0.0},
      {"{\"total\":\"800\",\"free\":-5}", 0, 0, 0, 0.0},
      {"{\"Total\":800,\"free\":null}", 0, 0, 0, 0.0},
      {"{\"total\":18446744073709551616,\"free\":1}", 0, 1, 0, 0.0},
  };
  for (const MemCase& c : cases) {
    Result<Value, ToolError> data = mem_from_answer(c.answer);
    ASSERT_TRUE(data.ok()) << c.answer;
    EXPECT_EQ(member(data.value(), "total_bytes"), Value(c.total)) << c.answer;
    EXPECT_EQ(member(data.value(), "available_bytes"), Value(c.available)) << c.answer;
    EXPECT_EQ(member(data.value(), "used_bytes"), Value(c.used)) << c.answer;
    EXPECT_EQ(member(data.value(), "percent_used"), Value(c.percent)) << c.answer;
  }
}

TEST(MemAnswer, NotExactlyOneDocumentFailsWithTheReadersMessage) {
  // Empty, blank, doubled and non-JSON answers are each run through both the memory and the disk
  // reader, and both must fail the same way.
  const std::pair<std::string, std::string> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {" \r\n ", "EOF while parsing a value at line 1 column 0"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"boom", "expected value at line 1 column 1"},
  };
  for (const auto& [answer, message] : cases) {
    for (bool disk : {false, true}) {
      Result<Value, ToolError> data = disk ? disk_from_answer(answer, "") : mem_from_answer(answer);
      ASSERT_FALSE(data.ok()) << answer;
      EXPECT_EQ(data.error().code, "COMMAND_FAILED");
      EXPECT_EQ(data.error().message, message) << answer;
      EXPECT_FALSE(data.error().retryable);
    }
  }
}

TEST(DiskAnswer, FiguresAndThePathUnchanged) {
  Result<Value, ToolError> data =
      disk_from_answer("{\"Size\":1000,\"FreeSpace\":250}\r\n", "D:\\data");
  ASSERT_TRUE(data.ok());
  // Keys come out in alphabetical order, and the path is echoed unchanged, with only JSON escaping
  // applied to its backslash. used is Size minus FreeSpace, 1000 - 250 = 750, which is 75.0
  // percent.
  EXPECT_EQ(to_json(data.value()),
            "{\"free_bytes\":250,\"path\":\"D:\\\\data\",\"percent_used\":75.0,"
            "\"total_bytes\":1000,\"used_bytes\":750}");
  data = disk_from_answer("{\"Size\":null,\"FreeSpace\":null}", "");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(
      to_json(data.value()),
      "{\"free_bytes\":0,\"path\":\"\",\"percent_used\":0.0,\"total_bytes\":0,\"used_bytes\":0}");
  // Keys are matched case-sensitively, so size is not Size. total reads as 0, and used clamps to 0
  // even though FreeSpace is 2000.
  data = disk_from_answer("{\"size\":1000,\"FreeSpace\":2000}", "x");
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(member(data.value(), "total_bytes"), Value(uint64_t{0}));
  EXPECT_EQ(member(data.value(), "used_bytes"), Value(uint64_t{0}));
}

TEST(DiskDrive, LetterAndColonElseC) {
  // The drive is taken only when an ASCII letter of either case sits first and a colon follows it,
  // and the letter keeps its case. A leading space, a digit, a non-letter or a non-ASCII first
  // byte falls back to C:.
  const std::pair<std::string, std::string> cases[] = {
      {"D:\\data", "D:"},  {"d:", "d:"}, {"z:/x", "z:"},   {"data", "C:"},
      {"", "C:"},          {"1:", "C:"}, {"D", "C:"},      {":", "C:"},
      {"\xC3\x84:", "C:"}, {"[:", "C:"}, {"/mnt/d", "C:"}, {" D:", "C:"},
  };
  for (const auto& [path, drive] : cases) EXPECT_EQ(disk_drive(path), drive) << path;
}

TEST(DiskScript, DriveBetweenTheFixedPieces) {
  EXPECT_EQ(disk_script("C:"),
            "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; (Get-CimInstance "
            "Win32_LogicalDisk -Filter \"DeviceID='C:'\" | Select-Object Size,FreeSpace | "
            "ConvertTo-Json -Compress)");
  // The drive is the only piece that varies, so any two-character drive gives a script of the same
  // length.
  EXPECT_EQ(disk_script("d:").size(), disk_script("C:").size());
}

// Stores each 16-bit group high byte first, filling two bytes per group in order.
platform::IpAddress v6(std::initializer_list<uint16_t> groups) {
  platform::IpAddress a;
  a.family = platform::IpAddress::Family::v6;
  size_t i = 0;
  for (uint16_t g : groups) {
    a.bytes[i++] = static_cast<uint8_t>(g >> 8);
    a.bytes[i++] = static_cast<uint8_t>(g & 0xff);
  }
  return a;
}

TEST(IpAddressText, DottedAndRfc5952) {
  platform::IpAddress v4;
  v4.bytes = {192, 168, 0, 17};
  EXPECT_EQ(ip_address_text(v4), "192.168.0.17");
  v4.bytes = {0, 0, 0, 0};
  EXPECT_EQ(ip_address_text(v4), "0.0.0.0");

  // Hex is lower case without leading zeros. The longest run of two or more zero groups becomes
  // ::, and the first run wins a tie. A single zero group stays 0. Only the ::ffff: prefix gets a
  // dotted IPv4 tail; the all-zero prefix does not.
  const std::pair<platform::IpAddress, std::string> cases[] = {
      {v6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {v6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
      {v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
      {v6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
      {v6({0x2001, 0, 0, 1, 0, 0, 0, 1}), "2001:0:0:1::1"},
      {v6({0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
      {v6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
      {v6({0xfe80, 0, 0, 0, 0x0202, 0xb3ff, 0xfe1e, 0x8329}), "fe80::202:b3ff:fe1e:8329"},
      {v6({0xABCD, 0x00EF, 0, 0, 0, 0, 0, 0x0A00}), "abcd:ef::a00"},
      {v6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), "::ffff:1.2.3.4"},
      {v6({0, 0, 0, 0, 0, 0, 0x0102, 0x0304}), "::102:304"},
      {v6({0, 0, 0, 0, 0xffff, 0, 0x0102, 0x0304}), "::ffff:0:102:304"},
  };
  for (const auto& [address, text] : cases) EXPECT_EQ(ip_address_text(address), text) << text;
}

}  // namespace
}  // namespace kestrix
