/*
 * Tests the per-folder digest cache, which keeps a short hash and, when known, a SHA-256 for files
 * whose status has not changed. Each test opens a cache for a tree, records files with Remember,
 * writes them with Save, then reopens the tree with Open and checks what Find returns. SetUp
 * points LMPS_CACHE_DIR at a fresh temporary folder, so each test starts without a cache file and
 * Open has to follow that variable.
 */
#include "client/digest_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "monitor/monitor_process.h"

namespace lm {
namespace {

namespace fs = std::filesystem;

// Upload start in nanoseconds, the unit of the modifiedNs and changedNs fields compared with it;
// Settled places its times whole multiples of kSettledNs before it.
constexpr std::int64_t kStarted = 1800000000LL * 1000000000LL;
const std::string kSmall = "0123456789ABCDEF";
const std::string kDigest(64, 'C');

class DigestCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather
        // than a string literal.
        char pattern[] = "/tmp/lm_digests_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        fs::create_directories(m_root / "tree");
        ::setenv("LMPS_CACHE_DIR", (m_root / "cache").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("LMPS_CACHE_DIR");
        fs::remove_all(m_root);
    }

    // A file listed long before the upload began.
    static TLocalFile Settled(const std::string& name) {
        TLocalFile file;
        file.path = "a/";
        file.name = name;
        file.size = 4096;
        // Both times lie several settle periods before kStarted, so the file counts as settled;
        // the tests move one field to leave that window or to change the file's status.
        file.modifiedNs = kStarted - 5 * TDigestCache::kSettledNs;
        file.changedNs = kStarted - 4 * TDigestCache::kSettledNs;
        file.inode = 77;
        file.device = 2049;
        return file;
    }

    fs::path CacheFile() const {
        // Only the tree folder has been saved when this is called, so the first entry is its cache
        // file; an empty folder gives an empty path.
        for (const auto& entry : fs::directory_iterator(m_root / "cache")) return entry.path();
        return {};
    }

