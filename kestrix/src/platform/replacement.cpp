// The one order in which a replacement touches a file, on both targets: whatever can
// refuse it (the size limit, the room, a cut the system forbids) comes before the first
// old byte is overwritten.
#include "replacement.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

namespace kestrix::platform {

namespace {

// Pieces of a copy that goes through memory.
constexpr size_t kCopyPiece = 1 << 20;

// A source that ends within this many bytes is held whole before the destination is
// touched: more than any pseudo-file of sysfs holds, and little to read twice from a
// larger file, which is then copied at offsets.
constexpr uint64_t kHeldSource = 64 * 1024;

std::unique_ptr<char[]> copy_buffer() {
  return std::unique_ptr<char[]>(new (std::nothrow) char[kCopyPiece]);
}

// Puts the new contents from offset on, at most count bytes of them, at the same offset;
// the count put, less only where a source ended early.
Result<uint64_t, IoError> put(ReplacementSteps& file, const NewContents& contents, uint64_t offset,
                              uint64_t count) {
  if (!contents.held) return file.copy_at(offset, count);
  std::string_view part =
      contents.held->substr(static_cast<size_t>(offset), static_cast<size_t>(count));
  if (auto written = file.write_at(offset, part); !written.ok()) return written.error();
  return uint64_t{part.size()};
}

// Copies the source's bytes from offset on, at most count of them, through memory to the
// same offset; with settle_each, each piece's limit and room are settled before it is
// written, for bytes past any length known in advance. The count copied, less than count
// only where the source ended.
Result<uint64_t, IoError> copy_pieces(ReplacementSteps& file, uint64_t offset, uint64_t count,
                                      bool settle_each) {
  std::unique_ptr<char[]> buffer = copy_buffer();
  if (!buffer) return IoError::bare(ErrorKind::out_of_memory);
  uint64_t copied = 0;
  while (copied < count) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(count - copied, kCopyPiece));
    uint64_t at = offset + copied;
    Result<size_t, IoError> got = file.read_source_at(at, buffer.get(), want);
    if (!got.ok()) return got.error();
    if (got.value() == 0) break;
    if (settle_each) {
      if (auto limit = file.check_limit(at + got.value()); !limit.ok()) return limit.error();
      if (auto settled = file.settle(at, at + got.value()); !settled.ok()) {
        return settled.error();
      }
    }
    if (auto written = file.write_at(at, {buffer.get(), got.value()}); !written.ok()) {
      return written.error();
    }
    copied += got.value();
  }
  return copied;
}

Result<void, IoError> replace_in_order(ReplacementSteps& file, uint64_t old_size,
                                       const NewContents& contents) {
  uint64_t length = contents.held ? contents.held->size() : contents.stated;
  if (auto limit = file.check_limit(length); !limit.ok()) return limit;
  // Shared blocks take the source's contents at once and need no room; not where an old
  // tail would have to be cut after them.
  if (contents.sharable && length > 0 && length >= old_size && file.share_source()) return {};
  if (auto settled = file.settle(0, length); !settled.ok()) return settled;
  uint64_t size = old_size;  // the file's length as it stands
  if (length < old_size) {
    // The old tail goes first: a system that refuses the cut (a file another process has
    // mapped) refuses it before any old byte is replaced.
    if (auto cut = file.cut(length); !cut.ok()) return cut;
    size = length;
  }
  uint64_t end = length;  // where the new contents end
  if (length > old_size) {
    // Only the part past the old end needs room beyond the file's own blocks, so running
    // out where nothing could be reserved comes here, and the file is cut back to its old
    // length with the old bytes whole.
    Result<uint64_t, IoError> tail = put(file, contents, old_size, length - old_size);
    if (!tail.ok()) {
      (void)file.cut(old_size);
      return tail.error();
    }
    size = old_size + tail.value();
    end = size;
  }
  uint64_t head = std::min(length, old_size);
  if (head > 0) {
    Result<uint64_t, IoError> within = put(file, contents, 0, head);
    if (!within.ok()) return within.error();
    // A source that ends before the old end has shrunk since its length was read.
    if (within.value() < head) end = within.value();
  }
  if (!contents.held && end == length) {
    // The source grew since its length was read: the rest is copied too.
    Result<uint64_t, IoError> grown = copy_pieces(file, end, UINT64_MAX, true);
    if (!grown.ok()) return grown.error();
    end += grown.value();
    size = std::max(size, end);
  }
  if (end < size) {
    if (auto cut = file.cut(end); !cut.ok()) return cut;
  }
  // An empty file replaced by nothing was neither written nor cut, yet a write took place.
  if (old_size == 0 && end == 0) return file.mark_modified();
  return {};
}

}  // namespace

Result<uint64_t, IoError> ReplacementSteps::copy_at(uint64_t offset, uint64_t count) {
  return copy_by_reading(*this, offset, count);
}

Result<uint64_t, IoError> copy_by_reading(ReplacementSteps& file, uint64_t offset, uint64_t count) {
  return copy_pieces(file, offset, count, false);
}

Result<void, IoError> replace_contents(ReplacementSteps& file, uint64_t old_size,
                                       const NewContents& contents) {
  Result<void, IoError> done = replace_in_order(file, old_size, contents);
  if (!done.ok()) file.undo();
  return done;
}

Result<void, IoError> send_whole(const ReadSome& read_some, const Send& send) {
  std::unique_ptr<char[]> buffer = copy_buffer();
  if (!buffer) return IoError::bare(ErrorKind::out_of_memory);
  for (;;) {
    Result<size_t, IoError> got = read_some(buffer.get(), kCopyPiece);
    if (!got.ok()) return got.error();
    if (got.value() == 0) return {};
    if (auto sent = send({buffer.get(), got.value()}); !sent.ok()) return sent;
  }
}

Result<std::optional<FileBytes>, IoError> hold_source(bool disk_file, uint64_t stated,
                                                      const ReadSome& read_some) {
  bool whole = !disk_file || stated == 0;
  Result<FileBytes, IoError> read =
      read_whole(stated, read_some, nullptr, whole ? UINT64_MAX : kHeldSource);
  if (!read.ok()) return read.error();
  if (!whole && read.value().size > kHeldSource) return std::optional<FileBytes>();
  return std::optional<FileBytes>(std::move(read.value()));
}

}  // namespace kestrix::platform
