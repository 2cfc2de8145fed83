#include "walk.h"

#include <algorithm>
#include <charconv>
#include <new>
#include <utility>
#include <vector>

#include "fs.h"
#include "params.h"
#include "platform/fs.h"
#include "text.h"

namespace kestrix {

namespace {

struct Level {
  platform::DirectoryReader reader;
  std::string exact_path;   // for the joins that descend, never reported
  std::string text_prefix;  // the level's path as text, joined with an empty name
  uint64_t depth;
};

bool passes(std::string_view name, std::optional<std::string_view> pattern) {
  return !pattern || name.find(*pattern) != std::string_view::npos;
}

// Runs the walk from an already opened directory; fails only when the system runs short
// while opening a directory, which would otherwise pass for an unreadable one.
Result<void, IoError> walk_from(platform::DirectoryReader root, std::string_view directory,
                                EntryOutput& output, std::optional<std::string_view> pattern,
                                std::optional<uint64_t> depth_limit, uint64_t depth) {
  std::vector<Level> stack;
  stack.push_back({std::move(root), std::string(directory),
                   platform::entry_path(platform::path_text(directory), ""), depth});
  platform::DirectoryEntry entry;
  // Reused from entry to entry, so that a record costs no allocation of its own.
  std::string lossy_name;
  std::string path;
  bool details = output.wants_details();
  while (!stack.empty()) {
    Level& level = stack.back();
    if (!(details ? level.reader.next(entry) : level.reader.next_name(entry))) {
      stack.pop_back();
      continue;
    }
    std::string_view name = entry.name;
    if (!is_valid_utf8(name)) {
      lossy_name = platform::path_text(entry.name);
      name = lossy_name;
    }
    if (!passes(name, pattern)) continue;
    // The join's separator depends on the directory alone, and it ends any invalid
    // sequence, so the prefix and the name's text give the text of the joined path.
    path.assign(level.text_prefix);
    path.append(name);

    bool enter =
        entry.is_directory && !entry.is_link && (!depth_limit || level.depth + 1 <= *depth_limit);
    output.record(name, path, entry.size, file_time_secs(entry.last_write_time));
    if (!enter) continue;
    std::string exact = platform::entry_path(level.exact_path, entry.name);
    platform::DirectoryOpening child = level.reader.open_child(entry.name, exact);
    if (!child.ok()) return child.error();
    if (!child.value()) continue;
    uint64_t child_depth = level.depth + 1;
    // push_back may move the levels: level is not used after it.
    stack.push_back(
        {std::move(*child.value()), std::move(exact), platform::entry_path(path, ""), child_depth});
  }
  return {};
}

// A JSON array written straight as text, in the form the writer would give it: a value
// tree would take several times the memory of the text, and an allocation per element.
class ArrayText {
 public:
  /// Room for n more bytes.
  void make_room(size_t n) {
    size_t needed = text_.size() + n;
    size_t capacity = text_.capacity();
    if (needed <= capacity) return;
    // Each growth copies the text into fresh pages, which the system clears before the
    // copy lands: far more room than needed is asked for, which costs address space only
    // until it is written, and plain doubling serves where the address space is short.
    try {
      text_.reserve(std::max(needed, kGrowth * capacity));
    } catch (const std::bad_alloc&) {
      text_.reserve(std::max(needed, 2 * capacity));
    }
  }
  /// Starts the next element.
  void next() {
    if (count_++ > 0) text_ += ',';
  }
  void append(std::string_view raw) { text_.append(raw); }
  void append_string(std::string_view s) { write_json_string(s, text_); }
  void append_number(uint64_t n) {
    char digits[20];
    char* end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    text_.append(digits, end);
  }
  uint64_t count() const { return count_; }
  /// The array; leaves this one empty.
  Value take() {
    text_ += ']';
    count_ = 0;
    return Value(WrittenJson{std::exchange(text_, "[")});
  }