    fs::path m_root;
};

TEST_F(DigestCacheTest, RemembersSettledFilesAndForgetsOnAnyChangeOfStatus) {
    TDigestCache cache = TDigestCache::Open(m_root / "tree");
    ASSERT_TRUE(cache.Enabled());
    cache.Remember(Settled("kept.bin"), kSmall, kDigest, kStarted);
    cache.Remember(Settled("large.bin"), kSmall, "", kStarted);  // SHA-256 not known
    TLocalFile fresh = Settled("fresh.bin");
    // Changed only half a settle period before the start, so the test expects this entry to be
    // missing after reopening.
    fresh.changedNs = kStarted - TDigestCache::kSettledNs / 2;
    cache.Remember(fresh, kSmall, kDigest, kStarted);
    // Times in whole seconds may have been stamped up to a second before the write.
    TLocalFile seconds = Settled("seconds.bin");
    // Whole-second stamps one second before the start are expected to count as too recent, while
    // the ones three seconds before, below, are kept.
    seconds.modifiedNs = seconds.changedNs = kStarted - 1000000000LL;
    cache.Remember(seconds, kSmall, kDigest, kStarted);
    TLocalFile oldSeconds = Settled("old-seconds.bin");
    oldSeconds.modifiedNs = oldSeconds.changedNs = kStarted - 3000000000LL;
    cache.Remember(oldSeconds, kSmall, kDigest, kStarted);
    ASSERT_TRUE(cache.Save());

    const TDigestCache again = TDigestCache::Open(m_root / "tree");
    std::string small, digest;
    ASSERT_TRUE(again.Find(Settled("kept.bin"), small, digest));
    EXPECT_EQ(small, kSmall);
    EXPECT_EQ(digest, kDigest);
    ASSERT_TRUE(again.Find(Settled("large.bin"), small, digest));
    EXPECT_EQ(digest, "");
    EXPECT_FALSE(again.Find(fresh, small, digest));
    EXPECT_FALSE(again.Find(seconds, small, digest));
    EXPECT_TRUE(again.Find(oldSeconds, small, digest));

    const std::vector<std::pair<const char*, std::function<void(TLocalFile&)>>> changes{
        {"size", [](TLocalFile& f) { f.size += 1; }},
        {"modified", [](TLocalFile& f) { f.modifiedNs += 1; }},
        {"changed", [](TLocalFile& f) { f.changedNs += 1; }},
        {"inode", [](TLocalFile& f) { f.inode += 1; }},
        {"device", [](TLocalFile& f) { f.device += 1; }},
        {"path", [](TLocalFile& f) { f.path = "b/"; }},
    };
    // Each status field is altered on its own, and any single difference must make Find miss:
    // size, both times, inode, device and path all take part in the match.
    for (const auto& [what, change] : changes) {
        TLocalFile file = Settled("kept.bin");
        change(file);
        EXPECT_FALSE(again.Find(file, small, digest)) << what;
    }
}

// Each upload writes what it remembered: entries it met unchanged, changed ones anew, none for
// files that are gone; and the revision it made.
TEST_F(DigestCacheTest, NextUploadKeepsWhatItMetAndNothingElse) {
    {
        TDigestCache cache = TDigestCache::Open(m_root / "tree");
        for (const char* name : {"same.bin", "changed.bin", "gone.bin"}) {
            cache.Remember(Settled(name), kSmall, kDigest, kStarted);
        }
        cache.SetRevision("{11111111-1111-1111-1111-111111111111}");
        ASSERT_TRUE(cache.Save());
    }
    TLocalFile changed = Settled("changed.bin");
    changed.changedNs -= 1;
    const std::string otherDigest(64, 'D');
    for (int upload = 0; upload < 2; ++upload) {
        // The second upload meets every entry unchanged: only its revision is new.
        TDigestCache cache = TDigestCache::Open(m_root / "tree");
        std::string small, digest;
        // On the first pass changed.bin has an older ctime than the stored entry, so Find misses;
        // the second pass meets the entry the first pass wrote with otherDigest.
        EXPECT_EQ(cache.Find(changed, small, digest), upload == 1);
        cache.Remember(Settled("same.bin"), kSmall, kDigest, kStarted);
        cache.Remember(changed, kSmall, otherDigest, kStarted);
        cache.Remember(Settled("new.bin"), kSmall, kDigest, kStarted);
        const std::string revision = upload == 0 ? "{22222222-2222-2222-2222-222222222222}"
                                                 : "{33333333-3333-3333-3333-333333333333}";
        cache.SetRevision(revision);
        ASSERT_TRUE(cache.Save());

        const TDigestCache again = TDigestCache::Open(m_root / "tree");
        EXPECT_EQ(again.Revision(), revision);
        EXPECT_TRUE(again.Find(Settled("same.bin"), small, digest));
        EXPECT_TRUE(again.Find(Settled("new.bin"), small, digest));
        ASSERT_TRUE(again.Find(changed, small, digest));
        EXPECT_EQ(digest, otherDigest);
        // The old entry was replaced, and gone.bin was not remembered by this upload, so neither
        // survives Save.
        EXPECT_FALSE(again.Find(Settled("changed.bin"), small, digest));
        EXPECT_FALSE(again.Find(Settled("gone.bin"), small, digest));
    }
}

TEST_F(DigestCacheTest, UnreadableLinesAndForeignFilesAreIgnoredAndOffMeansOff) {
    {
        TDigestCache cache = TDigestCache::Open(m_root / "tree");
        cache.Remember(Settled("one.bin"), kSmall, kDigest, kStarted);
        cache.Remember(Settled("two words.bin"), kSmall, kDigest, kStarted);
        ASSERT_TRUE(cache.Save());
    }
    const fs::path file = CacheFile();
    std::string text = test::ReadWholeFile(file.string());
    // Appends one line whose digest field is not hex and one too short to parse; Open must skip
    // both and still read the good entries.
    text += "4096 1 2 3 4 NOTHEX 5 a/bad.bin\n12 broken\n";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    const TDigestCache read = TDigestCache::Open(m_root / "tree");
    std::string small, digest;
    EXPECT_TRUE(read.Find(Settled("one.bin"), small, digest));
    // A name containing a space must still round-trip through the saved line format.
    EXPECT_TRUE(read.Find(Settled("two words.bin"), small, digest));

    // Another folder has a cache of its own.
    fs::create_directories(m_root / "other");
    // A different tree finds nothing, so entries are kept per folder rather than shared.
    EXPECT_FALSE(TDigestCache::Open(m_root / "other").Find(Settled("one.bin"), small, digest));

    std::ofstream(file, std::ios::binary | std::ios::trunc) << "not a cache\n" << text;
    // A foreign first line makes Open reject the whole file, even though the entries after it are
    // unchanged.
    EXPECT_FALSE(TDigestCache::Open(m_root / "tree").Find(Settled("one.bin"), small, digest));

    ::setenv("LMPS_CACHE_DIR", "", 1);
    // An empty LMPS_CACHE_DIR turns the cache off, as Enabled reports.
    EXPECT_FALSE(TDigestCache::Open(m_root / "tree").Enabled());
}

}  // namespace
}  // namespace lm
