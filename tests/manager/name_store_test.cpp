// The file that keeps root's names across restarts: what is written comes
// back, and what is not a name, or not a file to trust, is passed over.
#include "name_store.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "policy.h"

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

// The anonymous memory this process has resident, in kB, once the
// allocator has given back what it can.
size_t residentAnonymousKb() {
    malloc_trim(0);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0) {
            return std::strtoul(line.c_str() + 8, nullptr, 10);
        }
    }
    return 0;
}

// What stays resident of `count` names noted one at a time, each among the
// memory of a peer of the moment, once those peers have gone: the manager
// keeps root's names for its whole life, and must not keep the pages its
// departed peers used with them.
size_t kbKeptAfterPeersWent(size_t count, const std::function<void(const String16&)>& note) {
    const size_t before = residentAnonymousKb();
    std::vector<void*> peers;
    for (size_t i = 0; i < count; ++i) {
        peers.push_back(std::malloc(4096));  // what one connection holds, about
        std::memset(peers.back(), 1, 4096);
        note(String16(("root.service." + std::to_string(i)).c_str()));
    }
    for (void* peer : peers) {
        std::free(peer);
    }
    const size_t after = residentAnonymousKb();
    return after > before ? after - before : 0;
}

// 512 names kept whole keep about 40 KiB resident; scattered among the
// peers' memory, a few to a page, they kept 0.7 to 1.2 MiB.
constexpr size_t kNamesNoted = 512;
constexpr size_t kMostKbKept = 256;

TEST_F(NameStoreTest, RootsNamesKeepNoPageOfPeersThatHaveGone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator keeps freed memory aside by design";
#endif
    Policy policy(1000, {}, {});
    EXPECT_LE(kbKeptAfterPeersWent(kNamesNoted,
                                   [&](const String16& name) { policy.noteRegistered(0, name); }),
              kMostKbKept)
        << "the policy's names";
    NameStore store;
    std::string problem;
    store.open(path, geteuid(), &problem);
    ASSERT_TRUE(store.keeping()) << problem;
    EXPECT_LE(kbKeptAfterPeersWent(kNamesNoted,
                                   [&](const String16& name) {
                                       EXPECT_EQ(store.add(name, &problem), OK) << problem;
                                   }),
              kMostKbKept)
        << "the file's names";
}

}  // namespace
}  // namespace quorlin::manager
