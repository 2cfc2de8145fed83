/*
 * Checks the dispatch table and the parameter readers. Each group and op name maps to an Operation
 * that lists its required keys, and execute answers names outside the table with an UNKNOWN_GROUP
 * error or a retryable EXECUTION_ERROR. The readers go strictly by JSON type, so a parameter of
 * the wrong kind fails with INVALID_PARAMS before the operation does any work.
 */
#include "dispatch.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "params.h"

namespace kestrix {
namespace {

TEST(Operations, EachOpWithItsRequiredKeys) {
  using Keys = std::array<std::string_view, 2>;
  struct Case {
    std::string_view group;
    std::string_view op;
    Keys required;
  };
  const Case cases[] = {
      {"fs", "read", {"path"}},
      {"fs", "write", {"path", "content"}},
      {"fs", "list", {"path"}},
      {"fs", "stat", {"path"}},
      {"fs", "mkdir", {"path"}},
      {"fs", "delete", {"path"}},
      {"fs", "copy", {"src", "dst"}},
      {"fs", "move", {"src", "dst"}},
      {"fs", "search", {"path", "pattern"}},
      {"sys", "cpu", {}},
      {"sys", "mem", {}},
      {"sys", "net", {}},
      {"sys", "env", {}},
      {"sys", "all", {}},
      {"sys", "disk", {}},
      {"sys", "uptime", {}},
      {"proc", "list", {}},
      {"proc", "tree", {}},
      {"proc", "stats", {}},
      {"proc", "kill", {"pid"}},
      {"proc", "detail", {"pid"}},
      {"proc", "search", {"pattern"}},
      {"exec", "run", {"command"}},
  };
  for (const Case& c : cases) {
    const Operation* operation = find_operation(c.group, c.op);
    ASSERT_NE(operation, nullptr) << c.group << "." << c.op;
    EXPECT_EQ(operation->required, c.required) << c.group << "." << c.op;
    EXPECT_TRUE(is_group(c.group));
  }
  // Names match exactly: no case folding, no trimming, no prefix.
  for (auto [group, op] : {std::pair{"fs", "Read"},
                           {"fs", "read "},
                           {"FS", "read"},
                           {"sys", ""},
                           {"", "cpu"},
                           {"exec", "ru"}}) {
    EXPECT_EQ(find_operation(group, op), nullptr) << group << "." << op;
  }
  for (std::string_view group : {"FS", "sys ", "s", "", "fsx"}) EXPECT_FALSE(is_group(group));
}

TEST(Execute, FallbacksForNamesOutsideTheTable) {
  struct Case {
    std::string group;
    std::string op;
    std::string code;
    std::string message;
    bool retryable;
  };
  // An unknown group is final and not retryable. A known group with an unknown op is a retryable
  // EXECUTION_ERROR that names the group and quotes the op as given, with its case and trailing
  // space kept.
  const Case cases[] = {
      {"Sys", "cpu", "UNKNOWN_GROUP", "unknown group: Sys", false},
      {"", "read", "UNKNOWN_GROUP", "unknown group: ", false},
      {"sys", "reboot", "EXECUTION_ERROR", "unimplemented sys op: reboot", true},
      {"exec", "Run", "EXECUTION_ERROR", "unimplemented exec op: Run", true},
      {"proc", "kill ", "EXECUTION_ERROR", "unimplemented proc op: kill ", true},
      {"fs", "", "EXECUTION_ERROR", "unimplemented fs op: ", true},
  };
  for (const Case& c : cases) {
    Result<Value, ToolError> r = execute(c.group, c.op, Value(Object{}));
    ASSERT_FALSE(r.ok()) << c.group << "." << c.op;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().retryable, c.retryable);
  }
}

TEST(Execute, ReadersFailBeforeAnythingStarts) {
  // Parameters that are not an object read as null everywhere.
  Result<Value, ToolError> run = execute("exec", "run", Value(Array{}));
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().message, "command must be string");
  // 12.0 and 1e2 read as reals, "12" as a string, -1 as a signed integer, 18446744073709551616 as
  // a real just past the uint64 range, and null as no value. None of them is an unsigned integer,
  // so each is refused.
  for (std::string_view pid : {"12.0", "\"12\"", "-1", "1e2", "18446744073709551616", "null"}) {
    JsonRead read = parse_json("{\"pid\":" + std::string(pid) + "}");
    ASSERT_TRUE(read.value) << pid;
    for (std::string_view op : {"detail", "kill"}) {
      // Both detail and kill must reject the value with the same code and message.
      Result<Value, ToolError> r = execute("proc", op, *read.value);
      ASSERT_FALSE(r.ok()) << pid;
      EXPECT_EQ(r.error().code, "INVALID_PARAMS");
      EXPECT_EQ(r.error().message, "pid must be integer");
      EXPECT_FALSE(r.error().retryable);
    }
  }
}

TEST(ParamReaders, NoConversionBetweenTypes) {
  // Each key probes one reader rule: "n" is the largest uint64, "neg" is -0 (which the parser
  // keeps as a real), "x" is a string that spells true, "Path" differs from "path" only in case,
  // and "d" appears twice.
  JsonRead read = parse_json(
      R"({"s":"","n":18446744073709551615,"neg":-0,"f":12.0,"t":true,"x":"true","Path":"a",)"
      R"("d":1,"d":"last"})");
  ASSERT_TRUE(read.value);
  const Value& p = *read.value;
  EXPECT_EQ(read_string(p, "s"), std::optional<std::string_view>(""));
  // A repeated key yields its last value, here the string rather than the number 1.
  EXPECT_EQ(read_string(p, "d"), std::optional<std::string_view>("last"));
  EXPECT_EQ(read_string(p, "path"), std::nullopt);
  EXPECT_EQ(read_string(p, "n"), std::nullopt);
  // read_uint accepts only a value parsed as an unsigned integer, and that range reaches
  // UINT64_MAX.
  EXPECT_EQ(read_uint(p, "n"), std::optional<uint64_t>(UINT64_MAX));
  for (std::string_view key : {"neg", "f", "s", "t", "missing"}) {
    EXPECT_EQ(read_uint(p, key), std::nullopt) << key;
  }
  EXPECT_EQ(read_bool(p, "t"), std::optional<bool>(true));
  EXPECT_EQ(read_bool(p, "x"), std::nullopt);
  EXPECT_EQ(read_bool(p, "n"), std::nullopt);
  // When the parameters are not an object, every key reads as null.
  EXPECT_TRUE(param(Value(Array{}), "s").is_null());
}

}  // namespace
}  // namespace kestrix
