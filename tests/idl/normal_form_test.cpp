// The normal form: one text per contract, however the file was written.
#include "normal_form.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorlin::idl {
namespace {

// Returns the first interface parsed, or a default Interface if parsing failed, in which case the
// EXPECT reports the error.
Interface parsed(const char* text) {
    std::vector<Interface> interfaces;
    ParseError error;
    EXPECT_TRUE(parseFile("a.qidl", text, &interfaces, &error)) << error.text();
    return interfaces.empty() ? Interface{} : interfaces[0];
}

// The input holds comments, a blank line, a tab, extra spaces, a hex code, an empty "-> ()" and
// methods out of order; the normal form lists them by code in decimal, with a two-space indent,
// one space after each comma, and no empty out list.
TEST(IdlNormalForm, IsTheExampleWithoutCommentsBlankLinesOrSpacingInCodeOrder) {
    const Interface counter = parsed(
        "# The counter.\n"
        "interface   example.ICounter  # trailing\n"
        "\n"
        "5 snapshot ( ) -> ( fd file )\n"
        "\t2 count()->(i32 value)\n"
        "  0x4 spawn() -> (example.ICounter counter)\n"
        "  1 add(i32 delta) -> ()\n"
        "  3   oneway   post(s16 message,example.ICallback callback)\n");
    EXPECT_EQ(normalForm(counter),
              "interface example.ICounter\n"
              "  1 add(i32 delta)\n"
              "  2 count() -> (i32 value)\n"
              "  3 oneway post(s16 message, example.ICallback callback)\n"
              "  4 spawn() -> (example.ICounter counter)\n"
              "  5 snapshot() -> (fd file)\n");
}

TEST(IdlNormalForm, SpellsEveryTypeAsTheLanguageDoes) {
    const Interface all = parsed(
        "interface a.IAll\n"
        "7 f(i32 a, i64 b, bool c, f64 d, s16 e, s8 f, bytes g, fd h, binder i) -> (a.IAll j)\n");
    // methodLine gives one method with neither indent nor newline, and names an interface type by
    // its full name.
    EXPECT_EQ(methodLine(all.methods[0]),
              "7 f(i32 a, i64 b, bool c, f64 d, s16 e, s8 f, bytes g, fd h, binder i) -> "
              "(a.IAll j)");
}

}  // namespace
}  // namespace quorlin::idl
