// quorlin-idl's run in process: options, every file checked before any
// output, each output file whole.
#include "compiler.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace quorlin::idl {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh folder under the system temporary directory, and the compiler is pointed
// at its "out" subfolder, so nothing from one test is seen by another.
class IdlCompiler : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is kept in a
        // mutable string and its buffer is passed; on failure it returns null and the ASSERT ends
        // SetUp before mFolder is set.
        std::string pattern = (fs::temp_directory_path() / "quorlin-idl-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        mFolder = pattern;
    }
    // Removes the folder together with the inputs and everything the compiler wrote into it.
    void TearDown() override { fs::remove_all(mFolder); }

    // Overwrites any earlier file of that name; the temporary stream is flushed and closed at the
    // end of the statement, so the file is complete before the compiler reads it. The full path is
    // returned because the compiler's error lines start with it.
    std::string write(const std::string& name, const std::string& text) {
        const fs::path path = mFolder / name;
        std::ofstream(path) << text;
        return path.string();
    }
    // Returns only file names, sorted so the comparison does not depend on directory order; it is
    // empty both when "out" was never created and when it was left empty, so a run that writes
    // nothing passes either way.
    std::vector<std::string> outputFiles() const {
        std::vector<std::string> names;
        if (fs::exists(mFolder / "out")) {
            for (const auto& entry : fs::directory_iterator(mFolder / "out")) {
                names.push_back(entry.path().filename().string());
            }
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    std::string out() const { return (mFolder / "out").string(); }

    fs::path mFolder;
};

// Two input files hold three interfaces; each gets a header and a source named after its short
// name, with the package dropped, even IB, which has no methods. A successful run prints nothing
// on either stream.
TEST_F(IdlCompiler, WritesAHeaderAndASourcePerInterface) {
    const std::string one = write("one.qidl", "interface a.IA\n1 f()\ninterface a.IB\n");
    const std::string two = write("two.qidl", "interface b.IC\n");
    testing::OutputCapture capture;
    EXPECT_EQ(runCompiler({"-o", out(), one, two}), 0);
    EXPECT_EQ(capture.both(), "");
    EXPECT_EQ(outputFiles(),
              (std::vector<std::string>{"IA.cpp", "IA.h", "IB.cpp", "IB.h", "IC.cpp", "IC.h"}));
}

// Each input but good.qidl has a fault: a code used twice, a short name that clashes with one in
// good.qidl, and a file that does not exist. The expected text puts the read failure first
// although that file is named last, and reports the clash against good.qidl, the earlier
// definition.
TEST_F(IdlCompiler, WritesNothingWhenAnyFileIsBad) {
    const std::string good = write("good.qidl", "interface a.IA\n1 f()\n");
    const std::string bad = write("bad.qidl", "interface a.IB\n1 f()\n1 g()\n");
    const std::string clash = write("clash.qidl", "interface c.IA\n");
    testing::OutputCapture capture;
    EXPECT_EQ(runCompiler({"-o", out(), good, bad, clash, (mFolder / "none.qidl").string()}),
              kExitBadInput);
    EXPECT_EQ(capture.out(), "");
    EXPECT_EQ(capture.err(), "quorlin-idl: cannot read " + (mFolder / "none.qidl").string() +
                                 ": No such file or directory\n" + bad +
                                 ":3: code 1 is already used by 'f' on line 2\n" + clash +
                                 ":1: interface c.IA would be written to IA.h as a.IA is, at " +
                                 good + ":1\n");
    // Although good.qidl alone is valid, nothing is written because another input failed.
    EXPECT_TRUE(outputFiles().empty());
}

// The second run adds method g; its header must show the new declaration, and only the two final
// files may remain in "out", so nothing the writer used along the way is left behind.
TEST_F(IdlCompiler, ReplacesWhatChangedAndLeavesNoTemporaryFile) {
    const std::string file = write("a.qidl", "interface a.IA\n1 f()\n");
    testing::OutputCapture capture;
    ASSERT_EQ(runCompiler({"-o", out(), file}), 0);
    write("a.qidl", "interface a.IA\n1 f()\n2 g(s8 text)\n");
    ASSERT_EQ(runCompiler({"-o", out(), file}), 0);
    EXPECT_EQ(outputFiles(), (std::vector<std::string>{"IA.cpp", "IA.h"}));
    std::ifstream header(fs::path(out()) / "IA.h");
    const std::string text((std::istreambuf_iterator<char>(header)),
                           std::istreambuf_iterator<char>());
    // An s8 input parameter is declared as a const std::string reference.
    EXPECT_NE(text.find("status_t g(const std::string& text) const;"), std::string::npos);
}

TEST_F(IdlCompiler, AnswersHelpVersionAndBadUsage) {
    {
        testing::OutputCapture capture;
        EXPECT_EQ(runCompiler({"--help"}), 0);
        // rfind with position 0 only matches at the start, so this checks that the help text
        // begins with the usage line.
        EXPECT_EQ(capture.out().rfind("Usage: quorlin-idl [-o DIR] [--] FILE.qidl...\n", 0), 0u);
    }
    {
        testing::OutputCapture capture;
        EXPECT_EQ(runCompiler({"--version"}), 0);
        EXPECT_EQ(capture.out(), std::string("quorlin-idl ") + QUORLIN_VERSION + "\n");
    }
    // No arguments at all, -o with no folder after it, and an unknown option are each a usage
    // error, answered with the usage text on stderr.
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{}, {"-o"}, {"--frobnicate", "a.qidl"}}) {
        testing::OutputCapture capture;
        EXPECT_EQ(runCompiler(words), kExitUsage);
        EXPECT_NE(capture.err().find("Usage: quorlin-idl"), std::string::npos);
    }
}

}  // namespace
}  // namespace quorlin::idl
