// C++ for an interface: a proxy that calls it and a service base class that
// serves it, as a header and a source file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "parser.h"

namespace quorlin::idl {

struct GeneratedFile {
    std::string name;  // "IName.h", "IName.cpp"
    std::string text;
};

// The header and the source for `interface`, in that order. `sourceName`
// is the file it came from, named in the files' first line.
std::vector<GeneratedFile> generate(const Interface& interface, std::string_view sourceName);

}  // namespace quorlin::idl
