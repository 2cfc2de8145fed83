#include "walk.h"

#include <charconv>
#include <utility>
#include <vector>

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

// Runs the walk from an already opened directory; fails only when the system runs short
// while opening a directory, which would otherwise pass for an unreadable one.
std::optional<IoError> walk_from(platform::DirectoryReader root, std::string_view directory,
                                 EntryOutput& output, std::optional<std::string_view> pattern,
                                 std::optional<uint64_t> depth_limit, uint64_t depth) {
  std::vector<Level> stack;
  stack.push_back({std::move(root), std::string(directory), platform::path_text(directory), depth});
  platform::DirectoryEntry entry;
  bool details = output.wants_details();
  while (!stack.empty()) {
    Level& level = stack.back();
    if (!(details ? level.reader.next(entry) : level.reader.next_name(entry))) {
      stack.pop_back();
      continue;
    }
    std::string name = platform::path_text(entry.name);
    if (!passes(name, pattern)) continue;
    std::string path = platform::entry_path(level.text_path, name);

    bool enter =
        entry.is_directory && !entry.is_link && (!depth_limit || level.depth + 1 <= *depth_limit);
    output.record(name, path, entry.size, file_time_secs(entry.last_write_time));
    if (!enter) continue;
    std::string exact = platform::entry_path(level.exact_path, entry.name);
    platform::DirectoryOpening child = level.reader.open_child(entry.name, exact);
    if (!child.ok()) return child.error();
    if (!child.value()) continue;
    uint64_t child_depth = level.depth + 1;
    // The join of the texts equals the text of the join (the separator ends any invalid
    // sequence), so the reported path doubles as the level's text path. push_back may move
    // the levels: level is not used after it.
    stack.push_back({std::move(*child.value()), std::move(exact), std::move(path), child_depth});
  }
  return std::nullopt;
}

// The data object built around an empty one: GCC 12 reports the destruction of a
// moved-from temporary Value inside a Result as a read of uninitialised memory.
Result<Value> success(Object data) {
  Result<Value> result{Value(Object{})};
  result.value().as_object()->swap(data);
  return result;
}

// Writes list's entry records straight as JSON text, the form the writer would give them
// (keys in byte order): a value tree would take several times the memory of the text.
class EntryText final : public EntryOutput {
 public:
  void record(std::string_view name, std::string_view path, uint64_t size,
              uint64_t mtime) override {
    text_ += count_ == 0 ? "{\"mtime\":" : ",{\"mtime\":";
    append_number(mtime);
    text_ += ",\"name\":";
    write_json_string(name, text_);
    text_ += ",\"path\":";
    write_json_string(path, text_);
    text_ += ",\"size\":";
    append_number(size);
    text_ += '}';
    ++count_;
  }
  uint64_t count() const { return count_; }
  /// The records as one JSON array; leaves this output empty.
  Value take_array() {
    text_ += ']';
    return Value(WrittenJson{std::exchange(text_, "[")});
  }

 private:
  void append_number(uint64_t n) {
    char digits[20];
    char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    text_.append(digits, end);
  }
  std::string text_ = "[";
  uint64_t count_ = 0;
};

// Keeps only the paths, which are all that search reports.
class EntryPaths final : public EntryOutput {
 public:
  void record(std::string_view, std::string_view path, uint64_t, uint64_t) override {
    paths.emplace_back(path);
  }
  bool wants_details() const override { return false; }
  Array paths;
};

}  // namespace

std::optional<IoError> walkdir_recurse(std::string_view directory, EntryOutput& output,
                                       std::optional<std::string_view> pattern,
                                       std::optional<uint64_t> depth_limit, uint64_t depth) {
  if (depth_limit && depth > *depth_limit) return std::nullopt;
  platform::DirectoryOpening root = platform::DirectoryReader::open(directory);
  if (!root.ok()) return root.error();
  if (!root.value()) return std::nullopt;
  return walk_from(std::move(*root.value()), directory, output, pattern, depth_limit, depth);
}

namespace {

// Whether the walk of root may start; the root's metadata failing only for want of
// memory or descriptors is an error, never an empty tree.
std::optional<IoError> root_check(std::string_view root, bool& readable) {
  platform::IoResult<platform::Metadata> meta = platform::metadata(root);
  readable = meta.ok();
  if (!readable && is_shortage(meta.error())) return meta.error();
  return std::nullopt;
}

}  // namespace

std::optional<IoError> walkdir_collect(std::string_view root,
                                       std::optional<std::string_view> pattern,
                                       EntryOutput& output) {
  bool readable = false;
  if (std::optional<IoError> failed = root_check(root, readable)) return failed;
  if (!readable) return std::nullopt;
  return walkdir_recurse(root, output, pattern, std::nullopt, 0);
}

Result<Value> fs_list(const Value& params) {
  std::string_view path = read_string(params, "path").value_or("");
  std::optional<std::string_view> pattern = read_string(params, "pattern");
  bool recursive = read_bool(params, "recursive").value_or(false);

  EntryText output;
  std::optional<IoError> failed;
  if (recursive) {
    failed = walkdir_collect(path, pattern, output);
  } else {
    // One level only: a depth limit of 0 reads the directory and enters nothing.
    failed = walkdir_recurse(path, output, pattern, 0, 0);
  }
  if (failed) return fs_err(*failed);

  Object data;
  data.emplace("count", Value(output.count()));
  data.emplace("entries", output.take_array());
  data.emplace("path", Value(display_path(path)));
  return success(std::move(data));
}

Result<Value> fs_search(const Value& params) {
  std::string_view path = read_string(params, "path").value_or(".");
  std::string_view pattern = read_string(params, "pattern").value_or("");
  uint64_t max_depth = read_uint(params, "max_depth").value_or(5);

  EntryPaths output;
  bool readable = false;
  std::optional<IoError> failed = root_check(path, readable);
  if (!failed && readable) failed = walkdir_recurse(path, output, pattern, max_depth, 0);
  if (failed) return fs_err(*failed);

  Object data;
  data.emplace("count", Value(uint64_t{output.paths.size()}));
  data.emplace("matches", Value(std::move(output.paths)));
  data.emplace("pattern", Value(pattern));
  data.emplace("root", Value(display_path(path)));
  return success(std::move(data));
}

}  // namespace kestrix
