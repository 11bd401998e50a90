// The C++ that the generator writes for one interface: the declarations
// its users write against. What the code does is in idl_generated_test.
#include "generator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlin::idl {
namespace {

// Parses the text as a.qidl and generates code for its first interface only; on a parse error the
// EXPECT prints it and an empty list is returned, so the caller's ASSERT on the size stops the
// test.
std::vector<GeneratedFile> generated(const char* text) {
    std::vector<Interface> interfaces;
    ParseError error;
    EXPECT_TRUE(parseFile("a.qidl", text, &interfaces, &error)) << error.text();
    return interfaces.empty() ? std::vector<GeneratedFile>{} : generate(interfaces[0], "a.qidl");
}

// The package example.nested becomes the nested namespace example::nested, and codes need not be
// consecutive (1, 3, 4, 6).
TEST(IdlGenerator, DeclaresTheProxyAndTheServiceInThePackagesNamespace) {
    const std::vector<GeneratedFile> files = generated(
        "interface example.nested.ICounter\n"
        "  1 add(i32 delta)\n"
        "  3 oneway post(s16 message, example.ICallback callback)\n"
        "  4 spawn() -> (example.ICounter counter)\n"
        "  6 mixed(i64 a, bool b, f64 c, s8 d, bytes e, fd f, binder g) -> (fd h, s8 i)\n");
    // The header comes first, then the source.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "ICounter.h");
    EXPECT_EQ(files[1].name, "ICounter.cpp");
    const std::string& header = files[0].text;
    // Each text is looked for as a substring, and those ending in a newline pin the whole
    // declaration. The list shows the type mapping: i64 to int64_t, f64 to double, s8 to
    // std::string, bytes to std::vector<uint8_t>, fd to int going in and UniqueFd* coming out,
    // binder and interface names to sp<IBinder>. Proxy methods are const and also come with a
    // bounded overload; service methods are pure virtual.
    for (const char* declaration : {
             "namespace example::nested {",
             "class ICounterProxy {",
             "explicit ICounterProxy(sp<IBinder> binder)",
             "    status_t add(int32_t delta) const;\n",
             "    status_t add(int32_t delta, std::chrono::milliseconds bound) const;\n",
             "    status_t post(const String16& message, const sp<IBinder>& callback) const;\n",
             "    status_t spawn(sp<IBinder>* counter) const;\n",
             "    status_t mixed(int64_t a, bool b, double c, const std::string& d, const "
             "std::vector<uint8_t>& e, int f, const sp<IBinder>& g, UniqueFd* h, std::string* "
             "i) const;\n",
             "class ICounterService : public quorlin::Service {",
             "    ICounterService();\n",
             "    virtual status_t add(int32_t delta) = 0;\n",
             "    virtual status_t post(const String16& message, const sp<IBinder>& callback) = "
             "0;\n",
             "    const quorlin::CallerIdentity& caller() const;\n",
             "    std::string_view interfaceDescription() const override;\n",
         }) {
        EXPECT_NE(header.find(declaration), std::string::npos) << declaration;
    }
    EXPECT_NE(files[1].text.find("#include \"ICounter.h\""), std::string::npos);
}

// The out x shares its name with an input, and outX and outX2 are both taken, so it becomes outX3;
// the out outX clashes with nothing and keeps its name; the bound becomes bound2 because an input
// is named bound.
TEST(IdlGenerator, RenamesAnOutParameterOrABoundThatClashes) {
    const std::vector<GeneratedFile> files = generated(
        "interface a.IA\n"
        "  1 f(i64 x, i64 outX2, i32 bound) -> (i64 x, i64 outX)\n");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_NE(files[0].text.find("    status_t f(int64_t x, int64_t outX2, int32_t bound, "
                                 "int64_t* outX3, int64_t* outX, std::chrono::milliseconds "
                                 "bound2) const;\n"),
              std::string::npos)
        << files[0].text;
}

}  // namespace
}  // namespace quorlin::idl
