/*
 * Tests the local tree helpers against a fresh temporary folder for each test: ShortHash,
 * ScanFolder and the conversion between Unix nanoseconds and file times. LocalTreeTest makes that
 * folder with mkdtemp in SetUp, Write creates a file and its parent folders below it, and TearDown
 * removes the whole folder. The scan tests check each listed regular file's folder path, name and
 * size, which links are reported as skipped, and the error text for a bad name or a missing
 * folder.
 */
#include "client/local_tree.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/utils.h"

namespace lm {
namespace {

namespace fs = std::filesystem;

class LocalTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so the pattern must be a writable array; m_root
        // is read from it only after the call succeeded.
        char pattern[] = "/tmp/lm_tree_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
    }
    void TearDown() override { fs::remove_all(m_root); }

    fs::path Write(const std::string& relative, const std::string& content) {
        const fs::path path = m_root / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    fs::path m_root;
};

// The short hash is part of the server's temporary file names: its value must never change.
TEST_F(LocalTreeTest, ShortHashIsTheSha256PrefixOfTheFirst64KiB) {
    EXPECT_EQ(ShortHash(Write("empty", "")), "E3B0C44298FC1C14");

    std::string head(kShortHashBytes, '\0');
    // A non-constant pattern, for example i=9 gives 279 % 251 = 28; the expected digest comes from
    // OpenSSL's one-shot EVP_Digest, cut to its first 16 hex characters.
    for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<char>(i * 31 % 251);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    ASSERT_EQ(EVP_Digest(head.data(), head.size(), digest, &length, EVP_sha256(), nullptr), 1);
    const std::string expected = HexText(digest, length).substr(0, 16);
    // Bytes after the first 64 KiB do not count; a shorter file is hashed whole.
    EXPECT_EQ(ShortHash(Write("long", head + "tail one")), expected);
    EXPECT_EQ(ShortHash(Write("other-tail", head + "another tail")), expected);
    // A 1000-byte prefix of the same bytes is hashed whole, so it must not match the 64 KiB
    // digest.
    EXPECT_NE(ShortHash(Write("short", head.substr(0, 1000))), expected);
    EXPECT_EQ(ShortHash(m_root / "missing"), "");
}

TEST_F(LocalTreeTest, ScanListsRegularFilesWithServerPathsAndSkipsLinks) {
    Write("top.txt", "1");
    Write("a/b/deep.bin", "22");
    Write("a/mid.bin", "333");
    fs::create_directories(m_root / "empty");
    fs::create_symlink(m_root / "top.txt", m_root / "link.txt");
    std::vector<std::string> skipped;
    const TLocalTree tree = ScanFolder(m_root, skipped);
    ASSERT_EQ(tree.error, "");
    std::vector<std::string> listed;
    for (const TLocalFile& file : tree.files) {
        listed.push_back(file.path + "|" + file.name + "|" + std::to_string(file.size));
    }
    // The root's own files come first with an empty path, and every other path ends in a slash;
    // the empty folder gives no entry, and the link is only reported in skipped.
    EXPECT_EQ(listed, (std::vector<std::string>{"|top.txt|1", "a/|mid.bin|3", "a/b/|deep.bin|2"}));
    EXPECT_EQ(skipped, std::vector<std::string>{"link.txt"});

    // skipped is not cleared between these scans; only error is checked.
    Write("bad\\name.txt", "x");
    EXPECT_NE(ScanFolder(m_root, skipped).error.find("backslash"), std::string::npos);
    EXPECT_NE(ScanFolder(m_root / "nothing-here", skipped).error, "");
}

// Folders are listed on several threads: the result must not depend on which thread took which.
TEST_F(LocalTreeTest, WideTreeListsTheSameEveryTimeAndABadNameAnywhereFailsIt) {
    std::vector<std::string> expected;
    for (int i = 0; i < 40; ++i) {
        // For example i=37 gives "f737/" and i=29 gives "f929/", so the bad names written later
        // land inside existing folders.
        const std::string folder = "f" + std::to_string(i % 10) + std::to_string(i) + "/";
        Write(folder + "one.bin", "1");
        Write(folder + "inner/two.bin", "22");
        expected.push_back(folder + "inner/|two.bin");
        expected.push_back(folder + "|one.bin");
        fs::create_symlink(m_root / "nowhere", m_root / folder / "link");
    }
    std::sort(expected.begin(), expected.end());
    for (int run = 0; run < 5; ++run) {
        std::vector<std::string> skipped;
        const TLocalTree tree = ScanFolder(m_root, skipped);
        ASSERT_EQ(tree.error, "");
        std::vector<std::string> listed;
        for (const TLocalFile& file : tree.files) listed.push_back(file.path + "|" + file.name);
        EXPECT_TRUE(std::is_sorted(tree.files.begin(), tree.files.end(),
                                   [](const TLocalFile& a, const TLocalFile& b) {
                                       return std::tie(a.path, a.name) < std::tie(b.path, b.name);
                                   }))
            << "by path, then name";
        std::sort(listed.begin(), listed.end());
        EXPECT_EQ(listed, expected);
        EXPECT_EQ(skipped.size(), 40U);
        EXPECT_TRUE(std::is_sorted(skipped.begin(), skipped.end()));
    }
    // Two bad names in different folders: "f737" sorts before "f929", and the same one must be
    // named on all five runs, whichever thread reached it first.
    Write("f737/inner/deeper/bad\\name.txt", "x");
    Write("f929/inner/bad\\other.txt", "x");
    for (int run = 0; run < 5; ++run) {
        std::vector<std::string> skipped;
        EXPECT_EQ(ScanFolder(m_root, skipped).error,
                  "a file name holds a backslash or a control character: "
                  "f737/inner/deeper/bad\\name.txt");
    }
}

// The expected value is 11,644,473,600 seconds times 10,000,000 steps of 100 ns per second.
TEST(FileTime, UnixTimesConvertBothWays) {
    // 1970-01-01 is 11,644,473,600 seconds after 1601-01-01.
    EXPECT_EQ(UnixNanosecondsToFileTime(0), 116444736000000000LL);
    const std::int64_t instant = 1765584000123456700LL;  // whole 100-nanosecond steps
    EXPECT_EQ(FileTimeToUnixNanoseconds(UnixNanosecondsToFileTime(instant)), instant);
}

}  // namespace
}  // namespace lm
