/*
 * Tests the file store: resolving its folder from a setting and STORAGEPATH arguments, naming
 * stored files by hash and hex size and temporary files by short hash and padded size, refusing
 * unsafe names, and Start creating the folder and clearing stale temporary files. Further tests
 * cover a resumed upload hashed and moved into the store, and deletes and renames that retry and
 * report through the process log. The fixture makes a scratch folder and captures every log line
 * through a handler, so tests can wait for a line while work runs on another thread and compare
 * all lines once the log is closed.
 */
#include "filestore/file_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "foundation/sha256_stream.h"
#include "foundation/log_file.h"
#include "messaging/test_wait.h"

namespace lm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 64 hex digits; the first digit, 3, picks the store subfolder, as the expected names below show.
const std::string kHash = "3FA4" + std::string(60, '0');

// Sizes the buffer from Size, reads from position 0 and shrinks the string to the bytes actually
// read.
std::string ReadAll(TStream& stream) {
    std::string text(static_cast<std::size_t>(stream.Size()), '\0');
    stream.Seek(0);
    text.resize(stream.Read(text.data(), text.size()));
    return text;
}

void WriteFile(const std::string& path, const std::string& content) {
    // The unnamed ofstream is destroyed at the end of the statement, so the content is flushed and
    // closed before the caller goes on.
    std::ofstream(path, std::ios::binary) << content;
}

// A scratch folder under /tmp with the process log capturing its lines; both removed afterwards.
class FileStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lm_filestore_test_XXXXXX";
        // mkdtemp rewrites the XXXXXX of pattern in place, so pattern then holds the created
        // folder's path.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = std::string(pattern) + "/";
        ASSERT_TRUE(CreateLog(m_dir + "log", "Test", "v0", false, 0, 1, TLogNaming::kSingle));
        // Lines are guarded by m_lock because tests read them through Lines while other threads
        // are logging.
        ProcessLog()->SetLineHandler([this](const std::string& text, const TDateTime&) {
            std::lock_guard guard(m_lock);
            m_lines.push_back(text);
        });
    }
    void TearDown() override {
        // The log file lives inside the scratch folder, so the log is closed before the folder is
        // removed.
        CloseLog();
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // A store at <scratch>/store/ with fast retries.
    TFileStore MakeStore() {
        TFileStore store(TSettingsFile(), {"STORAGEPATH:" + m_dir + "store"});
        // Short waits keep failing deletes and renames quick; tests that need a longer window set
        // their own policy.
        store.SetRetryPolicy(10ms, 5);
        return store;
    }
    std::vector<std::string> Lines() {
        std::lock_guard guard(m_lock);
        return m_lines;
    }
    // Every queued line, once the log has written them all.
    std::vector<std::string> FinalLines() {
        CloseLog();
        return Lines();
    }
    bool WaitForLine(const std::string& start) {
        return test::WaitUntil([&] {
            for (const auto& line : Lines()) {
                // rfind from position 0 can only match at the start, making this a prefix test.
                if (line.rfind(start, 0) == 0) return true;
            }
            return false;
        });
    }

    std::string m_dir;
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};

// A STORAGEPATH: argument, matched regardless of case, overrides the setting and the last one
// wins; surrounding quotes are stripped but a lone quote stays; later colons stay in the value; a
// missing colon or longer prefix is ignored; an empty value yields no path even over a setting;
// otherwise a trailing slash is added.
TEST(FileStorePathTest, SettingThenLastStoragePathArgument) {
    const struct {
        const char* setting;
        std::vector<std::string> arguments;
        const char* expected;
    } cases[] = {
        {"", {}, ""},
        {"/srv/store", {}, "/srv/store/"},
        {"/srv/store/", {"NOSERVICE"}, "/srv/store/"},
        {"/srv/store", {"STORAGEPATH:\"/srv/Media Store\""}, "/srv/Media Store/"},
        {"", {"storagepath:/x"}, "/x/"},
        {"/a", {"StoragePath:/one", "DBNAME:db", "STORAGEPATH:/two/"}, "/two/"},
        {"", {"STORAGEPATH:/p:q"}, "/p:q/"},
        {"", {"STORAGEPATH:\""}, "\"/"},
        {"/a", {"XSTORAGEPATH:/y", "STORAGEPATH"}, "/a/"},
        {"/a", {"STORAGEPATH:"}, ""},
        {"/a", {"STORAGEPATH:\"\""}, ""},
    };
    for (const auto& c : cases) {
        std::string label = std::string(c.setting) + " |";
        for (const auto& a : c.arguments) label += " " + a;
        EXPECT_EQ(TFileStore::ResolveStoragePath(c.setting, c.arguments), c.expected) << label;
    }
}

