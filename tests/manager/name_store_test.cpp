// The file that keeps root's names across restarts: what is written comes
// back, and what is not a name, or not a file to trust, is passed over.
#include "name_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quorlin::manager {
namespace {

class NameStoreTest : public ::testing::Test {
  protected:
    NameStoreTest() {
        char pattern[] = "/tmp/quorlin-names.XXXXXX";
        folder = mkdtemp(pattern);
        path = folder + "/manager.sock.names";
    }
    ~NameStoreTest() override { std::filesystem::remove_all(folder); }

    void writeFile(const std::string& bytes) const {
        std::ofstream(path, std::ios::binary) << bytes;
        chmod(path.c_str(), 0600);
    }
    std::vector<String16> reload(std::string* problem) const {
        NameStore store;
        return store.open(path, geteuid(), problem);
    }

    std::string folder;
    std::string path;
};

TEST_F(NameStoreTest, WhatIsAddedComesBackOnceEach) {
    const String16 odd(std::u16string(u"pair\U0001F600 lone\xD800 \u00e9"));
    {
        NameStore store;
        std::string problem;
        EXPECT_TRUE(store.open(path, geteuid(), &problem).empty());
        EXPECT_EQ(problem, "");
        EXPECT_TRUE(store.keeping());
        for (const String16& name : {String16("alpha"), odd, String16("alpha")}) {
            EXPECT_EQ(store.add(name, &problem), OK);
        }
    }
    std::string problem;
    EXPECT_EQ(reload(&problem), (std::vector<String16>{String16("alpha"), odd}));
    EXPECT_EQ(problem, "");
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(NameStoreTest, LinesThatHoldNoNameAndACutEndArePassedOver) {
    const std::string longest(255, 'n');
    writeFile("good\n\n" + longest + "\n" + longest + "n\nctl\x01name\n\xC0\xAF\n\xED\xA0\n" +
              "also good\ncut sho");
    std::string problem;
    EXPECT_EQ(reload(&problem), (std::vector<String16>{String16("good"), String16(longest.c_str()),
                                                       String16("also good")}));
    EXPECT_EQ(problem, "read 3 of root's names from " + path +
                           "; skipped 5 lines that hold none, and an unfinished or unread end");

    // A name added after a cut end starts a line of its own.
    NameStore store;
    store.open(path, geteuid(), &problem);
    EXPECT_EQ(store.add(String16("next"), &problem), OK);
    EXPECT_EQ(reload(&problem).back(), String16("next"));
}

TEST_F(NameStoreTest, AFileNotToTrustIsNeitherReadNorWritten) {
    const std::string target = folder + "/elsewhere";
    std::ofstream(target) << "alpha\n";
    chmod(target.c_str(), 0600);
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    NameStore store;
    std::string problem;
    EXPECT_TRUE(store.open(path, geteuid(), &problem).empty());
    EXPECT_FALSE(store.keeping());
    EXPECT_EQ(problem, "root's names are not kept across restarts: cannot open " + path +
                           ": it is a symbolic link");
    EXPECT_EQ(store.add(String16("beta"), &problem), OK);
    std::filesystem::remove(path);

    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);  // would hold a blocking read up
    EXPECT_TRUE(store.open(path, geteuid(), &problem).empty());
    EXPECT_EQ(problem, "root's names are not kept across restarts: " + path +
                           " is not a regular file that only root or this user may write");
    std::filesystem::remove(path);

    writeFile("alpha\n");
    chmod(path.c_str(), 0666);
    EXPECT_TRUE(store.open(path, geteuid(), &problem).empty());
    EXPECT_FALSE(problem.empty());
    chmod(path.c_str(), 0600);
    chmod(folder.c_str(), 0777);
    EXPECT_TRUE(store.open(path, geteuid(), &problem).empty());
    EXPECT_EQ(problem, "root's names are not kept across restarts: folder " + folder +
                           " is not one that only root or this user may write");
}

TEST_F(NameStoreTest, AHugeFileIsReadOnlyAsFarAsItsBound) {
    {
        std::ofstream file(path, std::ios::binary);
        for (size_t i = 0; i < kMaxKeptNames + 10; ++i) {
            file << "name" << i << "\n";
        }
    }
    truncate(path.c_str(), 64 * 1024 * 1024);  // and a long run of zeros after
    chmod(path.c_str(), 0600);
    NameStore store;
    std::string problem;
    EXPECT_EQ(store.open(path, geteuid(), &problem).size(), kMaxKeptNames);
    EXPECT_NE(problem.find("an unfinished or unread end"), std::string::npos);
    EXPECT_EQ(store.add(String16("one more"), &problem), LIMIT_EXCEEDED);
}

}  // namespace
}  // namespace quorlin::manager
