/*
 * Turns interface text into Interface values line by line. Each line loses its '#' comment and is
 * split into tokens. It is then read either as an "interface PACKAGE.NAME" header that opens a new
 * interface, or as a method added to the last one opened. Names are checked against C++ keywords
 * and the generated code's own names, and codes and names must be unique within an interface. The
 * first fault stops the file and is reported with its line number, while checkAcrossFiles looks
 * for clashes between interfaces of all files.
 */
#include "parser.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <utility>

namespace quorlin::idl {
namespace {

// Words that the generated C++ could not use as a name: the language's
// keywords and alternative tokens.
constexpr std::string_view kCppKeywords[] = {
    "alignas",       "alignof",     "and",
    "and_eq",        "asm",         "auto",
    "bitand",        "bitor",       "bool",
    "break",         "case",        "catch",
    "char",          "char8_t",     "char16_t",
    "char32_t",      "class",       "compl",
    "concept",       "const",       "consteval",
    "constexpr",     "constinit",   "const_cast",
    "continue",      "co_await",    "co_return",
    "co_yield",      "decltype",    "default",
    "delete",        "do",          "double",
    "dynamic_cast",  "else",        "enum",
    "explicit",      "export",      "extern",
    "false",         "float",       "for",
    "friend",        "goto",        "if",
    "inline",        "int",         "long",
    "mutable",       "namespace",   "new",
    "noexcept",      "not",         "not_eq",
    "nullptr",       "operator",    "or",
    "or_eq",         "private",     "protected",
    "public",        "register",    "reinterpret_cast",
    "requires",      "return",      "short",
    "signed",        "sizeof",      "static",
    "static_assert", "static_cast", "struct",
    "switch",        "template",    "this",
    "thread_local",  "throw",       "true",
    "try",           "typedef",     "typeid",
    "typename",      "union",       "unsigned",
    "using",         "virtual",     "void",
    "volatile",      "wchar_t",     "while",
    "xor",           "xor_eq",      "final",
    "override",      "import",      "module",
    "NULL",
};

// Names the generated code gives types and namespaces it uses where
// parameters and methods are declared: a name in the language so spelled
// would hide them.
constexpr std::string_view kGeneratedTypeNames[] = {
    "status_t", "String16", "sp",       "IBinder", "UniqueFd", "int32_t",
    "int64_t",  "uint8_t",  "uint32_t", "std",     "quorlin",
};

// Members of the generated classes and of those they derive from, which
// a method so named would hide or clash with.
constexpr std::string_view kGeneratedMemberNames[] = {
    "binder",           "caller",    "descriptor",     "interfaceDescription", "onTransaction",
    "onInterfaceQuery", "transact",  "transactWithin", "sendTransaction",      "linkToDeath",
    "unlinkToDeath",    "incStrong", "decStrong",      "tryIncStrong",         "getStrongCount",
};

// Linear search with std::find; N is deduced from the array, so any of the three word tables can
// be passed.
template <size_t N>
bool isOneOf(std::string_view word, const std::string_view (&words)[N]) {
    return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

// One table serves both directions: parseType looks a spelling up by name and typeName looks a
// kind up by kind, which works because each kind appears once.
struct BuiltinType {
    std::string_view name;
    TypeKind kind;
};
constexpr BuiltinType kBuiltinTypes[] = {
    {"i32", TypeKind::kI32},     {"i64", TypeKind::kI64}, {"bool", TypeKind::kBool},
    {"f64", TypeKind::kF64},     {"s16", TypeKind::kS16}, {"s8", TypeKind::kS8},
    {"bytes", TypeKind::kBytes}, {"fd", TypeKind::kFd},   {"binder", TypeKind::kBinder},
};

// kEnd closes every successfully tokenized line, so a reader always has a last token to stop on.
enum class TokenKind { kWord, kNumber, kOpen, kClose, kComma, kArrow, kEnd };

struct Token {
    TokenKind kind = TokenKind::kEnd;
    std::string_view text;
};

bool isWordStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isWordChar(char c) {
    return isWordStart(c) || isDigit(c);
}
// Lines never hold '\n', since parseFile splits on it; '\r' counts as blank, so CRLF files read
// the same as LF files.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// A character as a message may show it: control characters and bytes
// beyond ASCII as \xHH, so that no message writes them to a terminal.
std::string shown(char c) {
    // A space is shown as \x20 too, and a byte above 0x7F fails this test whether char is signed
    // or not.
    if (c > ' ' && c < 0x7F) {
        return std::string(1, c);
    }
    char text[8];
    // Casting through uint8_t first keeps a signed byte such as 0xE9 from printing as FFFFFFE9;
    // "\xE9" needs five of the eight chars.
    std::snprintf(text, sizeof(text), "\\x%02X", static_cast<unsigned>(static_cast<uint8_t>(c)));
    return text;
}

std::string quoted(std::string_view text) {
    std::string result = "'";
    result.append(text);
    result += '\'';
    return result;
}

// Holds one line's fault; parseFile makes a fresh one per line, so failed() says whether that line
// went wrong.
class LineError {
  public:
    bool failed() const { return !mMessage.empty(); }
    const std::string& message() const { return mMessage; }
    // Keeps the first fault: what follows it is usually its echo.
    bool fail(std::string message) {
        if (mMessage.empty()) {
            mMessage = std::move(message);
        }
        // Always false, so a parsing function can end with "return error->fail(...)".
        return false;
    }

  private:
    std::string mMessage;
};

// Splits one line (its comment already cut) into tokens. A word is a name
// or a dotted name: letters, digits and '_', with single dots between parts.
bool tokenize(std::string_view line, std::vector<Token>* tokens, LineError* error) {
    size_t at = 0;
    while (at < line.size()) {
        const char c = line[at];
        if (isBlank(c)) {
            ++at;
            continue;
        }
        const size_t start = at;
        if (isWordStart(c)) {
            // A dot joins only when a letter or '_' follows it. So "a.b" is one word, while in
            // "a.1" or "a..b" the word stops before the dot, and the dot then fails as an
            // unexpected character.
            while (at < line.size() &&
                   (isWordChar(line[at]) ||
                    (line[at] == '.' && at + 1 < line.size() && isWordStart(line[at + 1])))) {
                ++at;
            }
            tokens->push_back({TokenKind::kWord, line.substr(start, at - start)});
        } else if (isDigit(c)) {
            // Numbers take letters too, so "0x1F" is one token and "12abc" reaches parseCode,
            // which rejects it.
            while (at < line.size() && isWordChar(line[at])) {
                ++at;
            }
            tokens->push_back({TokenKind::kNumber, line.substr(start, at - start)});
        } else if (c == '(' || c == ')' || c == ',') {
            ++at;
            const TokenKind kind = c == '('   ? TokenKind::kOpen
                                   : c == ')' ? TokenKind::kClose
                                              : TokenKind::kComma;
            tokens->push_back({kind, line.substr(start, 1)});
        } else if (c == '-' && at + 1 < line.size() && line[at + 1] == '>') {
            at += 2;
            tokens->push_back({TokenKind::kArrow, line.substr(start, 2)});
        } else {
            return error->fail("unexpected character '" + shown(c) + "'");
        }
    }
    // On a blank or comment-only line this is the only token, which parseFile uses to skip the
    // line.
    tokens->push_back({TokenKind::kEnd, {}});
    return true;
}

std::string describe(const Token& token) {
    return token.kind == TokenKind::kEnd ? "the end of the line" : quoted(token.text);
}

// A name the generated C++ declares as it is: a parameter, a method, a
// namespace or a class.
bool checkName(std::string_view name, std::string_view what, LineError* error) {
    // Tokens may be dotted words, so this rejects a name like "a.b" used where one C++ identifier
    // is declared.
    if (name.find('.') != std::string_view::npos) {
        return error->fail(std::string(what) + " " + quoted(name) + " must be a plain name");
    }
    if (isOneOf(name, kCppKeywords)) {
        return error->fail(std::string(what) + " " + quoted(name) +
                           " is a C++ keyword: choose another name");
    }
    // Leading '_' or any "__" is refused, e.g. "_x" or "a__b".
    if (name.front() == '_' || name.find("__") != std::string_view::npos ||
        isOneOf(name, kGeneratedTypeNames)) {
        return error->fail(std::string(what) + " " + quoted(name) +
                           " is reserved for the generated code: choose another name");
    }
    return true;
}

// "a.b.c" gives {"a", "b", "c"}; a name with no dot gives one part, the whole name.
std::vector<std::string_view> splitDots(std::string_view name) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', start)) {
        parts.push_back(name.substr(start, dot - start));
        start = dot + 1;
    }
    parts.push_back(name.substr(start));
    return parts;
}

// An interface's full name: a package of one part or more, then the name,
// each a name C++ can use.
bool checkInterfaceName(std::string_view name, LineError* error) {
    const std::vector<std::string_view> parts = splitDots(name);
    // Fewer than two parts means no package: "ICounter" fails, "example.ICounter" passes.
    if (parts.size() < 2) {
        return error->fail(quoted(name) +
                           " is not an interface name: write PACKAGE.NAME, e.g. example.ICounter");
    }
    for (const std::string_view part : parts) {
        if (!checkName(part, "name part", error)) {
            return false;
        }
    }
    return true;
}

// Reads one line's tokens in order.
class LineReader {
  public:
    LineReader(const std::vector<Token>& tokens, LineError* error)
        : mTokens(tokens), mError(error) {}