TEST_F(FileStoreTest, StoragePathSettingComesFromTheSettingsFile) {
    // LM_CONFIG_DIR points at the scratch folder so the constructor reads the settings file
    // written there; it is restored, or unset if it was absent, afterwards, since failed EXPECTs
    // do not return early.
    const char* old = std::getenv("LM_CONFIG_DIR");
    const std::optional<std::string> oldDir = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("LM_CONFIG_DIR", m_dir.c_str(), 1);
    WriteFile(m_dir + "lmProjectServer.conf", "StoragePath=/srv/lumora\n");
    EXPECT_EQ(TFileStore(std::vector<std::string>{}).StoragePath(), "/srv/lumora/");
    // A STORAGEPATH argument still overrides the settings file.
    EXPECT_EQ(TFileStore({"storagepath:/other"}).StoragePath(), "/other/");
    if (oldDir) {
        ::setenv("LM_CONFIG_DIR", oldDir->c_str(), 1);
    } else {
        ::unsetenv("LM_CONFIG_DIR");
    }
}

// The stored name appends the size in upper-case hex without padding; the temporary name pads to 8
// digits, so 1024 gives -400 and -00000400, and sizes past 8 digits read the same in both.
TEST_F(FileStoreTest, StoredAndTemporaryNames) {
    const TFileStore store = MakeStore();
    const std::string s = m_dir + "store/";
    const struct {
        std::int64_t size;
        const char* stored;
        const char* temp;
    } cases[] = {
        {0, "-0", "-00000000"},
        {1024, "-400", "-00000400"},
        {0xFFFFFFFFLL, "-FFFFFFFF", "-FFFFFFFF"},
        {0x100000000LL, "-100000000", "-100000000"},
        {0x123456789ABLL, "-123456789AB", "-123456789AB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(store.StoredFileName(kHash, c.size), s + "3/" + kHash + c.stored) << c.size;
        EXPECT_EQ(store.TempFileName("M1", c.size), s + "temp/M1" + c.temp) << c.size;
    }
    // Lower-case digits name the same upper-case file.
    std::string lower = "abcdef" + std::string(58, '9');
    EXPECT_EQ(store.StoredFileName(lower, 1), s + "A/ABCDEF" + std::string(58, '9') + "-1");
    // Refused: empty, 63 or 65 digits, a non-hex digit and path parts; none of them yields a name
    // or an open file.
    for (const std::string& bad :
         {std::string(), kHash.substr(1), kHash + "0", "G" + kHash.substr(1),
          "../" + kHash.substr(3), "/" + kHash.substr(1)}) {
        EXPECT_EQ(store.StoredFileName(bad, 1), "") << bad;
        EXPECT_EQ(store.OpenStoredFile(bad, 1), nullptr) << bad;
    }
    EXPECT_TRUE(fs::is_directory(s + "temp"));  // TempFileName creates the folder
}

TEST_F(FileStoreTest, RefusedShortHashesNameNoFile) {
    TFileStore store = MakeStore();
    ASSERT_TRUE(store.Start());
    // Refused short hashes hold a path separator, a dot pair, a control character or more than 128
    // characters; single dots, plus and equals signs pass, up to 128 characters.
    const std::string refused[] = {"../x",
                                   "a/b",
                                   "",
                                   "\x01",
                                   "..",
                                   "a\\b",
                                   "x..",
                                   "tab\t",
                                   "\x7F",
                                   "\n",
                                   std::string(129, 'a')};
    for (const auto& shortHash : refused) {
        EXPECT_FALSE(TFileStore::IsSafeShortHash(shortHash)) << shortHash;
        EXPECT_EQ(store.TempFileName(shortHash, 5), "") << shortHash;
        EXPECT_EQ(store.TempFileSize(shortHash, 5), -1) << shortHash;
        const TFileStore::TTempFile temp = store.OpenTempFile(shortHash, 5);
        EXPECT_EQ(temp.stream, nullptr) << shortHash;
        EXPECT_EQ(temp.path, "") << shortHash;
    }
    for (const std::string& accepted :
         {std::string("a.b"), std::string("x"), std::string("Ab+=c"), std::string(128, 'a')}) {
        EXPECT_NE(store.TempFileName(accepted, 5), "") << accepted;
    }
    // Nothing was created anywhere: the scratch folder holds only the log and the store.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(m_dir + "store")) {
        names.push_back(entry.path().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{m_dir + "store/temp"});
}

TEST_F(FileStoreTest, StartFailures) {
    TFileStore none(TSettingsFile(), {});
    EXPECT_FALSE(none.Start());
    EXPECT_EQ(none.LastError(), "Storage folder has not been defined");

    WriteFile(m_dir + "plain", "a file where a folder should be");
    TFileStore blocked(TSettingsFile(), {"STORAGEPATH:" + m_dir + "plain/store"});
    EXPECT_FALSE(blocked.Start());
    // The path is reported with the trailing slash that path resolution adds.
    EXPECT_EQ(blocked.LastError(), "Unable to create storage folder at: " + m_dir + "plain/store/");
}

TEST_F(FileStoreTest, StartCreatesTheFolderAndClearsTemporaryFilesButNotSubfolders) {
    TFileStore store(TSettingsFile(), {"STORAGEPATH:" + m_dir + "deep/er/store"});
    ASSERT_TRUE(store.Start());
    EXPECT_TRUE(fs::is_directory(m_dir + "deep/er/store"));

    const std::string temp = store.TempFolder();
    fs::create_directories(temp + "sub");
    WriteFile(temp + "a-00000010", "partial");
    WriteFile(temp + "b-00000000", "");
    WriteFile(temp + "sub/kept", "kept");
    fs::permissions(temp + "a-00000010", fs::perms::owner_read);
    // The second Start clears the temporary folder's files, the read-only one too, since unlinking
    // needs write access to the folder, not the file; the subfolder and its contents stay.
    ASSERT_TRUE(store.Start());
    EXPECT_EQ(store.LastError(), "");
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(temp)) {
        left.push_back(entry.path().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{temp + "sub", temp + "sub/kept"}));
}

