// The directory walk and the two fs operations built on it, list and search.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.h"

namespace kestrix {

/// One directory entry as the walk reports it, from the enumeration's data alone.
struct EntryRecord {
  uint64_t mtime = 0;
  std::string name;  // as text, U+FFFD for invalid parts
  std::string path;  // directory text joined with the name, as text
  uint64_t size = 0;
};

/// Every entry below root in pre-order (links recorded, never entered; a directory whose
/// name lacks pattern neither recorded nor entered); empty when root's metadata cannot be
/// read.
std::vector<EntryRecord> walkdir_collect(std::string_view root,
                                         std::optional<std::string_view> pattern);

/// Appends to output, in pre-order, the entries of directory (read at depth) and of the
/// directories below it down to depth_limit; a directory that cannot be opened adds
/// nothing. Keeps one open enumeration per level on its own stack, not the call stack.
void walkdir_recurse(std::string_view directory, std::vector<EntryRecord>& output,
                     std::optional<std::string_view> pattern,
                     std::optional<uint64_t> depth_limit, uint64_t depth);

/// The data of fs list for params; never fails.
Value fs_list(const Value& params);

/// The data of fs search for params; never fails.
Value fs_search(const Value& params);

}  // namespace kestrix
