/*
 * Checks the file-system tool helpers: how fs_err turns an IoError into a ToolError code, message
 * and retry flag; how file times convert to Unix seconds; the POSIX path join and parent rules;
 * SHA-256 over raw bytes; and the fallbacks of op_fs and display_path. Windows and POSIX builds
 * use separate error tables because their system codes and message texts differ.
 */
#include "fs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "dispatch.h"
#include "platform/digest.h"
#include "platform/fs.h"

namespace kestrix {
namespace {

TEST(FsErr, CodesByKind) {
  struct Case {
    IoError error;
    std::string code;
    std::string message;
    bool retryable;
  };
#ifdef _WIN32
  // A system code's text is the system's own message, which Windows words in its own
  // language.
  auto os_text = [](int32_t code) { return IoError::os(code).text(); };
#endif
  // Not-found and permission errors keep the bare system text and are not retryable. Every other
  // kind is a retryable EXECUTION_ERROR whose message is the kind's description, a colon, then the
  // system text, such as "entity already exists: File exists (os error 17)". Codes the system has
  // no name for, such as 9999 and -3, still read as "Unknown error" with their number and count as
  // uncategorized.
  const Case cases[] = {
#ifdef _WIN32
      {IoError::os(2), "PATH_NOT_FOUND", os_text(2), false},
      {IoError::os(3), "PATH_NOT_FOUND", os_text(3), false},
      {IoError::os(5), "PERMISSION_DENIED", os_text(5), false},
      {IoError::os(267), "EXECUTION_ERROR", "not a directory: " + os_text(267), true},
      {IoError::os(183), "EXECUTION_ERROR", "entity already exists: " + os_text(183), true},
      {IoError::os(145), "EXECUTION_ERROR", "directory not empty: " + os_text(145), true},
      {IoError::os(123), "EXECUTION_ERROR", "invalid filename: " + os_text(123), true},
      {IoError::os(-3), "EXECUTION_ERROR", "uncategorized error: " + os_text(-3), true},
#else
      {IoError::os(ENOENT), "PATH_NOT_FOUND", "No such file or directory (os error 2)", false},
      // A path through a file is as missing as a path that is not there.
      {IoError::os(ENOTDIR), "PATH_NOT_FOUND", "Not a directory (os error 20)", false},
      {IoError::os(EACCES), "PERMISSION_DENIED", "Permission denied (os error 13)", false},
      {IoError::os(EPERM), "PERMISSION_DENIED", "Operation not permitted (os error 1)", false},
      {IoError::os(EEXIST), "EXECUTION_ERROR", "entity already exists: File exists (os error 17)",
       true},
      {IoError::os(EXDEV), "EXECUTION_ERROR",
       "cross-device link or rename: Invalid cross-device link (os error 18)", true},
      {IoError::os(ENOTEMPTY), "EXECUTION_ERROR",
       "directory not empty: Directory not empty (os error 39)", true},
      {IoError::os(ELOOP), "EXECUTION_ERROR",
       "filesystem loop or indirection limit (e.g. symlink loop): Too many levels of symbolic "
       "links (os error 40)",
       true},
      {IoError::os(ENAMETOOLONG), "EXECUTION_ERROR",
       "invalid filename: File name too long (os error 36)", true},
      {IoError::os(9999), "EXECUTION_ERROR",
       "uncategorized error: Unknown error 9999 (os error 9999)", true},
      {IoError::os(-3), "EXECUTION_ERROR", "uncategorized error: Unknown error -3 (os error -3)",
       true},
#endif
      {IoError::bare(ErrorKind::out_of_memory), "EXECUTION_ERROR", "out of memory: out of memory",
       true},
      {IoError::with_message(ErrorKind::write_zero, "failed to write whole buffer"),
       "EXECUTION_ERROR", "write zero: failed to write whole buffer", true},
      // A not-found kind without a system code still chooses its own code.
      {IoError::bare(ErrorKind::not_found), "PATH_NOT_FOUND", "entity not found", false},
  };
  for (const Case& c : cases) {
    // The code comes from the error's kind, so a bare not_found with no system code still gives
    // PATH_NOT_FOUND. A bare error's text is its kind's description, which is why out of memory
    // appears twice.
    ToolError e = fs_err(c.error);
    EXPECT_EQ(e.code, c.code) << c.message;
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.retryable, c.retryable) << c.message;
  }
}

TEST(FileTimeSecs, WholeSecondsSince1970) {
  // FileTime counts 100-nanosecond ticks, 10,000,000 per second, from kUnixEpochFileTime. Any time
  // at or before that point, INT64_MIN included, clamps to 0, and part seconds round down, so
  // epoch + 9,999,999 is still 0.
  constexpr platform::FileTime epoch = platform::kUnixEpochFileTime;
  const std::pair<platform::FileTime, uint64_t> cases[] = {
      {INT64_MIN, 0},
      {0, 0},
      {epoch - 1, 0},
      {epoch, 0},
      {epoch + 9999999, 0},
      {epoch + 10000000, 1},
      {epoch + 10000000LL * 1700000000 + 9999999, 1700000000},
      {INT64_MAX, (INT64_MAX - epoch) / 10000000},
  };
  // The INT64_MAX row expects (INT64_MAX - epoch) / 10,000,000, so the conversion must subtract
  // the epoch without overflowing.
  for (const auto& [time, seconds] : cases) EXPECT_EQ(file_time_secs(time), seconds) << time;

  platform::Metadata m;
  // ctime_secs reads creation_time and mtime_secs reads last_write_time: 2 seconds after the epoch
  // gives 2, and 2 seconds before it clamps to 0.
  m.creation_time = epoch + 20000000;
  m.last_write_time = epoch - 20000000;
  EXPECT_EQ(ctime_secs(m), 2u);
  EXPECT_EQ(mtime_secs(m), 0u);
}

// The Windows join has its own table beside the Win32 layer's tests.
#ifndef _WIN32
TEST(EntryPath, SeparatorOnlyWhenMissing) {
  // A '/' is added only when the directory does not already end in one, so "dir/" gives "dir/x"
  // and "a//" keeps both slashes.
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"dir", "x", "dir/x"}, {"dir/", "x", "dir/x"}, {".", "x", "./x"},
      {"/", "x", "/x"},      {"a//", "x", "a//x"},   {"../up", "x", "../up/x"},
  };
  for (const auto& [dir, name, joined] : cases) EXPECT_EQ(platform::entry_path(dir, name), joined);
}
#endif

