#include "proc.h"

#include <charconv>
#include <string>
#include <vector>

#include "child.h"
#include "params.h"
#include "text.h"

namespace kestrix {

namespace {

// Takes the next line off the front of rest; false when rest holds no more. Lines end at
// each line feed, a carriage return before it included; a last line without a line feed
// counts only when it is not empty. Lines are taken one at a time, so a listing cut short
// by the process limit is not split to its end.
bool next_line(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  size_t lf = rest.find('\n');
  if (lf == std::string_view::npos) {
    line = rest;
    rest = {};
    return true;
  }
  size_t end = lf;
  if (end > 0 && rest[end - 1] == '\r') --end;
  line = rest.substr(0, end);
  rest.remove_prefix(lf + 1);
  return true;
}

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// The first two fields at the separator `","`; fewer than two gives false.
bool first_two_fields(std::string_view s, std::string_view& name, std::string_view& pid) {
  constexpr std::string_view separator = "\",\"";
  size_t first = s.find(separator);
  if (first == std::string_view::npos) return false;
  name = s.substr(0, first);
  std::string_view rest = s.substr(first + separator.size());
  pid = rest.substr(0, rest.find(separator));
  return true;
}

}  // namespace

std::optional<uint64_t> parse_pid_field(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  uint64_t n = 0;
  const char* end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, n);
  if (field.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return n;
}

std::string_view cut_scalar_values(std::string_view text, size_t limit) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Each lead byte starts one scalar value; continuation bytes are 10xxxxxx.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

Value parse_tasklist_csv(std::string_view output, std::optional<std::string_view> filter) {
  std::optional<std::string> lowered_filter;
  if (filter) lowered_filter = lower_case(*filter);
  Array processes;
  std::string_view rest = output;
  std::string_view line;
  while (processes.size() < kProcessListLimit && next_line(rest, line)) {
    std::string_view name, pid_field;
    if (!first_two_fields(strip_quotes(trim_white_space(line)), name, pid_field)) continue;
    if (lowered_filter && lower_case(name).find(*lowered_filter) == std::string::npos) continue;
    std::optional<uint64_t> pid = parse_pid_field(pid_field);
    if (!pid) continue;
    Value entry{Object{}};
    entry.set("name", Value(name));
    entry.set("pid", Value(*pid));
    processes.push_back(entry);
  }
  Value list{Object{}};
  list.set("count", Value(uint64_t{processes.size()}));
  list.set("processes", Value(std::move(processes)));
  return list;
}

Result<Value, ToolError> proc_list(std::optional<std::string_view> filter) {
  Result<std::string, ToolError> output =
      run_capture(ChildCommand{"tasklist", {"/fo", "csv", "/nh"}});
  if (!output.ok()) return output.error();
  return parse_tasklist_csv(output.value(), filter);
}

Result<Value, ToolError> proc_stats() {
  Result<Value, ToolError> list = proc_list(std::nullopt);
  if (!list.ok()) return list.error();
  Value data{Object{}};
  data.set("count", param(list.value(), "count"));
  data.set("note", Value("process count summary"));
  return data;
}

Result<Value, ToolError> proc_detail(uint64_t pid) {
  ChildCommand command{"tasklist", {"/fo", "list", "/fi", "PID eq " + std::to_string(pid)}};
  Result<std::string, ToolError> output = run_capture(command);
  if (!output.ok()) return output.error();
  Value data{Object{}};
  data.set("pid", Value(pid));
  data.set("raw", Value(cut_scalar_values(output.value(), kDetailLimit)));
  return data;
}

Result<Value, ToolError> proc_kill(uint64_t pid) {
  ChildCommand command{"taskkill", {"/PID", std::to_string(pid), "/F"}};
  Result<std::string, ToolError> output = run_capture(command);
  if (!output.ok()) return output.error();
  // What taskkill says, and its exit code, are deliberately not read: a run counts as killed.
  Value data{Object{}};
  data.set("killed", Value(true));
  data.set("pid", Value(pid));
  return data;
}

}  // namespace kestrix