TEST_F(FileStoreTest, StartKeepsThePartialUploadsItIsToldOfUntilTheyLieIdleTooLong) {
    TFileStore store = MakeStore();
    const std::string temp = store.TempFolder();
    fs::create_directories(temp);
    struct TCase {
        std::string name;
        std::chrono::hours age;
        bool kept;
    };
    // Size 16 is 0x10, so only names ending in -00000010 can match the kept list, and the
    // 8-day-old file exceeds the 7-day idle limit.
    const TCase cases[] = {
        {"waiting-00000010", std::chrono::hours(0), true},          // named and fresh
        {"waiting-00000020", std::chrono::hours(0), false},         // same short hash, other size
        {"forgotten-00000010", std::chrono::hours(24 * 8), false},  // named, idle too long
        {"stray-00000010", std::chrono::hours(0), false},           // not named
    };
    for (const TCase& c : cases) {
        WriteFile(temp + c.name, "partial");
        // Backdating the modification time makes a file look idle.
        fs::last_write_time(temp + c.name, fs::file_time_type::clock::now() - c.age);
    }
    fs::create_symlink(temp + "waiting-00000010", temp + "link-00000010");
    // The list also names a symlink and an unsafe short hash; the symlink is removed despite being
    // named, while its target stays.
    store.KeepTempFiles({{"waiting", 16}, {"forgotten", 16}, {"link", 16}, {"../x", 16}},
                        std::chrono::hours(24 * 7));
    ASSERT_TRUE(store.Start());
    for (const TCase& c : cases) EXPECT_EQ(fs::exists(temp + c.name), c.kept) << c.name;
    EXPECT_FALSE(fs::is_symlink(temp + "link-00000010"));
}

// An upload in two parts: the first part is left in the temporary file, the second resumes it,
// the digest covers the whole content and the file moves into the store.
TEST_F(FileStoreTest, ResumedUploadMovesIntoTheStore) {
    TFileStore store = MakeStore();
    ASSERT_TRUE(store.Start());
    std::string content(100000, 'x');
    // i * 7 truncated to a char varies the bytes, so a misplaced or missing block changes the
    // digest.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    const auto size = static_cast<std::int64_t>(content.size());
    // -1 means no temporary file exists yet.
    EXPECT_EQ(store.TempFileSize("SH", size), -1);
    {
        TFileStore::TTempFile temp = store.OpenTempFile("SH", size);
        ASSERT_NE(temp.stream, nullptr);
        // 100000 is 0x186A0, padded to 8 digits in the temporary name.
        EXPECT_EQ(temp.path, store.TempFolder() + "SH-000186A0");
        // The stream closes at the end of the block, leaving 60000 bytes on disk as an interrupted
        // upload would.
        temp.stream->Write(content.data(), 60000);
    }
    EXPECT_EQ(store.TempFileSize("SH", size), 60000);

    TFileStore::TTempFile temp = store.OpenTempFile("SH", size);
    ASSERT_NE(temp.stream, nullptr);
    std::string digest;
    {
        TSHA256Stream hashing(std::move(temp.stream));
        // HashExisting feeds the 60000 bytes already in the file into the digest and leaves the
        // position at their end, so the write continues the content.
        hashing.HashExisting();
        EXPECT_EQ(hashing.Position(), 60000);
        hashing.Write(content.data() + 60000, content.size() - 60000);
        digest = hashing.DigestText();
    }
    TMemoryStream whole(content);
    TSHA256Stream check(whole);
    check.HashExisting();
    // The resumed upload's digest must equal one computed over the whole content in memory.
    ASSERT_EQ(digest, check.DigestText());

    EXPECT_EQ(store.OpenStoredFile(digest, size), nullptr);
    store.MoveTempToStore(temp.path, digest, size);
    EXPECT_FALSE(fs::exists(temp.path));
    const auto stored = store.OpenStoredFile(digest, size);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(ReadAll(*stored), content);
    EXPECT_EQ(stored->Write("x", 1), 0u);  // opened read-only

    store.DeleteStoredFile(digest, size);
    EXPECT_FALSE(fs::exists(store.StoredFileName(digest, size)));
    // A clean upload, move and delete log nothing.
    EXPECT_TRUE(FinalLines().empty());
}

