// The fs file operations, and the file-system helpers that they and the directory walk
// (walk.h) share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "envelope.h"
#include "json.h"
#include "platform/fs.h"
#include "platform/io_error.h"

namespace kestrix {

/// The ToolError of a failed file-system call: "PATH_NOT_FOUND" or "PERMISSION_DENIED"
/// (not retryable) with the error text, else a retryable "EXECUTION_ERROR" with the kind
/// description, ": " and the error text.
ToolError fs_err(IoError error);

/// The text under which a path the caller named is reported: its canonical absolute form
/// when the system resolves it, else path unchanged; never fails.
std::string display_path(std::string_view path);

/// Whole seconds since 1970 of a file time, the fraction dropped; 0 before 1970.
uint64_t file_time_secs(platform::FileTime time);

/// The creation time of metadata in whole seconds since 1970; 0 before 1970.
uint64_t ctime_secs(const platform::Metadata& metadata);

/// The last-write time of metadata in whole seconds since 1970; 0 before 1970.
uint64_t mtime_secs(const platform::Metadata& metadata);

/// The data of fs read for params, or "INVALID_PARAMS" or the ToolError of fs_err.
Result<Value, ToolError> fs_read(const Value& params);

/// The data of fs write for params, or "INVALID_PARAMS" or the ToolError of fs_err.
Result<Value, ToolError> fs_write(const Value& params);

/// The data of fs delete for params (a directory removed with its tree), or fs_err's.
Result<Value, ToolError> fs_delete(const Value& params);

/// The data of fs stat for params, or the ToolError of fs_err.
Result<Value, ToolError> fs_stat(const Value& params);

/// The data of fs mkdir for params (missing ancestors made unless parents is false), or
/// the ToolError of fs_err.
Result<Value, ToolError> fs_mkdir(const Value& params);

/// The data of fs copy for params, or the ToolError of fs_err.
Result<Value, ToolError> fs_copy(const Value& params);

/// The data of fs move for params, or the ToolError of fs_err.
Result<Value, ToolError> fs_move(const Value& params);

}  // namespace kestrix
