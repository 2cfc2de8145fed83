// What both targets share of the process-wide facilities: the form of the system's error
// messages.
#include "system.h"

#include "io_error.h"

namespace kestrix {

std::string system_message(int32_t code) {
  // Both systems end some texts with a line end, which the error text around it must not
  // carry.
  std::string message = platform::target::os_message(code);
  while (!message.empty() &&
         (message.back() == ' ' || message.back() == '\t' || message.back() == '\n' ||
          message.back() == '\r' || message.back() == '\f')) {
    message.pop_back();
  }
  return message;
}

}  // namespace kestrix
