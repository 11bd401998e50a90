// The normal form of an interface: its contract and nothing else, one text
// for every file that means the same. A service answers DESCRIBE_CODE with
// it, so that a caller can tell whether both sides were built from the
// same interface.
#pragma once

#include <string>

#include "parser.h"

namespace quorlin::idl {

// "interface NAME\n", then per method in code order, indented by two
// spaces, "CODE [oneway ]NAME(TYPE NAME, ...)" with " -> (TYPE NAME, ...)"
// when it answers something, and "\n". Codes are decimal; comments, blank
// lines and spacing are gone.
std::string normalForm(const Interface& interface);

// One method's line, without the indent and the newline.
std::string methodLine(const Method& method);

}  // namespace quorlin::idl