TEST(ParentPath, ByComponents) {
  // Parents are found by path components, so trailing and doubled slashes are ignored and "a/b/"
  // and "a//b" both give "a". A single relative component gives the empty string, and "", "/" and
  // "//" have no parent.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", std::nullopt}, {"/", std::nullopt}, {"//", std::nullopt}, {"a", ""},
      {"a/", ""},         {"a/b", "a"},        {"a/b/", "a"},        {"a//b", "a"},
      {"/a", "/"},        {"/a/b/c", "/a/b"},  {"./x", "."},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(platform::parent_path(path), parent) << path;
}

TEST(Sha256, KnownDigests) {
  // The empty input, "abc" and a million 'a' bytes are checked against their well-known digests.
  EXPECT_EQ(platform::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(platform::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(platform::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Bytes, not text: a NUL and an invalid UTF-8 byte are digested like any other.
  EXPECT_EQ(platform::sha256_hex(std::string("\0\xff", 2)),
            "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8");
}

TEST(OpFs, UnknownOpIsUnimplemented) {
  // Names must match exactly, so a case change, an empty name, a trailing space or an extra letter
  // each give a retryable EXECUTION_ERROR that quotes the name.
  for (std::string op : {"Read", "", "read ", "lists"}) {
    Result<Value, ToolError> r = op_fs(op, Value(Object{}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "EXECUTION_ERROR");
    EXPECT_EQ(r.error().message, "unimplemented fs op: " + op);
    EXPECT_TRUE(r.error().retryable);
  }
}

TEST(DisplayPath, FallsBackToTheGivenText) {
  // Paths that cannot be resolved come back exactly as given: empty, missing, holding a NUL, or
  // holding bytes that are not valid UTF-8.
  for (std::string path : {std::string(), std::string("no/such/entry \t"), std::string("a\0b", 3),
                           std::string("\xff\xfe")}) {
    EXPECT_EQ(display_path(path), path);
  }
}

}  // namespace
}  // namespace kestrix
