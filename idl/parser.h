// The interface language: a file of interfaces, each a list of methods with
// explicit codes, read into a model that the normal form and the generator
// both work from.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::idl {

// The lowest and highest code a method may take: 0 and everything from
// 0x01000000 up belong to the platform (the interface query, for one).
constexpr uint32_t kFirstMethodCode = 1;
constexpr uint32_t kLastMethodCode = 0x00FFFFFF;

enum class TypeKind { kI32, kI64, kBool, kF64, kS16, kS8, kBytes, kFd, kBinder, kInterface };

struct Type {
    TypeKind kind = TypeKind::kI32;
    // For kInterface: the interface's full name, as written.
    std::string interfaceName;
};

struct Parameter {
    Type type;
    std::string name;
};

struct Method {
    uint32_t code = 0;
    bool oneway = false;
    std::string name;
    std::vector<Parameter> in;
    std::vector<Parameter> out;
    int line = 0;
};

struct Interface {
    // "a.b.IName": the package parts, then the name.
    std::string name;
    // Sorted by code.
    std::vector<Method> methods;
    std::string file;
    int line = 0;

    std::vector<std::string> packageParts() const;
    std::string shortName() const;
};

// What is wrong with a file, and where: printed as "FILE:LINE: MESSAGE".
struct ParseError {
    std::string file;
    int line = 0;
    std::string message;

    std::string text() const;
};

// Reads one file's text. On success appends its interfaces to `interfaces`
// and returns true; otherwise sets `error` to the first fault found and
// leaves `interfaces` as it was.
bool parseFile(std::string_view file, std::string_view text, std::vector<Interface>* interfaces,
               ParseError* error);

// What only the whole set of files can show: an interface defined twice,
// or two that would be written to the same header. Errors are appended, on
// the line of the later definition.
void checkAcrossFiles(const std::vector<Interface>& interfaces, std::vector<ParseError>* errors);

// The spelling of a type in the language: "i32", or an interface's name.
std::string typeName(const Type& type);

}  // namespace quorlin::idl
