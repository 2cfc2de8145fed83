// The replacement of a regular file's contents in place, written once for both targets
// over the steps each supplies. Used by write_file and copy_file; nothing above the
// platform layer includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "fs.h"
#include "io_error.h"
#include "result.h"

namespace kestrix::platform {

/// The steps of one replacement of a regular file that is open for writing, not truncated,
/// and optionally of the open source file it is copied from. Offsets count from the start.
class ReplacementSteps {
 public:
  /// Fails with the file-too-large kind when a file of end bytes would pass the size limit.
  virtual Result<void, IoError> check_limit(uint64_t end) = 0;

  /// Whether the file now shares all of the source's blocks, which gives it the source's
  /// contents at once without taking room (a reflink); false, with nothing changed, where
  /// the file system cannot do it.
  virtual bool share_source() = 0;

  /// Makes sure the bytes from `from` up to `to` can be written without running out of
  /// room, where the file system can promise it (shared blocks unshared, space reserved);
  /// never changes the contents or the length.
  virtual Result<void, IoError> settle(uint64_t from, uint64_t to) = 0;

  /// Writes all of bytes at offset; the write-zero kind when the system takes no more.
  virtual Result<void, IoError> write_at(uint64_t offset, std::string_view bytes) = 0;

  /// Reads the source at offset into at, at most room bytes; 0 at its end.
  virtual Result<size_t, IoError> read_source_at(uint64_t offset, char* at, size_t room) = 0;

  /// Copies the source's bytes from offset on, at most count of them, to the same offset;
  /// the count copied, less than count only where the source ended.
  virtual Result<uint64_t, IoError> copy_at(uint64_t offset, uint64_t count);

  /// Sets the file's length, cutting or extending it.
  virtual Result<void, IoError> cut(uint64_t length) = 0;

  /// Marks the file modified now, as a write would.
  virtual Result<void, IoError> mark_modified() = 0;

  /// After a failure: a file that was empty gets its state back, so a file this call
  /// created goes again and an existing empty file is emptied.
  virtual void undo() = 0;

 protected:
  ~ReplacementSteps() = default;
};

/// copy_at through read_source_at and write_at, a piece at a time.
Result<uint64_t, IoError> copy_by_reading(ReplacementSteps& file, uint64_t offset, uint64_t count);

/// What takes the place of a file's contents: bytes in memory, or the source file of the
/// steps, read at offsets and on to its end, however long it said it was.
struct NewContents {
  std::optional<std::string_view> held;
  /// The source's own length, when it is not held.
  uint64_t stated = 0;
  /// Whether the destination may share the source's blocks.
  bool sharable = false;
};

/// Replaces the contents of the file of old_size bytes with contents. Every step that
/// can fail for the size limit, the room or a refusal of the system comes before the
/// first old byte is overwritten: the limit is checked, the room settled, a shrinking file
/// cut, and the part past the old end written before the part within it, so that running
/// out there leaves the old contents whole where the file system could not reserve. A
/// failure undoes what ReplacementSteps::undo undoes. Nothing written marks the file
/// modified all the same.
Result<void, IoError> replace_contents(ReplacementSteps& file, uint64_t old_size,
                                       const NewContents& contents);

/// The whole of a copy's source, read from its start, when it is worth holding in memory
/// before the destination is touched, so that the limit and the room are settled on the
/// bytes it really holds: a source that is no disk file (a pipe), states no size
/// (procfs) or ends within a few pages whatever it stated (sysfs states 4,096 bytes for
/// every attribute). None for a larger file, which is then copied at offsets; the bare
/// out-of-memory kind when its bytes do not fit.
Result<std::optional<FileBytes>, IoError> hold_source(bool disk_file, uint64_t stated,
                                                      const ReadSome& read_some);

/// What takes a copy's bytes in order: a device or pipe, which has no offsets.
using Send = std::function<Result<void, IoError>(std::string_view)>;

/// Reads through read_some to the end and hands each piece to send, in order.
Result<void, IoError> send_whole(const ReadSome& read_some, const Send& send);

}  // namespace kestrix::platform
