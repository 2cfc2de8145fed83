/*
 * Exercises Result, which holds either a success value or an error. The tests cover construction
 * from either side, the ok, value and error accessors, copies and moves across every pairing of
 * the two states, and the void form, which reports success until it is assigned an error.
 */
#include "platform/result.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "envelope.h"
#include "platform/io_error.h"

namespace kestrix {
namespace {

// Both returns rely on implicit conversion from ToolError and from Value, so neither side has to
// name the Result type.
Result<Value, ToolError> data_or_error(bool fail) {
  if (fail) return ToolError("COMMAND_FAILED", "no data", false);
  return Value(Object{{"a", Value("b")}});
}

TEST(Result, HoldsTheValueOrTheError) {
  Result<Value, ToolError> data = data_or_error(false);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data.value(), Value(Object{{"a", Value("b")}}));
  Result<Value, ToolError> failed = data_or_error(true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, "COMMAND_FAILED");
  EXPECT_EQ(failed.error().message, "no data");
}

// Every change of kind, so that each old content ends and each new one starts once.
TEST(Result, CopiesAndAssignmentsKeepTheirContent) {
  const std::string long_text(100, 'x');
  const Result<std::string, IoError> cases[] = {
      long_text,
      IoError::with_message(ErrorKind::not_found, "program not found"),
  };
  for (const auto& from : cases) {
    for (const auto& to : cases) {
      // Copy construction followed by copy assignment covers all four pairings: value over value,
      // value over error, error over value and error over error.
      Result<std::string, IoError> target = to;
      target = from;
      ASSERT_EQ(target.ok(), from.ok());
      if (from.ok()) {
        EXPECT_EQ(target.value(), long_text);
      } else {
        EXPECT_EQ(target.error().text(), "program not found");
      }
      Result<std::string, IoError> moved = std::move(target);
      EXPECT_EQ(moved.ok(), from.ok());
    }
  }
}

TEST(Result, VoidFormIsSuccessUnlessGivenAnError) {
  Result<void, IoError> done;
  EXPECT_TRUE(done.ok());
  done = IoError::bare(ErrorKind::out_of_memory);
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().kind(), ErrorKind::out_of_memory);
  // Assigning {} puts the void form back into the success state.
  done = {};
  EXPECT_TRUE(done.ok());
}

}  // namespace
}  // namespace kestrix
