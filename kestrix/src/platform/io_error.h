// The one failure value of every platform facility, the same on every target: an error
// kind plus the system's code, a message of the layer's own, or nothing more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrix {

enum class ErrorKind {
  not_found,
  permission_denied,
  connection_refused,
  connection_reset,
  host_unreachable,
  network_unreachable,
  connection_aborted,
  not_connected,
  addr_in_use,
  addr_not_available,
  network_down,
  broken_pipe,
  already_exists,
  would_block,
  not_a_directory,
  is_a_directory,
  directory_not_empty,
  read_only_filesystem,
  filesystem_loop,
  stale_network_file_handle,
  invalid_input,
  invalid_data,
  timed_out,
  write_zero,
  storage_full,
  not_seekable,
  quota_exceeded,
  file_too_large,
  resource_busy,
  executable_file_busy,
  deadlock,
  crosses_devices,
  too_many_links,
  invalid_filename,
  argument_list_too_long,
  interrupted,
  unsupported,
  unexpected_eof,
  out_of_memory,
  in_progress,
  other,
  uncategorized,
};

/// The fixed description of kind, such as "entity not found".
std::string_view kind_description(ErrorKind kind);

/// The kind of a system error code on this target (errno on POSIX, GetLastError() on
/// Windows); "uncategorized error" for a code no kind claims.
ErrorKind kind_of_os_code(int32_t code);

/// The system's message for code, trailing white space removed.
std::string system_message(int32_t code);

class IoError;

/// Whether error only says that the system ran short of memory or descriptors: nothing
/// about the path it was raised for.
bool is_shortage(const IoError& error);

class IoError {
 public:
  /// An error the system reported with code.
  static IoError os(int32_t code) { return IoError(kind_of_os_code(code), code, {}, Form::os); }
  /// An error the layer raises itself, with a fixed message.
  static IoError with_message(ErrorKind kind, std::string_view message) {
    return IoError(kind, 0, std::string(message), Form::message);
  }
  /// An error that is its kind alone.
  static IoError bare(ErrorKind kind) { return IoError(kind, 0, {}, Form::bare); }

  ErrorKind kind() const { return kind_; }
  std::optional<int32_t> os_code() const {
    return form_ == Form::os ? std::optional<int32_t>(code_) : std::nullopt;
  }

  /// The error text: "<system message> (os error N)", the message, or the kind description.
  std::string text() const;

 private:
  enum class Form { os, message, bare };
  IoError(ErrorKind kind, int32_t code, std::string message, Form form)
      : kind_(kind), code_(code), message_(std::move(message)), form_(form) {}

  ErrorKind kind_;
  int32_t code_;
  std::string message_;
  Form form_;
};

}  // namespace kestrix
