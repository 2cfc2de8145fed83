/*
 * Implements the fs operations, each in the same shape: read its params, call the platform file
 * layer, turn any IoError into a ToolError through fs_err, then build an Object of results.
 * fs_read checks the bytes as UTF-8 while they are read, then either gives the byte block itself
 * to the content value or frees it when the file is binary. fs_write writes, then reads the file
 * back, so the size and SHA-256 it reports are those on disk. With parents, fs_mkdir walks upwards
 * to find the missing ancestors, then creates them top-down.
 */
#include "fs.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "params.h"
#include "platform/digest.h"
#include "text.h"

namespace kestrix {

ToolError fs_err(IoError error) {
  switch (error.kind()) {
    case ErrorKind::not_found:
      return ToolError("PATH_NOT_FOUND", error.text(), false);
    case ErrorKind::permission_denied:
      return ToolError("PERMISSION_DENIED", error.text(), false);
    default:
      break;
  }
  std::string message(kind_description(error.kind()));
  message += ": ";
  message += error.text();
  return ToolError("EXECUTION_ERROR", message, true);
}

std::string display_path(std::string_view path) {
  Result<std::string, IoError> canonical = platform::canonical_path(path);
  // When the path cannot be resolved (for example it does not exist), the caller's text is
  // reported unchanged instead of failing the operation.
  if (!canonical.ok()) return std::string(path);
  return platform::path_text(canonical.value());
}

uint64_t file_time_secs(platform::FileTime time) {
  // Checked first because the difference is cast to uint64_t, where a time before 1970 would wrap
  // to a huge count.
  if (time < platform::kUnixEpochFileTime) return 0;
  // A file time is counted in ten-millionths of a second, so 25,000,000 past the epoch gives 2
  // (the half second is dropped).
  return static_cast<uint64_t>(time - platform::kUnixEpochFileTime) / 10000000;
}

uint64_t ctime_secs(const platform::Metadata& metadata) {
  return file_time_secs(metadata.creation_time);
}

uint64_t mtime_secs(const platform::Metadata& metadata) {
  return file_time_secs(metadata.last_write_time);
}

namespace {

constexpr size_t kSummaryChars = 120;

std::string read_string_or(const Value& params, std::string_view key, std::string_view fallback) {
  return std::string(read_string(params, key).value_or(fallback));
}

std::string iso_time(uint64_t seconds) {
  return iso_from_unix(static_cast<int64_t>(seconds));
}

// The first characters of text (scalar values, not bytes), line feeds read as spaces.
std::string summary_of(std::string_view text) {
  // chars counts lead bytes only: UTF-8 continuation bytes (10xxxxxx) add none.
  size_t chars = 0;
  size_t end = 0;
  for (; end < text.size(); ++end) {
    bool starts_char = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    // The loop breaks at the lead byte of the 121st character, after chars reached 120. The cut
    // keeps whole characters with all their continuation bytes, and text of 120 characters or
    // fewer is kept whole.
    if (starts_char && chars++ == kSummaryChars) break;
  }
  std::string summary(text.substr(0, end));
  for (char& c : summary) {
    // Only line feeds are replaced, so a carriage return stays in the summary.
    if (c == '\n') c = ' ';
  }
  return summary;
}

}  // namespace

Result<Value, ToolError> fs_read(const Value& params) {
  std::optional<std::string_view> path = read_string(params, "path");
  if (!path) return ToolError("INVALID_PARAMS", "path must be string", false);
  // The text is checked as it arrives, while each piece is still in the cache.
  Utf8Check utf8;
  Result<platform::FileBytes, IoError> bytes =
      platform::read_file(*path, [&utf8](std::string_view held) { utf8.arrived(held); });
  if (!bytes.ok()) return fs_err(bytes.error());
  // Metadata comes from a second call after the read, and it only supplies the timestamp.
  Result<platform::Metadata, IoError> meta = platform::metadata(*path);
  if (!meta.ok()) return fs_err(meta.error());

  Object data;
  uint64_t size = bytes.value().size;
  bool binary = !utf8.valid(bytes.value().view());
  data.emplace("binary", Value(binary));
  if (binary) {
    data.emplace("content", Value());
    // Binary content is reported as null, so the bytes are released now rather than when data is
    // done.
    bytes.value().data.reset();
  } else {
    // The block itself becomes the content: the file is held once more only piece by
    // piece, as the envelope line is sent.
    data.emplace("content", Value(TextBlock{std::move(bytes.value().data), size}));
  }
  // The encoding is echoed from params (default "utf-8") and is not used to decode anything.
  data.emplace("encoding", Value(read_string_or(params, "encoding", "utf-8")));
  data.emplace("path", Value(display_path(*path)));
  data.emplace("size_bytes", Value(size));
  data.emplace("source_timestamp", Value(iso_time(mtime_secs(meta.value()))));
  return Value(std::move(data));
}

Result<Value, ToolError> fs_write(const Value& params) {
  std::optional<std::string_view> path = read_string(params, "path");
  if (!path) return ToolError("INVALID_PARAMS", "path must be string", false);
  std::optional<std::string_view> content = read_string(params, "content");
  if (!content) return ToolError("INVALID_PARAMS", "content must be string", false);

  Result<void, IoError> written = platform::write_file(*path, *content);
  if (!written.ok()) return fs_err(written.error());
  // Reading back makes bytes_written the size found on disk, not the length of content.
  Result<platform::FileBytes, IoError> back = platform::read_file(*path);
  if (!back.ok()) return fs_err(back.error());

  Object data;
  data.emplace("bytes_written", Value(uint64_t{back.value().size}));
  data.emplace("encoding", Value(read_string_or(params, "encoding", "utf-8")));
  data.emplace("sha256", Value(platform::sha256_hex(back.value().view())));
  // The read-back copy is freed once it has been hashed, before the rest of the reply is built.
  back.value().data.reset();
  // The summary is taken from the requested content, not from the bytes read back.
  data.emplace("summary", Value(summary_of(*content)));
  data.emplace("path", Value(display_path(*path)));
  data.emplace("exists", Value(platform::metadata(*path).ok()));
  // Always true here, because reaching this line means the read-back succeeded.
  data.emplace("verified_on_disk", Value(true));
  return Value(std::move(data));
}

Result<Value, ToolError> fs_delete(const Value& params) {
  // A missing or non-string path is read as "" instead of being refused with INVALID_PARAMS, so
  // any failure comes back through fs_err.
  std::string path = read_string_or(params, "path", "");
  Result<void, IoError> removed =
      platform::is_directory(path) ? platform::remove_tree(path) : platform::remove_file(path);
  if (!removed.ok()) return fs_err(removed.error());
  Object data;
  data.emplace("deleted", Value(true));
  // Reported as given rather than through display_path.
  data.emplace("path", Value(std::move(path)));
  return Value(std::move(data));
}

Result<Value, ToolError> fs_stat(const Value& params) {
  std::string path = read_string_or(params, "path", "");
  Result<platform::Metadata, IoError> meta = platform::metadata(path);
  if (!meta.ok()) return fs_err(meta.error());
  const platform::Metadata& m = meta.value();
  Object data;
  data.emplace("ctime", Value(iso_time(ctime_secs(m))));
  data.emplace("is_dir", Value(m.is_dir));
  data.emplace("mtime", Value(iso_time(mtime_secs(m))));
  data.emplace("path", Value(display_path(path)));
  data.emplace("size", Value(m.size));
  return Value(std::move(data));
}

namespace {

// Creates path and whichever of its ancestors are missing, topmost first; an ancestor
// that exists as a directory ends the search upwards.
Result<void, ToolError> create_with_parents(const std::string& path) {
  // An empty path, or a root (one with no parent), counts as success and nothing is created.
  if (path.empty() || !platform::parent_path(path)) return {};
  std::vector<std::string> missing;
  std::string current = path;
  for (;;) {
    Result<void, IoError> made = platform::create_directory(current);
    if (made.ok()) break;
    ErrorKind kind = made.error().kind();
    if (kind == ErrorKind::already_exists && platform::is_directory(current)) break;
    // Any failure other than a missing parent ends the walk, including already_exists for
    // something that is not a directory.
    if (kind != ErrorKind::not_found) return fs_err(made.error());
    std::optional<std::string> parent = platform::parent_path(current);
    missing.push_back(std::move(current));
    // The walk stops below the root. Example: for a/b/c with only a existing, a/b/c and a/b are
    // recorded, a exists as a directory, and then a/b and a/b/c are created.
    if (!parent || !platform::parent_path(*parent)) break;
    current = std::move(*parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Result<void, IoError> made = platform::create_directory(*it);
    if (made.ok()) continue;
    // A directory that appeared since the first loop is accepted.
    if (made.error().kind() == ErrorKind::already_exists && platform::is_directory(*it)) continue;
    return fs_err(made.error());
  }
  return {};
}

}  // namespace

Result<Value, ToolError> fs_mkdir(const Value& params) {
  std::string path = read_string_or(params, "path", "");
  // Missing ancestors are created unless parents is given as false.
  bool parents = read_bool(params, "parents").value_or(true);
  if (parents) {
    Result<void, ToolError> made = create_with_parents(path);
    if (!made.ok()) return std::move(made.error());
  } else {
    // Without parents, an existing directory is an error, and fs_err turns already_exists into a
    // retryable EXECUTION_ERROR.
    Result<void, IoError> made = platform::create_directory(path);
    if (!made.ok()) return fs_err(made.error());
  }
  Object data;
  data.emplace("created", Value(true));
  data.emplace("path", Value(display_path(path)));
  return Value(std::move(data));
}

Result<Value, ToolError> fs_copy(const Value& params) {
  std::string src = read_string_or(params, "src", "");
  std::string dst = read_string_or(params, "dst", "");
  Result<void, IoError> copied = platform::copy_file(src, dst);
  if (!copied.ok()) return fs_err(copied.error());
  Object data;
  data.emplace("done", Value(true));
  // dst is reported as given, while src goes through display_path.
  data.emplace("dst", Value(std::move(dst)));
  data.emplace("src", Value(display_path(src)));
  return Value(std::move(data));
}

Result<Value, ToolError> fs_move(const Value& params) {
  std::string src = read_string_or(params, "src", "");
  std::string dst = read_string_or(params, "dst", "");
  Result<void, IoError> moved = platform::rename_path(src, dst);
  if (!moved.ok()) return fs_err(moved.error());
  Object data;
  data.emplace("done", Value(true));
  // After the rename, src no longer names anything, and both paths are reported as given.
  data.emplace("dst", Value(std::move(dst)));
  data.emplace("src", Value(std::move(src)));
  return Value(std::move(data));
}

}  // namespace kestrix
