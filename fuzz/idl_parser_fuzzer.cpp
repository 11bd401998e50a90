// Any text as an interface file: the parser never crashes, a fault names a
// line of the file and shows no control character, and what it accepts
// has a normal form that reads back as itself and generates C++.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "generator.h"
#include "normal_form.h"
#include "parser.h"

namespace {

using namespace quorlin::idl;

bool hasControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        return static_cast<unsigned char>(c) < ' ' || static_cast<unsigned char>(c) >= 0x7F;
    });
}

void checkRoundTrip(const Interface& interface) {
    const std::string form = normalForm(interface);
    std::vector<Interface> again;
    ParseError error;
    FUZZ_CHECK(parseFile("normal.qidl", form, &again, &error));
    FUZZ_CHECK(again.size() == 1);
    FUZZ_CHECK(normalForm(again[0]) == form);
    const std::vector<GeneratedFile> files = generate(interface, "fuzz.qidl");
    FUZZ_CHECK(files.size() == 2);
    FUZZ_CHECK(files[0].name == interface.shortName() + ".h");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<Interface> interfaces;
    ParseError error;
    if (!parseFile("fuzz.qidl", text, &interfaces, &error)) {
        const auto lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
        FUZZ_CHECK(interfaces.empty());
        FUZZ_CHECK(error.line >= 1 && error.line <= lines);
        FUZZ_CHECK(error.text().rfind("fuzz.qidl:" + std::to_string(error.line) + ": ", 0) == 0);
        FUZZ_CHECK(!hasControlCharacter(error.message));
        return 0;
    }
    std::vector<ParseError> errors;
    checkAcrossFiles(interfaces, &errors);
    for (const Interface& interface : interfaces) {
        checkRoundTrip(interface);
    }
    return 0;
}
