/*
 * Builds the normal form by joining one methodLine per method; each renders code, oneway mark and
 * name, then parameterList's "TYPE NAME" pairs via typeName.
 */
#include "normal_form.h"

namespace quorlin::idl {
namespace {

std::string parameterList(const std::vector<Parameter>& parameters) {
    std::string list = "(";
    for (size_t i = 0; i < parameters.size(); ++i) {
        if (i > 0) {
            list += ", ";
        }
        list += typeName(parameters[i].type) + " " + parameters[i].name;
    }
    return list + ")";
}

}  // namespace

std::string methodLine(const Method& method) {
    std::string line = std::to_string(method.code) + " ";
    if (method.oneway) {
        line += "oneway ";
    }
    line += method.name + parameterList(method.in);
    // An empty out list writes no arrow, so "-> ()" and no arrow at all give the same line.
    if (!method.out.empty()) {
        line += " -> " + parameterList(method.out);
    }
    return line;
}

std::string normalForm(const Interface& interface) {
    std::string text = "interface " + interface.name + "\n";
    for (const Method& method : interface.methods) {
        text += "  " + methodLine(method) + "\n";
    }
    return text;
}

}  // namespace quorlin::idl
