// The language: the example from the documentation read whole, and every
// fault a file can have, named with its file and line.
#include "parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlin::idl {
namespace {

constexpr char kExample[] =
    "# A counter and the callback it posts to.\n"
    "interface example.ICounter\n"
    "  1 add(i32 delta)\n"
    "  2 count() -> (i32 value)   # what add() summed\n"
    "  3 oneway post(s16 message, example.ICallback callback)\n"
    "\n"
    "  4 spawn() -> (example.ICounter counter)\n"
    "  5 snapshot() -> (fd file)\n";

TEST(IdlParser, ReadsTheExample) {
    std::vector<Interface> interfaces;
    ParseError error;
    ASSERT_TRUE(parseFile("counter.qidl", kExample, &interfaces, &error)) << error.text();
    ASSERT_EQ(interfaces.size(), 1u);
    const Interface& counter = interfaces[0];
    EXPECT_EQ(counter.name, "example.ICounter");
    // shortName is the part after the last dot; packageParts are the parts before it.
    EXPECT_EQ(counter.shortName(), "ICounter");
    EXPECT_EQ(counter.packageParts(), std::vector<std::string>{"example"});
    EXPECT_EQ(counter.line, 2);
    ASSERT_EQ(counter.methods.size(), 5u);

    const Method& post = counter.methods[2];
    EXPECT_EQ(post.code, 3u);
    EXPECT_TRUE(post.oneway);
    EXPECT_EQ(post.name, "post");
    EXPECT_EQ(post.line, 5);
    ASSERT_EQ(post.in.size(), 2u);
    EXPECT_EQ(post.in[0].type.kind, TypeKind::kS16);
    EXPECT_EQ(post.in[0].name, "message");
    EXPECT_EQ(post.in[1].type.kind, TypeKind::kInterface);
    EXPECT_EQ(post.in[1].type.interfaceName, "example.ICallback");
    EXPECT_TRUE(post.out.empty());

    const Method& snapshot = counter.methods[4];
    EXPECT_FALSE(snapshot.oneway);
    EXPECT_TRUE(snapshot.in.empty());
    ASSERT_EQ(snapshot.out.size(), 1u);
    EXPECT_EQ(snapshot.out[0].type.kind, TypeKind::kFd);
    EXPECT_EQ(snapshot.out[0].name, "file");
}

// "first" is written after "last" but ends up at index 0, since methods are kept in code order.
// The input also checks a hex code at the top of the range, a CRLF ending, a tab and missing
// spaces around commas, "-> ()" for no outputs, and an interface with no methods.
TEST(IdlParser, ReadsEveryTypeSeveralInterfacesAndHexCodesInCodeOrder) {
    std::vector<Interface> interfaces;
    ParseError error;
    ASSERT_TRUE(
        parseFile("all.qidl",
                  "interface a.b.IAll\n"
                  "0x00FFFFFF last(i32 a,i64 b , bool c, f64 d, s16 e, s8 f, bytes g,\tfd h,"
                  " binder i, a.b.IAll j)->(i64 b)\r\n"
                  "1 first() -> ()\n"
                  "interface a.IOther\n",
                  &interfaces, &error))
        << error.text();
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0].packageParts(), (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(interfaces[0].methods.size(), 2u);
    EXPECT_EQ(interfaces[0].methods[0].name, "first");
    EXPECT_TRUE(interfaces[0].methods[0].out.empty());
    const Method& last = interfaces[0].methods[1];
    EXPECT_EQ(last.code, kLastMethodCode);
    const std::vector<TypeKind> kinds = {
        TypeKind::kI32, TypeKind::kI64,   TypeKind::kBool, TypeKind::kF64,    TypeKind::kS16,
        TypeKind::kS8,  TypeKind::kBytes, TypeKind::kFd,   TypeKind::kBinder, TypeKind::kInterface};
    ASSERT_EQ(last.in.size(), kinds.size());
    for (size_t i = 0; i < kinds.size(); ++i) {
        EXPECT_EQ(last.in[i].type.kind, kinds[i]) << i;
    }
    // An out named like an input (b) is allowed, since the two lists are checked apart.
    EXPECT_EQ(last.out[0].name, "b") << "in and out are separate lists";
    EXPECT_TRUE(interfaces[1].methods.empty());
}

// Pairs a file's text with the exact one-line error it must produce.
struct BadFile {
    const char* text;
    const char* error;
};

class IdlParserFault : public ::testing::TestWithParam<BadFile> {};

TEST_P(IdlParserFault, IsNamedWithItsLineAndNothingIsKept) {
    // The vector starts with one entry, so the test can see that a failed parse adds nothing to
    // it.
    std::vector<Interface> interfaces(1);
    ParseError error;
    EXPECT_FALSE(parseFile("bad.qidl", GetParam().text, &interfaces, &error));
    EXPECT_EQ(error.text(), GetParam().error);
    EXPECT_EQ(interfaces.size(), 1u);
}

#define IN_A(text) "interface a.IA\n" text

// The cases follow the grammar in order. Worth noting: the line count takes in blank and comment
// lines; each dotted part of a package is checked against C++ keywords; a number too large to hold
// is reported as out of range, spelled as written; a repeated code names the earlier method and
// its line; names starting with an underscore or holding a double underscore, String16, caller and
// the generated class names are reserved; an unprintable byte is shown in hex.
INSTANTIATE_TEST_SUITE_P(
    Idl, IdlParserFault,
    ::testing::Values(
        BadFile{"1 f()\n",
                "bad.qidl:1: a method outside an interface: start with 'interface NAME'"},
        BadFile{"\n# x\ninterface\n",
                "bad.qidl:3: expected an interface name after 'interface', found the end of the "
                "line"},
        BadFile{"interface IA\n",
                "bad.qidl:1: 'IA' is not an interface name: write PACKAGE.NAME, e.g. "
                "example.ICounter"},
        BadFile{"interface a.IA extra\n",
                "bad.qidl:1: expected the end of the line after the interface name, found "
                "'extra'"},
        BadFile{"interface new.IA\n",
                "bad.qidl:1: name part 'new' is a C++ keyword: choose another name"},
        BadFile{IN_A("  f()\n"), "bad.qidl:2: expected a method code or 'interface', found 'f'"},
        BadFile{IN_A("  1x f()\n"), "bad.qidl:2: '1x' is not a method code: write a number"},
        BadFile{IN_A("  0 f()\n"),
                "bad.qidl:2: code 0 is out of range: a method's code is from 1 to 0x00FFFFFF"},
        BadFile{IN_A("  0x01000000 f()\n"),
                "bad.qidl:2: code 0x01000000 is out of range: a method's code is from 1 to "
                "0x00FFFFFF"},
        BadFile{IN_A("  99999999999999999999999 f()\n"),
                "bad.qidl:2: code 99999999999999999999999 is out of range: a method's code is "
                "from 1 to 0x00FFFFFF"},
        BadFile{IN_A("  1 f()\n  2 g()\n\n  1 h()\n"),
                "bad.qidl:5: code 1 is already used by 'f' on line 2"},
        BadFile{IN_A("  1 f()\n  2 f(i32 a)\n"),
                "bad.qidl:3: method name 'f' is already used on line 2"},
        BadFile{IN_A("  1 oneway (i32 a)\n"), "bad.qidl:2: expected a method name, found '('"},
        BadFile{IN_A("  1 a.f()\n"), "bad.qidl:2: method name 'a.f' must be a plain name"},
        BadFile{IN_A("  1 delete()\n"),
                "bad.qidl:2: method name 'delete' is a C++ keyword: choose another name"},
        BadFile{IN_A("  1 caller()\n"),
                "bad.qidl:2: method name 'caller' is reserved for the generated code: choose "
                "another name"},
        BadFile{IN_A("  1 IAProxy()\n"),
                "bad.qidl:2: method name 'IAProxy' is the name of a generated class: choose "
                "another name"},
        BadFile{IN_A("  1 f\n"),
                "bad.qidl:2: expected '(' after the method name, found the end of the line"},
        BadFile{IN_A("  1 f(i32)\n"),
                "bad.qidl:2: expected a parameter name after 'i32', found ')'"},
        BadFile{IN_A("  1 f(, i32 a)\n"), "bad.qidl:2: expected a parameter type, found ','"},
        BadFile{IN_A("  1 f(int a)\n"),
                "bad.qidl:2: unknown type 'int': i32 i64 bool f64 s16 s8 bytes fd binder, or an "
                "interface name"},
        BadFile{IN_A("  1 f(i32 a i32 b)\n"), "bad.qidl:2: expected ',' or ')', found 'i32'"},
        BadFile{IN_A("  1 f(i32 a, i64 a)\n"),
                "bad.qidl:2: parameter name 'a' appears twice in one list"},
        BadFile{IN_A("  1 f() -> (i32 a, bool a)\n"),
                "bad.qidl:2: parameter name 'a' appears twice in one list"},
        BadFile{IN_A("  1 f(i32 class)\n"),
                "bad.qidl:2: parameter name 'class' is a C++ keyword: choose another name"},
        BadFile{IN_A("  1 f(i32 _a)\n"),
                "bad.qidl:2: parameter name '_a' is reserved for the generated code: choose "
                "another name"},
        BadFile{IN_A("  1 f(i32 a__b)\n"),
                "bad.qidl:2: parameter name 'a__b' is reserved for the generated code: choose "
                "another name"},
        BadFile{IN_A("  1 f(s16 String16)\n"),
                "bad.qidl:2: parameter name 'String16' is reserved for the generated code: choose "
                "another name"},
        BadFile{IN_A("  1 f(i32 a) i32\n"),
                "bad.qidl:2: expected '->' or the end of the line, found 'i32'"},
        BadFile{IN_A("  1 f() -> i32 a\n"), "bad.qidl:2: expected '(' after '->', found 'i32'"},
        BadFile{IN_A("  1 oneway f() -> (i32 a)\n"),
                "bad.qidl:2: oneway method 'f' cannot answer: a one-way call has no reply"},
        BadFile{IN_A("  1 f(i32 a) => (i32 b)\n"), "bad.qidl:2: unexpected character '='"},
        BadFile{IN_A("  1 f(s16 \x1b[2J)\n"), "bad.qidl:2: unexpected character '\\x1B'"},
        BadFile{IN_A("  1 f(s16 a.)\n"), "bad.qidl:2: unexpected character '.'"}));

// checkAcrossFiles runs once over everything parsed, since one file cannot see a clash with
// another. Each error names the later definition with the earlier one's file and line: first for
// the same full name, then for different packages whose short names would share a header.
TEST(IdlParser, FaultsAcrossFilesNameTheLaterDefinition) {
    std::vector<Interface> interfaces;
    ParseError error;
    ASSERT_TRUE(parseFile("one.qidl", "interface a.IA\ninterface b.IB\n", &interfaces, &error));
    ASSERT_TRUE(parseFile("two.qidl", "\ninterface a.IA\ninterface c.IB\n", &interfaces, &error));
    std::vector<ParseError> errors;
    checkAcrossFiles(interfaces, &errors);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].text(), "two.qidl:2: interface a.IA is defined already, at one.qidl:1");
    EXPECT_EQ(errors[1].text(),
              "two.qidl:3: interface c.IB would be written to IB.h as b.IB is, at one.qidl:2");
}

// An interface name defined in no file is not an error; it is kept as a reference and spelled in
// full by typeName.
TEST(IdlParser, AnInterfaceKnownOnlyByNameIsAReference) {
    std::vector<Interface> interfaces;
    ParseError error;
    ASSERT_TRUE(parseFile("a.qidl", "interface a.IA\n1 f(elsewhere.IB b)\n", &interfaces, &error));
    std::vector<ParseError> errors;
    checkAcrossFiles(interfaces, &errors);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(typeName(interfaces[0].methods[0].in[0].type), "elsewhere.IB");
}

}  // namespace
}  // namespace quorlin::idl
