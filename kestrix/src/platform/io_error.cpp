/*
 * Turns an error into readable text. kind_description gives each error kind a fixed phrase.
 * IoError::text picks one of three texts by the form the error was built in: the system's message
 * with its code, the layer's own message, or that phrase.
 */
#include "io_error.h"

namespace kestrix {

// Every enumerator has its own case and there is no default, so a kind added to the enum without a
// case still reaches the return after the switch.
std::string_view kind_description(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::not_found:
      return "entity not found";
    case ErrorKind::permission_denied:
      return "permission denied";
    case ErrorKind::connection_refused:
      return "connection refused";
    case ErrorKind::connection_reset:
      return "connection reset";
    case ErrorKind::host_unreachable:
      return "host unreachable";
    case ErrorKind::network_unreachable:
      return "network unreachable";
    case ErrorKind::connection_aborted:
      return "connection aborted";
    case ErrorKind::not_connected:
      return "not connected";
    case ErrorKind::addr_in_use:
      return "address in use";
    case ErrorKind::addr_not_available:
      return "address not available";
    case ErrorKind::network_down:
      return "network down";
    case ErrorKind::broken_pipe:
      return "broken pipe";
    case ErrorKind::already_exists:
      return "entity already exists";
    case ErrorKind::would_block:
      return "operation would block";
    case ErrorKind::not_a_directory:
      return "not a directory";
    case ErrorKind::is_a_directory:
      return "is a directory";
    case ErrorKind::directory_not_empty:
      return "directory not empty";
    case ErrorKind::read_only_filesystem:
      return "read-only filesystem or storage medium";
    case ErrorKind::filesystem_loop:
      return "filesystem loop or indirection limit (e.g. symlink loop)";
    case ErrorKind::stale_network_file_handle:
      return "stale network file handle";
    case ErrorKind::invalid_input:
      return "invalid input parameter";
    case ErrorKind::invalid_data:
      return "invalid data";
    case ErrorKind::timed_out:
      return "timed out";
    case ErrorKind::write_zero:
      return "write zero";
    case ErrorKind::storage_full:
      return "no storage space";
    case ErrorKind::not_seekable:
      return "seek on unseekable file";
    case ErrorKind::quota_exceeded:
      return "quota exceeded";
    case ErrorKind::file_too_large:
      return "file too large";
    case ErrorKind::resource_busy:
      return "resource busy";
    case ErrorKind::executable_file_busy:
      return "executable file busy";
    case ErrorKind::deadlock:
      return "deadlock";
    case ErrorKind::crosses_devices:
      return "cross-device link or rename";
    case ErrorKind::too_many_links:
      return "too many links";
    case ErrorKind::invalid_filename:
      return "invalid filename";
    case ErrorKind::argument_list_too_long:
      return "argument list too long";
    case ErrorKind::interrupted:
      return "operation interrupted";
    case ErrorKind::unsupported:
      return "unsupported";
    case ErrorKind::unexpected_eof:
      return "unexpected end of file";
    case ErrorKind::out_of_memory:
      return "out of memory";
    case ErrorKind::in_progress:
      return "in progress";
    case ErrorKind::other:
      return "other error";
    case ErrorKind::uncategorized:
      return "uncategorized error";
  }
  // Reached only for a value outside the named enumerators, such as one cast from an integer; it
  // reads like uncategorized.
  return "uncategorized error";
}

std::string IoError::text() const {
  switch (form_) {
    case Form::os:
      // The system message comes first and the numeric code is appended. For code 13 whose system
      // message is M, the text is "M (os error 13)".
      return system_message(code_) + " (os error " + std::to_string(code_) + ")";
    case Form::message:
      // The stored message is returned as is, without the kind's phrase.
      return message_;
    // A bare error falls out of the switch to the kind's phrase. For example, bare(not_found)
    // reads "entity not found".
    case Form::bare:
      break;
  }
  return std::string(kind_description(kind_));
}

}  // namespace kestrix
