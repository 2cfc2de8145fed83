// What every target shares of child processes: the hand-over of a pipe end, the keeping of
// a child's exit status and the reading of its pipes. Each target supplies only the single
// read (PipeReader::read), the look at the child (ChildProcess::await_exit) and the wait
// on two pipes (PipePair::read_some), so the loops and their buffer sizes exist once.
#include "process.h"

#include <vector>

namespace kestrix::platform {

PipeReader& PipeReader::operator=(PipeReader&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = other.handle_;
    other.handle_ = kNoHandle;
  }
  return *this;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : process_(other.process_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      collected_(other.collected_),
      exit_code_(other.exit_code_),
      exit_watch_(other.exit_watch_) {
  other.process_ = kNoHandle;
  other.exit_watch_ = kNoHandle;
}

ChildStatus ChildProcess::poll() {
  return collect(false);
}

ChildStatus ChildProcess::wait() {
  return collect(true);
}

ChildStatus ChildProcess::collect(bool block) {
  // A collected child's status is kept: on POSIX its pid may already be another process's.
  if (collected_) return {ChildStatus::State::exited, exit_code_, std::nullopt};
  ChildStatus status = await_exit(block);
  if (status.state == ChildStatus::State::exited) {
    collected_ = true;
    exit_code_ = status.exit_code;
  }
  return status;
}

Result<void, IoError> read_to_end(PipeReader& pipe, std::string& bytes) {
  Result<void, IoError> outcome;
  for (;;) {
    size_t used = bytes.size();
    bytes.resize(used + kPipeChunk);
    size_t count = 0;
    outcome = pipe.read(bytes.data() + used, kPipeChunk, count);
    bytes.resize(used + count);
    if (!outcome.ok() || count == 0) break;
  }
  pipe.close();
  return outcome;
}

Result<void, IoError> read_both(PipeReader& out, PipeReader& err, std::string& out_bytes,
                                std::string& err_bytes) {
  Result<void, IoError> outcome;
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
      outcome = pair.read_some(which, count);
      if (!outcome.ok()) break;
      if (count == 0) {
        pipes[which]->close();
      } else {
        sinks[which]->append(buffers[which]->data(), count);
      }
    }
  }
  out.close();
  err.close();
  return outcome;
}

}  // namespace kestrix::platform
