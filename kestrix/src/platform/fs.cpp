// What both targets share of the file-system facilities: the refusal of a path holding
// U+0000, the joining of a name onto a directory and the answers built on the metadata
// query. Each target supplies its message and its separator rule.
#include "fs.h"

namespace kestrix::platform {

Result<void, IoError> refuse_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return IoError::with_message(ErrorKind::invalid_input, target::kNulPathMessage);
  }
  return {};
}

std::string entry_path(std::string_view directory, std::string_view name) {
  std::string_view separator = target::separator_after(directory);
  std::string joined;
  joined.reserve(directory.size() + separator.size() + name.size());
  joined.append(directory);
  joined.append(separator);
  joined.append(name);
  return joined;
}

bool is_directory(std::string_view path) {
  Result<Metadata, IoError> m = metadata(path);
  return m.ok() && m.value().is_dir;
}

}  // namespace kestrix::platform
