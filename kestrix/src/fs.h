// The fs operation group and the helpers its operations share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "envelope.h"
#include "json.h"
#include "platform/fs.h"
#include "platform/io_error.h"

namespace kestrix {

/// Performs the fs operation op with params; its data or its ToolError
/// ("EXECUTION_ERROR" "unimplemented fs op: <op>" for an op the group does not have).
Result<Value> op_fs(std::string_view op, const Value& params);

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

}  // namespace kestrix
