// The directory walk and the two fs operations built on it, list and search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "envelope.h"
#include "json.h"
#include "platform/io_error.h"

namespace kestrix {

/// Where the walk appends its entry records, in the order it makes them.
class EntryOutput {
 public:
  /// Takes one record: the entry's name and path as text (U+FFFD for invalid parts), its
  /// size in bytes and its last-write time in whole seconds since 1970.
  virtual void record(std::string_view name, std::string_view path, uint64_t size,
                      uint64_t mtime) = 0;

  /// Whether the records need their sizes and times; without, they may carry 0 for both.
  virtual bool wants_details() const { return true; }

 protected:
  ~EntryOutput() = default;
};

/// Appends every entry below root in pre-order (links recorded, never entered; a directory
/// whose name lacks pattern neither recorded nor entered); nothing when root's metadata
/// cannot be read. Fails only when the system runs short of memory or descriptors.
Result<void, IoError> walkdir_collect(std::string_view root,
                                      std::optional<std::string_view> pattern, EntryOutput& output);

/// Appends to output, in pre-order, the entries of directory (read at depth) and of the
/// directories below it down to depth_limit; a directory that cannot be opened adds
/// nothing. Keeps its levels on its own stack, not the call stack. Fails, with the records
/// so far incomplete, only when opening a directory fails for want of memory or
/// descriptors.
Result<void, IoError> walkdir_recurse(std::string_view directory, EntryOutput& output,
                                      std::optional<std::string_view> pattern,
                                      std::optional<uint64_t> depth_limit, uint64_t depth);

/// The data of fs list for params; fails only when the system runs short.
Result<Value, ToolError> fs_list(const Value& params);

/// The data of fs search for params; fails only when the system runs short.
Result<Value, ToolError> fs_search(const Value& params);

}  // namespace kestrix
