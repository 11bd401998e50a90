// Typed call arguments: the words after CODE turned into parcel entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "entry.h"
#include "quorlin/parcel.h"

namespace quorlin::tool {

// A number from the command line, read as atoi reads it but without its
// undefined behaviour: strtol's value (leading blanks and a sign accepted,
// reading stops at the first non-digit, saturating when out of range)
// truncated to 32 bits, so "4294967295" is -1. Never rejected; no digits is 0.
int32_t parseNumber(const char* text);

// Absent: the int32 -1; present: the text as a string16.
void writeOptionalString(Parcel& parcel, const std::optional<std::string>& text);

// Appends the arguments from the cursor on. A wrong argument is reported,
// sets the exit status and showUsage, and ends the appending; what was
// written before it stays.
void appendCallArguments(Invocation& run, Parcel& data);

}  // namespace quorlin::tool
