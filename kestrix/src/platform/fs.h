// The file-system facilities of the host. Paths are UTF-8 texts in the form the caller
// gave them; every failure is an IoError, and every facility refuses a path holding U+0000
// with the invalid-input kind before it calls the system.
//
// What each target supplies beyond the shared contract:
// - POSIX: "/" is the separator; creation time is the birth time where the file system
//   records one, else the status-change time; enumeration and tree removal work relative
//   to open directory descriptors, so neither path length nor a directory swapped for a
//   link mid-walk can lead them outside the tree; they keep only the nearest few levels
//   open and reach a closed level again from its nearest open ancestor, checking device
//   and inode on the way, so any depth works under a low descriptor limit; a path text of
//   PATH_MAX bytes or more is reached in shorter pieces, each opened from the one before.
// - Win32: "\" joins unless the directory text ends in "\" or "/" or is a drive designator
//   alone; long paths get the extended-length prefix inside the layer only (never in a
//   text handed back, except the canonical path, which is the "\\?\" form); enumeration
//   always reads through the extended-length form of the directory's absolute path, so
//   names that end in a dot or a space are read exactly; remove_file
//   retries once ignoring the read-only attribute after code 5 and reports the first
//   refusal; remove_tree retries codes 32 and 145 up to 50 times in all, yielding between
//   attempts, and fails with 267 on a non-directory; rename_path retries with POSIX
//   semantics on the opened source after code 5 and reports the first refusal unless the
//   retry fails with 145; parent_path knows "\" and drive roots; names with unpaired
//   surrogates come back in a form path_text turns into one U+FFFD per surrogate; the
//   U+0000 message is "strings passed to WinAPI cannot contain NULs".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "io_error.h"
#include "result.h"

namespace kestrix::platform {

/// A file time: signed 64-bit count of 100-nanosecond intervals since
/// 1601-01-01T00:00:00Z, saturated at the ends of the range.
using FileTime = int64_t;

/// The intervals from 1601-01-01 to 1970-01-01.
constexpr FileTime kUnixEpochFileTime = 116444736000000000;

/// What the metadata of a path (links followed) says about it.
struct Metadata {
  FileTime creation_time = 0;
  FileTime last_write_time = 0;
  uint64_t size = 0;
  /// A directory and not a link of the name-surrogate kind.
  bool is_dir = false;
};

/// One entry as a directory enumeration delivers it, without a further query.
struct DirectoryEntry {
  /// The exact name in the system's form (any bytes on POSIX); path_text makes it text.
  std::string name;
  /// A directory by the entry's own type (on POSIX never a link).
  bool is_directory = false;
  /// A symbolic link or another name-surrogate link: recorded, never entered.
  bool is_link = false;
  uint64_t size = 0;
  FileTime last_write_time = 0;
};

class DirectoryReader;

/// An opened directory; none when the directory itself cannot be opened (missing, denied,
/// not a directory); an IoError when the system ran short (memory, descriptors), which
/// says nothing about the directory and must not pass for an empty one.
using DirectoryOpening = Result<std::optional<DirectoryReader>, IoError>;

/// An open enumeration of one directory; "." and ".." are never delivered.
class DirectoryReader {
 public:
  /// Opens the directory at path (links followed).
  static DirectoryOpening open(std::string_view path);

  /// Opens the subdirectory entry_name of this directory, whose joined path is
  /// joined_path, without following a link. The reader it gives must end before this one.
  DirectoryOpening open_child(std::string_view entry_name, std::string_view joined_path);

  /// Fills entry with the next entry; false at the end or when the next entry cannot be
  /// fetched, after which the enumeration stays ended.
  bool next(DirectoryEntry& entry);

  /// As next, but size and last_write_time may be left 0 where the enumeration does not
  /// deliver them itself (POSIX), which spares a query per entry when only names count.
  bool next_name(DirectoryEntry& entry);

  DirectoryReader(DirectoryReader&&) noexcept;
  DirectoryReader& operator=(DirectoryReader&&) noexcept;
  ~DirectoryReader();

  struct Stream;

 private:
  explicit DirectoryReader(std::unique_ptr<Stream> stream);
  static DirectoryOpening over(int fd, Stream* parent, std::string_view name);
  std::unique_ptr<Stream> stream_;
};

/// path with name appended under the target's separator rule, no component resolved.
std::string entry_path(std::string_view directory, std::string_view name);

/// The parent of path by the target's path syntax; none for the empty text and for a
/// path with no parent (a root). A single name has the empty text as parent.
std::optional<std::string> parent_path(std::string_view path);

/// An exact system path or name as UTF-8 text, each invalid part replaced by U+FFFD; a
/// name that is valid UTF-8 already comes back unchanged.
std::string path_text(std::string_view exact);

/// The bytes of a file, in a block that was not cleared before they were read into it:
/// clearing a large block costs as much as reading the file.
struct FileBytes {
  std::unique_ptr<char[]> data;
  size_t size = 0;

