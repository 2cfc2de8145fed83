// The proc operation group: the process list from tasklist, one process's details, and
// ending a process through taskkill.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "envelope.h"
#include "json.h"

namespace kestrix {

/// Most entries a process list holds; the listing's first ones are kept.
inline constexpr size_t kProcessListLimit = 200;

/// Most characters (Unicode scalar values) of tasklist's list view that detail reports.
inline constexpr size_t kDetailLimit = 1000;

/// The process list {count, processes} of the running processes whose names contain
/// filter (compared lower-cased; none keeps all), or the ToolError of running tasklist.
Result<Value, ToolError> proc_list(std::optional<std::string_view> filter);

/// {count, note} of the unfiltered process list, or the ToolError of proc_list.
Result<Value, ToolError> proc_stats();

/// {pid, raw}: the first kDetailLimit characters of tasklist's list view of pid, or the
/// ToolError of running tasklist.
Result<Value, ToolError> proc_detail(uint64_t pid);

/// {killed, pid} once taskkill has run for pid, whatever it answered, or the ToolError of
/// running taskkill.
Result<Value, ToolError> proc_kill(uint64_t pid);

/// The process list read from tasklist's comma-separated output: one {name, pid} entry
/// per usable line, in order, filtered as proc_list filters, at most kProcessListLimit.
Value parse_tasklist_csv(std::string_view output, std::optional<std::string_view> filter);

/// A process id field: an optional "+" and ASCII digits up to 18446744073709551615;
/// none for anything else.
std::optional<uint64_t> parse_pid_field(std::string_view field);

/// The first limit Unicode scalar values of UTF-8 text (the whole text when shorter).
std::string_view cut_scalar_values(std::string_view text, size_t limit);

}  // namespace kestrix
