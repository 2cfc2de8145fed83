// Stands in for a target's file-system layer until it has its own: every facility fails
// with the unsupported kind, and the pure path rules are the POSIX ones.
#include "../text.h"
#include "digest.h"
#include "fs.h"

namespace kestrix::platform {

namespace {

// Every facility below returns this bare error of the unsupported kind, with no OS code.
IoError unsupported() {
  return IoError::bare(ErrorKind::unsupported);
}

}  // namespace

// Stream holds nothing, since no enumeration exists on this target.
struct DirectoryReader::Stream {};

DirectoryReader::DirectoryReader(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
DirectoryReader::DirectoryReader(DirectoryReader&&) noexcept = default;
DirectoryReader& DirectoryReader::operator=(DirectoryReader&&) noexcept = default;
DirectoryReader::~DirectoryReader() = default;

// No path opens as a directory here; open_child below gives nothing either.
std::optional<DirectoryReader> DirectoryReader::open(std::string_view) {
  return std::nullopt;
}
std::optional<DirectoryReader> DirectoryReader::open_child(std::string_view,
                                                           std::string_view) const {
  return std::nullopt;
}
// Reports the end at once and leaves entry untouched.
bool DirectoryReader::next(DirectoryEntry&) {
  return false;
}

// One '/' is added unless directory already ends in one: ("a", "b") gives "a/b", ("a/", "b") gives
// "a/b", and ("", "b") gives "/b".
std::string entry_path(std::string_view directory, std::string_view name) {
  std::string joined(directory);
  if (directory.empty() || directory.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

// No path has a parent here, not even one with separators.
std::optional<std::string> parent_path(std::string_view) {
  return std::nullopt;
}
std::string path_text(std::string_view exact) {
  return utf8_lossy(exact);
}
IoResult<std::string> read_file(std::string_view) {
  return unsupported();
}
IoResult<Done> write_file(std::string_view, std::string_view) {
  return unsupported();
}
IoResult<Metadata> metadata(std::string_view) {
  return unsupported();
}
// Answers false rather than an error, so every path looks like a non-directory.
bool is_directory(std::string_view) {
  return false;
}
IoResult<std::string> canonical_path(std::string_view) {
  return unsupported();
}
IoResult<Done> remove_file(std::string_view) {
  return unsupported();
}
IoResult<Done> remove_tree(std::string_view) {
  return unsupported();
}
IoResult<Done> create_directory(std::string_view) {
  return unsupported();
}
IoResult<Done> copy_file(std::string_view, std::string_view) {
  return unsupported();
}
IoResult<Done> rename_path(std::string_view, std::string_view) {
  return unsupported();
}
// Gives the empty string for any input instead of an error, so callers cannot tell it from a
// digest by its result kind.
std::string sha256_hex(std::string_view) {
  return std::string();
}

}  // namespace kestrix::platform