    const Token& peek() const { return mTokens[mAt]; }
    // Returns the current token and advances, but never beyond the last one (kEnd), so reading
    // past the end keeps returning kEnd.
    const Token& next() { return mTokens[mAt < mTokens.size() - 1 ? mAt++ : mAt]; }
    bool accept(TokenKind kind) {
        if (peek().kind != kind) {
            return false;
        }
        next();
        return true;
    }
    // On a mismatch nothing is consumed; the message names what was found instead.
    bool expect(TokenKind kind, std::string_view what) {
        if (accept(kind)) {
            return true;
        }
        return mError->fail("expected " + std::string(what) + ", found " + describe(peek()));
    }
    LineError* error() { return mError; }

  private:
    // Held by reference: the reader must not outlive the token vector, and parseFile keeps both
    // within one loop pass.
    const std::vector<Token>& mTokens;
    size_t mAt = 0;
    LineError* mError;
};

bool parseCode(std::string_view text, uint32_t* code, LineError* error) {
    uint64_t value = 0;
    // Hex only with digits after the prefix: "0x" alone is read as decimal and fails on 'x', while
    // "0x1F" gives 31.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const unsigned base = hex ? 16 : 10;
    for (const char c : text.substr(hex ? 2 : 0)) {
        unsigned digit;
        if (isDigit(c)) {
            digit = static_cast<unsigned>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return error->fail(quoted(text) + " is not a method code: write a number");
        }
        // Past the range already: stop before the value can overflow.
        value = std::min<uint64_t>(value * base + digit, uint64_t{kLastMethodCode} + 1);
    }
    if (value < kFirstMethodCode || value > kLastMethodCode) {
        return error->fail("code " + std::string(text) +
                           " is out of range: a method's code is from 1 to 0x00FFFFFF");
    }
    *code = static_cast<uint32_t>(value);
    return true;
}

bool parseType(std::string_view word, Type* type, LineError* error) {
    // Built-in spellings are tried first, so "bool" works as a type although checkName refuses it
    // as a name.
    for (const BuiltinType& builtin : kBuiltinTypes) {
        if (word == builtin.name) {
            type->kind = builtin.kind;
            return true;
        }
    }
    // An undotted unknown word such as "int" cannot be an interface, so the message lists the
    // built-ins.
    if (word.find('.') == std::string_view::npos) {
        return error->fail("unknown type " + quoted(word) +
                           ": i32 i64 bool f64 s16 s8 bytes fd binder, or an interface name");
    }
    if (!checkInterfaceName(word, error)) {
        return false;
    }
    type->kind = TypeKind::kInterface;
    type->interfaceName = std::string(word);
    return true;
}

// "(TYPE NAME, ...)", the opening parenthesis already read.
bool parseParameters(LineReader& reader, std::vector<Parameter>* parameters) {
    LineError* error = reader.error();
    // "()" ends the list at once, leaving it empty.
    if (reader.accept(TokenKind::kClose)) {
        return true;
    }
    do {
        const Token& typeToken = reader.peek();
        if (typeToken.kind != TokenKind::kWord) {
            return error->fail("expected a parameter type, found " + describe(typeToken));
        }
        reader.next();
        Parameter parameter;
        if (!parseType(typeToken.text, &parameter.type, error)) {
            return false;
        }
        const Token& nameToken = reader.peek();
        if (nameToken.kind != TokenKind::kWord) {
            return error->fail("expected a parameter name after " + quoted(typeToken.text) +
                               ", found " + describe(nameToken));
        }
        reader.next();
        if (!checkName(nameToken.text, "parameter name", error)) {
            return false;
        }
        parameter.name = std::string(nameToken.text);
        // Duplicates are sought only in this list; in and out are separate vectors, so "(i32 a) ->
        // (i32 a)" is accepted.
        for (const Parameter& earlier : *parameters) {
            if (earlier.name == parameter.name) {
                return error->fail("parameter name " + quoted(parameter.name) +
                                   " appears twice in one list");
            }
        }
        parameters->push_back(std::move(parameter));
    } while (reader.accept(TokenKind::kComma));
    // A missing comma fails here: "(i32 a i32 b)" reports "expected ',' or ')', found 'i32'".
    return reader.expect(TokenKind::kClose, "',' or ')'");
}

// "CODE [oneway] NAME(IN...) [-> (OUT...)]"
bool parseMethod(LineReader& reader, Method* method) {
    LineError* error = reader.error();
    const Token& codeToken = reader.peek();
    if (codeToken.kind != TokenKind::kNumber) {
        return error->fail("expected a method code or 'interface', found " + describe(codeToken));
    }
    reader.next();
    if (!parseCode(codeToken.text, &method->code, error)) {
        return false;
    }
    // "oneway" is taken as the flag wherever it follows the code, so "5 oneway()" fails for lack
    // of a name; a method so named must be written "5 oneway oneway()".
    if (reader.peek().kind == TokenKind::kWord && reader.peek().text == "oneway") {
        reader.next();
        method->oneway = true;
    }
    const Token& nameToken = reader.peek();
    if (nameToken.kind != TokenKind::kWord) {
        return error->fail("expected a method name, found " + describe(nameToken));
    }
    reader.next();
    if (!checkName(nameToken.text, "method name", error)) {
        return false;
    }
    // Checked for method names only; parameters may use these words.
    if (isOneOf(nameToken.text, kGeneratedMemberNames)) {
        return error->fail("method name " + quoted(nameToken.text) +
                           " is reserved for the generated code: choose another name");
    }
    method->name = std::string(nameToken.text);
    if (!reader.expect(TokenKind::kOpen, "'(' after the method name") ||
        !parseParameters(reader, &method->in)) {
        return false;
    }
    if (reader.accept(TokenKind::kArrow)) {
        if (!reader.expect(TokenKind::kOpen, "'(' after '->'") ||
            !parseParameters(reader, &method->out)) {
            return false;
        }
        // Checked after the out list is read, so a oneway method with "-> ()" still passes.
        if (method->oneway && !method->out.empty()) {
            return error->fail("oneway method " + quoted(method->name) +
                               " cannot answer: a one-way call has no reply");
        }
    }
    // Anything left after the lists is an error.
    return reader.expect(TokenKind::kEnd, "'->' or the end of the line");
}

bool parseInterfaceLine(LineReader& reader, Interface* interface) {
    LineError* error = reader.error();
    // parseFile only calls this once it has seen this word first.
    reader.next();  // "interface"
    const Token& nameToken = reader.peek();
    if (nameToken.kind != TokenKind::kWord) {
        return error->fail("expected an interface name after 'interface', found " +
                           describe(nameToken));
    }
    reader.next();
    if (!checkInterfaceName(nameToken.text, error)) {
        return false;
    }
    interface->name = std::string(nameToken.text);
    return reader.expect(TokenKind::kEnd, "the end of the line after the interface name");
}

// What a method's code and name must not share with the methods before it
// in the same interface.
bool checkUnique(const Interface& interface, const Method& method, LineError* error) {
    // For "example.ICounter" this refuses methods named "ICounterProxy" and "ICounterService".
    const std::string shortName = interface.shortName();
    if (method.name == shortName + "Proxy" || method.name == shortName + "Service") {
        return error->fail("method name " + quoted(method.name) +
                           " is the name of a generated class: choose another name");
    }
    // Only methods already accepted are compared, so the fault lands on the later line and names
    // the earlier one.
    for (const Method& earlier : interface.methods) {
        if (earlier.code == method.code) {
            return error->fail("code " + std::to_string(method.code) + " is already used by " +
                               quoted(earlier.name) + " on line " + std::to_string(earlier.line));
        }
        if (earlier.name == method.name) {
            return error->fail("method name " + quoted(method.name) + " is already used on line " +
                               std::to_string(earlier.line));
        }
    }
    return true;
}

std::string_view withoutComment(std::string_view line) {
    // With no '#', find gives npos and substr keeps the whole line; a '#' anywhere cuts the rest.
    return line.substr(0, line.find('#'));
}

}  // namespace