  std::string_view view() const { return {data.get(), size}; }
};

/// What a reader of a whole file is shown after each piece has arrived: all bytes held so
/// far (their place may change from one call to the next), so that they can be looked at
/// while the newest are still in the processor's cache.
using Arrived = std::function<void(std::string_view)>;

/// All bytes of the existing file at path, shown to arrived (when given) as they come; the
/// bare out-of-memory kind when their buffer cannot be had.
Result<FileBytes, IoError> read_file(std::string_view path, const Arrived& arrived = nullptr);

/// What read_whole calls for more bytes: the count placed at the given address (at most
/// the given room), 0 at the end, or the error that ends the read.
using ReadSome = std::function<Result<size_t, IoError>(char*, size_t)>;

/// Reads through read_some to the end, in pieces of at most a few hundred KiB, into one
/// block sized for expected bytes and grown when more come; the bare out-of-memory kind
/// when a block cannot be had. With a bound, it stops as soon as more than bound bytes
/// have come, which a size past bound then says. Shared by the targets.
Result<FileBytes, IoError> read_whole(uint64_t expected, const ReadSome& read_some,
                                      const Arrived& arrived, uint64_t bound = UINT64_MAX);

/// Creates the file at path or replaces the contents of the existing one with all of
/// bytes; the write-zero kind when the system takes no further byte. No parent directory
/// is created. An existing file is replaced in place, without truncation, in the order of
/// replace_contents (replacement.h), so that a failure for the size limit, the room or a
/// refused cut leaves its old bytes whole where the file system could settle them. On
/// POSIX a regular file keeps its inode, links, owner and mode; on Win32 an existing file,
/// hidden ones included, keeps its attributes. A failure removes a file this call created
/// (on POSIX also one made at the end of a link that led nowhere) and empties again an
/// existing empty one; a write of nothing still marks the file modified.
Result<void, IoError> write_file(std::string_view path, std::string_view bytes);

/// The metadata of path, links followed.
Result<Metadata, IoError> metadata(std::string_view path);

/// Whether the metadata of path (links followed) shows a directory; false when it
/// cannot be read.
bool is_directory(std::string_view path);

/// The canonical absolute form of an existing path, links and relative parts resolved. On
/// POSIX it fails with the other kind ("no name leads to the entry that the path denotes")
/// where the name found leads to another entry than path does, or ends in a link.
Result<std::string, IoError> canonical_path(std::string_view path);

/// Removes the entry at path itself (a link, not its target).
Result<void, IoError> remove_file(std::string_view path);

/// Removes the directory at path and everything below it, never following a link inside;
/// when path itself is a link, the link is removed and its target left as it is. Fails
/// with the not-a-directory kind when path names no directory. On POSIX the root goes
/// through a descriptor of its parent taken at the start, and only while its name still
/// denotes the directory emptied; a text ending in "." or ".." names the directory the
/// system resolves it to.
Result<void, IoError> remove_tree(std::string_view path);

/// Creates the one directory path; its parent must exist.
Result<void, IoError> create_directory(std::string_view path);

/// Copies the contents and permission bits of the regular file from onto to, replacing
/// an existing file to as write_file replaces it; fails when both name the same file. A
/// source that is no disk file (Win32), states no size or ends within a few pages is read
/// whole first, so that the bytes it really holds are settled before the destination is
/// touched. On POSIX an existing file keeps its mode, a new one takes the permission bits
/// less the umask, as cp gives them, and a reflink is tried before any space is reserved
/// where the file does not shrink. On Win32 the destination takes what CopyFileW gave it:
/// the source's attributes (read-only, hidden, system, archive, not-indexed, temporary)
/// and last-write time, set after the data; neither alternate streams nor the security
/// descriptor are copied. An existing read-only or hidden destination is refused with
/// code 5, a source directory with code 5, and a destination that is the source under any
/// name with code 32, as CopyFileW refuses them.
Result<void, IoError> copy_file(std::string_view from, std::string_view to);

/// Renames from to to, replacing an existing file to.
Result<void, IoError> rename_path(std::string_view from, std::string_view to);

/// The invalid-input error, with the target's message, when path holds U+0000; success for
/// any other path. Every facility above asks it before it calls the system.
Result<void, IoError> refuse_nul(std::string_view path);

/// What each target supplies to the shared file-system unit.
namespace target {

/// The message of the error for a path that holds U+0000.
extern const std::string_view kNulPathMessage;

/// What entry_path puts between directory and a name: the separator, or nothing where the
/// directory text already ends the way a name may follow.
std::string_view separator_after(std::string_view directory);

}  // namespace target

}  // namespace kestrix::platform
