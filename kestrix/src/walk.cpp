#include "walk.h"

#include <utility>

#include "dispatch.h"
#include "fs.h"
#include "platform/fs.h"

namespace kestrix {

namespace {

struct Level {
  platform::DirectoryReader reader;
  std::string exact_path;  // for the joins that descend, never reported
  std::string text_path;   // exact_path as text, the prefix of the reported paths
  uint64_t depth;
};

bool passes(std::string_view name, std::optional<std::string_view> pattern) {
  return !pattern || name.find(*pattern) != std::string_view::npos;
}

// Runs the walk from an already opened directory.
void walk_from(platform::DirectoryReader root, std::string_view directory,
               std::vector<EntryRecord>& output, std::optional<std::string_view> pattern,
               std::optional<uint64_t> depth_limit, uint64_t depth) {
  std::vector<Level> stack;
  stack.push_back(
      {std::move(root), std::string(directory), platform::path_text(directory), depth});
  platform::DirectoryEntry entry;
  while (!stack.empty()) {
    Level& level = stack.back();
    if (!level.reader.next(entry)) {
      stack.pop_back();
      continue;
    }
    std::string name = platform::path_text(entry.name);
    if (!passes(name, pattern)) continue;
    EntryRecord& record = output.emplace_back();
    record.mtime = file_time_secs(entry.last_write_time);
    record.path = platform::entry_path(level.text_path, name);
    record.name = std::move(name);
    record.size = entry.size;

    if (!entry.is_directory || entry.is_link) continue;
    uint64_t child_depth = level.depth + 1;
    if (depth_limit && child_depth > *depth_limit) continue;
    std::string exact = platform::entry_path(level.exact_path, entry.name);
    std::optional<platform::DirectoryReader> child = level.reader.open_child(entry.name, exact);
    if (!child) continue;
    // The join of the texts equals the text of the join: the separator ends any invalid
    // sequence, so the record's path can serve as the level's text path.
    std::string text = record.path;
    stack.push_back({std::move(*child), std::move(exact), std::move(text), child_depth});
  }
}

Value record_value(EntryRecord&& record) {
  Object object;
  object.emplace_hint(object.end(), "mtime", Value(record.mtime));
  object.emplace_hint(object.end(), "name", Value(std::move(record.name)));
  object.emplace_hint(object.end(), "path", Value(std::move(record.path)));
  object.emplace_hint(object.end(), "size", Value(record.size));
  return Value(std::move(object));
}

}  // namespace

void walkdir_recurse(std::string_view directory, std::vector<EntryRecord>& output,
                     std::optional<std::string_view> pattern,
                     std::optional<uint64_t> depth_limit, uint64_t depth) {
  if (depth_limit && depth > *depth_limit) return;
  std::optional<platform::DirectoryReader> root = platform::DirectoryReader::open(directory);
  if (!root) return;
  walk_from(std::move(*root), directory, output, pattern, depth_limit, depth);
}

std::vector<EntryRecord> walkdir_collect(std::string_view root,
                                         std::optional<std::string_view> pattern) {
  std::vector<EntryRecord> output;
  if (!platform::metadata(root).ok()) return output;
  walkdir_recurse(root, output, pattern, std::nullopt, 0);
  return output;
}

Value fs_list(const Value& params) {
  std::string_view path = read_string(params, "path").value_or("");
  std::optional<std::string_view> pattern = read_string(params, "pattern");
  bool recursive = read_bool(params, "recursive").value_or(false);

  std::vector<EntryRecord> records;
  if (recursive) {
    records = walkdir_collect(path, pattern);
  } else if (std::optional<platform::DirectoryReader> dir =
                 platform::DirectoryReader::open(path)) {
    // One level only: a depth limit of 0 reads the directory and enters nothing.
    walk_from(std::move(*dir), path, records, pattern, 0, 0);
  }

  Array entries;
  entries.reserve(records.size());
  for (EntryRecord& record : records) entries.push_back(record_value(std::move(record)));
  std::vector<EntryRecord>().swap(records);

  Object data;
  data.emplace("count", Value(uint64_t{entries.size()}));
  data.emplace("entries", Value(std::move(entries)));
  data.emplace("path", Value(display_path(path)));
  return Value(std::move(data));
}

Value fs_search(const Value& params) {
  std::string_view path = read_string(params, "path").value_or(".");
  std::string_view pattern = read_string(params, "pattern").value_or("");
  uint64_t max_depth = read_uint(params, "max_depth").value_or(5);

  std::vector<EntryRecord> records;
  if (platform::metadata(path).ok()) walkdir_recurse(path, records, pattern, max_depth, 0);

  Array matches;
  matches.reserve(records.size());
  for (EntryRecord& record : records) matches.emplace_back(std::move(record.path));
  std::vector<EntryRecord>().swap(records);

  Object data;
  data.emplace("count", Value(uint64_t{matches.size()}));
  data.emplace("matches", Value(std::move(matches)));
  data.emplace("pattern", Value(pattern));
  data.emplace("root", Value(display_path(path)));
  return Value(std::move(data));
}

}  // namespace kestrix