std::vector<std::string> Interface::packageParts() const {
    std::vector<std::string> parts;
    for (const std::string_view part : splitDots(name)) {
        parts.emplace_back(part);
    }
    // The last part is the short name; "a.b.ICounter" gives {"a", "b"}. splitDots always returns
    // one part or more.
    parts.pop_back();
    return parts;
}

std::string Interface::shortName() const {
    // With no dot, npos + 1 wraps to 0 and the whole name is returned.
    return name.substr(name.rfind('.') + 1);
}

std::string ParseError::text() const {
    return file + ":" + std::to_string(line) + ": " + message;
}

std::string typeName(const Type& type) {
    if (type.kind == TypeKind::kInterface) {
        return type.interfaceName;
    }
    for (const BuiltinType& builtin : kBuiltinTypes) {
        if (builtin.kind == type.kind) {
            return std::string(builtin.name);
        }
    }
    return {};
}

bool parseFile(std::string_view file, std::string_view text, std::vector<Interface>* interfaces,
               ParseError* error) {
    std::vector<Interface> found;
    int lineNumber = 0;
    size_t start = 0;
    // A final line without '\n' is still read, and text that ends in '\n' adds no empty line at
    // the end.
    while (start < text.size()) {
        ++lineNumber;
        const size_t newline = text.find('\n', start);
        const size_t end = newline == std::string_view::npos ? text.size() : newline;
        const std::string_view line = withoutComment(text.substr(start, end - start));
        // With no newline, end is the text size, so start passes it and the loop ends.
        start = end + 1;

        LineError lineError;
        std::vector<Token> tokens;
        // A tokenize failure leaves lineError set and is reported below; a line whose first token
        // is kEnd is skipped.
        if (tokenize(line, &tokens, &lineError) && tokens.front().kind != TokenKind::kEnd) {
            LineReader reader(tokens, &lineError);
            if (tokens.front().kind == TokenKind::kWord && tokens.front().text == "interface") {
                Interface interface;
                interface.file = std::string(file);
                interface.line = lineNumber;
                if (parseInterfaceLine(reader, &interface)) {
                    found.push_back(std::move(interface));
                }
            } else if (found.empty()) {
                lineError.fail("a method outside an interface: start with 'interface NAME'");
            } else {
                Method method;
                method.line = lineNumber;
                if (parseMethod(reader, &method) && checkUnique(found.back(), method, &lineError)) {
                    found.back().methods.push_back(std::move(method));
                }
            }
        }
        // The first bad line ends the file; since interfaces is appended only after the loop, a
        // failed file adds none.
        if (lineError.failed()) {
            *error = {std::string(file), lineNumber, lineError.message()};
            return false;
        }
    }
    for (Interface& interface : found) {
        // Methods end up in code order whatever their order in the file, so reordering lines
        // leaves the normal form unchanged.
        std::stable_sort(interface.methods.begin(), interface.methods.end(),
                         [](const Method& a, const Method& b) { return a.code < b.code; });
        interfaces->push_back(std::move(interface));
    }
    return true;
}

// Pointers into interfaces are kept in the maps, so the vector must not change during the call.
// The first interface seen for a name or header wins, and each later one is reported pointing at
// it.
void checkAcrossFiles(const std::vector<Interface>& interfaces, std::vector<ParseError>* errors) {
    std::map<std::string, const Interface*> byName;
    std::map<std::string, const Interface*> byHeader;
    for (const Interface& interface : interfaces) {
        // A duplicate full name is reported once and skips the header check.
        if (const auto [at, added] = byName.emplace(interface.name, &interface); !added) {
            errors->push_back({interface.file, interface.line,
                               "interface " + interface.name + " is defined already, at " +
                                   at->second->file + ":" + std::to_string(at->second->line)});
            continue;
        }
        // Different packages can clash here: a.ICounter and b.ICounter both need ICounter.h.
        const std::string header = interface.shortName() + ".h";
        if (const auto [at, added] = byHeader.emplace(header, &interface); !added) {
            errors->push_back({interface.file, interface.line,
                               "interface " + interface.name + " would be written to " + header +
                                   " as " + at->second->name + " is, at " + at->second->file + ":" +
                                   std::to_string(at->second->line)});
        }
    }
}

}  // namespace quorlin::idl