TEST_F(FileStoreTest, MoveReplacesAnExistingStoredFile) {
    TFileStore store = MakeStore();
    ASSERT_TRUE(store.Start());
    const std::string stored = store.StoredFileName(kHash, 3);
    fs::create_directories(m_dir + "store/3");
    WriteFile(stored, "old");
    const std::string temp = store.TempFileName("R", 3);
    WriteFile(temp, "new");
    // The stored file already present under that name is replaced by the new content.
    store.MoveTempToStore(temp, kHash, 3);
    EXPECT_FALSE(fs::exists(temp));
    EXPECT_EQ(ReadAll(*store.OpenStoredFile(kHash, 3)), "new");
}

TEST_F(FileStoreTest, DeleteWithRetryRidesOverAShortBlock) {
    TFileStore store = MakeStore();
    store.SetRetryPolicy(50ms, 40);
    // A path that does not exist counts as deleted.
    EXPECT_TRUE(store.DeleteWithRetry(m_dir + "missing"));

    // A non-empty folder cannot be unlinked, not even by root; once it is replaced by a plain
    // file, a retry deletes that.
    const std::string path = m_dir + "blocked";
    fs::create_directories(path + "/inner");
    // The delete runs on another thread and keeps retrying while the folder blocks it; once the
    // first failure is logged, the folder becomes a plain file so a later retry succeeds.
    auto result = std::async(std::launch::async, [&] { return store.DeleteWithRetry(path); });
    ASSERT_TRUE(WaitForLine("Failed to delete file: "));
    fs::remove_all(path);
    WriteFile(path, "now a file");
    EXPECT_TRUE(result.get());
    EXPECT_FALSE(fs::exists(path));

    const auto lines = FinalLines();
    // One failure line when retrying starts, then one success line whose retry count the regex
    // bounds to 1 to 40, the policy's limit.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Failed to delete file: " + path);
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("Delete " + path +
                                                      " succeeded after ([1-9]|[1-3][0-9]|40) "
                                                      "retries\\.")))
        << lines[1];
}

TEST_F(FileStoreTest, DeleteWithRetryGivesUpQuietlyAfterTheLastRetry) {
    TFileStore store = MakeStore();
    store.SetRetryPolicy(1ms, 5);
    const std::string path = m_dir + "stuck";
    fs::create_directories(path + "/inner");
    const auto start = std::chrono::steady_clock::now();
    // Under the 1 ms, 5 retry policy the call takes at least 5 ms, and giving up adds no line
    // after the first failure.
    EXPECT_FALSE(store.DeleteWithRetry(path));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
    EXPECT_EQ(FinalLines(), std::vector<std::string>{"Failed to delete file: " + path});
}

TEST_F(FileStoreTest, MoveRetriesAFailedRename) {
    TFileStore store = MakeStore();
    ASSERT_TRUE(store.Start());
    store.SetRetryPolicy(20ms, 50);
    const std::string stored = store.StoredFileName(kHash, 2);
    fs::create_directories(stored + "/inner");  // in the way of both the delete and the rename
    const std::string temp = store.TempFileName("T", 2);
    WriteFile(temp, "ok");
    auto moved = std::async(std::launch::async, [&] { store.MoveTempToStore(temp, kHash, 2); });
    // Once the rename failure is logged the folder is removed, so a later retry of the rename can
    // succeed.
    ASSERT_TRUE(WaitForLine("Failed to rename file: "));
    fs::remove_all(stored);
    moved.get();
    EXPECT_EQ(ReadAll(*store.OpenStoredFile(kHash, 2)), "ok");

    const auto lines = FinalLines();
    // In order: the failed delete of the stored path, the failed rename, then the success with its
    // retry count.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Failed to delete file: " + stored);
    EXPECT_EQ(lines[1], "Failed to rename file: " + temp + " to " + stored);
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("Rename succeeded after [0-9]+ retries\\.")))
        << lines[2];
}

}  // namespace
}  // namespace lm
