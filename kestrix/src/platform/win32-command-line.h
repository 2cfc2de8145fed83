// The command line that a Windows child receives: the one text from which its runtime, or
// the command interpreter, takes the arguments back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "process.h"

namespace kestrix::platform {

/// The command line for program and args: the program name in double quotes, then each
/// argument after one space. By the standard rule an argument is quoted when empty or
/// holding a space or tab, with backslashes doubled before a double quote (which gets one
/// more) and before a closing quote, so that the child splits the line back into exactly
/// args. By the interpreter rule the last argument instead stands verbatim inside one pair
/// of double quotes.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& args,
                                 ArgumentRule rule = ArgumentRule::standard);

}  // namespace kestrix::platform
