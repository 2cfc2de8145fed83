// The reading of a child's pipes, shared by every target: each target supplies only the
// single read (PipeReader::read) and the wait on two pipes (PipePair::read_some), so the
// loops and their buffer sizes exist once.
#include "process.h"

#include <vector>

namespace kestrix::platform {

std::optional<IoError> read_to_end(PipeReader& pipe, std::string& bytes) {
  std::optional<IoError> failure;
  for (;;) {
    size_t used = bytes.size();
    bytes.resize(used + kPipeChunk);
    size_t count = 0;
    failure = pipe.read(bytes.data() + used, kPipeChunk, count);
    bytes.resize(used + count);
    if (failure || count == 0) break;
  }
  pipe.close();
  return failure;
}

std::optional<IoError> read_both(PipeReader& out, PipeReader& err, std::string& out_bytes,
                                 std::string& err_bytes) {
  std::optional<IoError> failure;
  {
    // On the heap: the caller's stack limit may be smaller than one chunk. Declared before
    // the pair, so they outlast any read it still has in flight.
    std::vector<char> out_buffer(kPipeChunk);
    std::vector<char> err_buffer(kPipeChunk);
    PipeReader* pipes[2] = {&out, &err};
    std::string* sinks[2] = {&out_bytes, &err_bytes};
    const std::vector<char>* buffers[2] = {&out_buffer, &err_buffer};
    PipePair pair(out, err, out_buffer, err_buffer);
    while (out.is_open() || err.is_open()) {
      int which = 0;
      size_t count = 0;
      failure = pair.read_some(which, count);
      if (failure) break;
      if (count == 0) {
        pipes[which]->close();
      } else {
        sinks[which]->append(buffers[which]->data(), count);
      }
    }
  }
  out.close();
  err.close();
  return failure;
}

}  // namespace kestrix::platform