 private:
  static constexpr size_t kGrowth = 8;
  std::string text_ = "[";
  uint64_t count_ = 0;
};

// The most a text takes as a JSON string: every byte escaped as \u00XX, and the quotes.
size_t longest_string(std::string_view s) {
  return 6 * s.size() + 2;
}

// list's entry records, keys in byte order.
class EntryText final : public EntryOutput {
 public:
  void record(std::string_view name, std::string_view path, uint64_t size,
              uint64_t mtime) override {
    // The keys, punctuation and both numbers at their longest, besides the two texts.
    constexpr size_t kRecordFrame = 96;
    text_.make_room(longest_string(name) + longest_string(path) + kRecordFrame);
    text_.next();
    text_.append("{\"mtime\":");
    text_.append_number(mtime);
    text_.append(",\"name\":");
    text_.append_string(name);
    text_.append(",\"path\":");
    text_.append_string(path);
    text_.append(",\"size\":");
    text_.append_number(size);
    text_.append("}");
  }
  uint64_t count() const { return text_.count(); }
  Value take_array() { return text_.take(); }

 private:
  ArrayText text_;
};

// Keeps only the paths, which are all that search reports.
class EntryPaths final : public EntryOutput {
 public:
  void record(std::string_view, std::string_view path, uint64_t, uint64_t) override {
    text_.make_room(longest_string(path) + 1);
    text_.next();
    text_.append_string(path);
  }
  bool wants_details() const override { return false; }
  uint64_t count() const { return text_.count(); }
  Value take_array() { return text_.take(); }

 private:
  ArrayText text_;
};

}  // namespace

Result<void, IoError> walkdir_recurse(std::string_view directory, EntryOutput& output,
                                      std::optional<std::string_view> pattern,
                                      std::optional<uint64_t> depth_limit, uint64_t depth) {
  if (depth_limit && depth > *depth_limit) return {};
  platform::DirectoryOpening root = platform::DirectoryReader::open(directory);
  if (!root.ok()) return root.error();
  if (!root.value()) return {};
  return walk_from(std::move(*root.value()), directory, output, pattern, depth_limit, depth);
}

namespace {

// Whether the walk of root may start; the root's metadata failing only for want of
// memory or descriptors is an error, never an empty tree.
Result<void, IoError> root_check(std::string_view root, bool& readable) {
  Result<platform::Metadata, IoError> meta = platform::metadata(root);
  readable = meta.ok();
  if (!readable && is_shortage(meta.error())) return meta.error();
  return {};
}

}  // namespace

Result<void, IoError> walkdir_collect(std::string_view root,
                                      std::optional<std::string_view> pattern,
                                      EntryOutput& output) {
  bool readable = false;
  if (Result<void, IoError> checked = root_check(root, readable); !checked.ok()) return checked;
  if (!readable) return {};
  return walkdir_recurse(root, output, pattern, std::nullopt, 0);
}

Result<Value, ToolError> fs_list(const Value& params) {
  std::string_view path = read_string(params, "path").value_or("");
  std::optional<std::string_view> pattern = read_string(params, "pattern");
  bool recursive = read_bool(params, "recursive").value_or(false);

  EntryText output;
  Result<void, IoError> walked;
  if (recursive) {
    walked = walkdir_collect(path, pattern, output);
  } else {
    // One level only: a depth limit of 0 reads the directory and enters nothing.
    walked = walkdir_recurse(path, output, pattern, 0, 0);
  }
  if (!walked.ok()) return fs_err(walked.error());

  Object data;
  data.emplace("count", Value(output.count()));
  data.emplace("entries", output.take_array());
  data.emplace("path", Value(display_path(path)));
  return Value(std::move(data));
}

Result<Value, ToolError> fs_search(const Value& params) {
  std::string_view path = read_string(params, "path").value_or(".");
  std::string_view pattern = read_string(params, "pattern").value_or("");
  uint64_t max_depth = read_uint(params, "max_depth").value_or(5);

  EntryPaths output;
  bool readable = false;
  Result<void, IoError> walked = root_check(path, readable);
  if (walked.ok() && readable) walked = walkdir_recurse(path, output, pattern, max_depth, 0);
  if (!walked.ok()) return fs_err(walked.error());

  Object data;
  data.emplace("count", Value(output.count()));
  data.emplace("matches", output.take_array());
  data.emplace("pattern", Value(pattern));
  data.emplace("root", Value(display_path(path)));
  return Value(std::move(data));
}

}  // namespace kestrix
