#include <cstring>
#include <new>
#include <stdexcept>

#include "fs.h"

namespace kestrix::platform {

namespace {

// Small enough to stay in the processor's cache between its read and its inspection.
constexpr size_t kPiece = 512 * 1024;

}  // namespace

Result<FileBytes, IoError> read_whole(uint64_t expected, const ReadSome& read_some,
                                      const Arrived& arrived, uint64_t bound) {
  FileBytes bytes;
  size_t capacity = 0;
  try {
    if (expected > bound) expected = bound;
    // One byte more than the size, so the read that sees the end needs no growth.
    if (expected >= SIZE_MAX) throw std::bad_alloc();
    capacity = static_cast<size_t>(expected) + 1;
    bytes.data.reset(new char[capacity]);
    for (;;) {
      if (bytes.size > bound) break;
      if (bytes.size == capacity) {
        size_t grown = capacity < 8192 ? 8192 : capacity * 2;
        if (grown < capacity) throw std::bad_alloc();
        std::unique_ptr<char[]> larger(new char[grown]);
        std::memcpy(larger.get(), bytes.data.get(), bytes.size);
        bytes.data = std::move(larger);
        capacity = grown;
      }
      size_t room = capacity - bytes.size;
      if (bound - bytes.size < room) room = static_cast<size_t>(bound - bytes.size) + 1;
      Result<size_t, IoError> got =
          read_some(bytes.data.get() + bytes.size, room < kPiece ? room : kPiece);
      if (!got.ok()) return got.error();
      if (got.value() == 0) break;
      bytes.size += got.value();
      if (arrived) arrived(bytes.view());
    }
  } catch (const std::bad_alloc&) {
    return IoError::bare(ErrorKind::out_of_memory);
  }
  return bytes;
}

}  // namespace kestrix::platform
