// Byte readers: errors of the must-read operations, peeking and searching without moving,
// and the file reader over a real file.
#include "foundation/readers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace lm {
namespace {

// Runs the action and returns the message of the EReader it throws, or "no error" when it returns
// normally; an exception of any other type is not caught and fails the test.
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EReader& e) {
        return e.what();
    }
    return "no error";
}

// On this 3-byte reader only positions 0 to 3 are valid, so 4 and -1 fail as seeks. A negative
// Skip has its own "Skip error", while a Skip past the end reports as a seek. A 4-byte ReadBuffer
// cannot be filled from 3 bytes.
TEST(Readers, MemoryReaderErrors) {
    const std::string data = "abc";
    TMemoryReader r(data.data(), 3);
    EXPECT_EQ(ErrorOf([&] { r.SetPosition(4); }), "Seek error");
    EXPECT_EQ(ErrorOf([&] { r.SetPosition(-1); }), "Seek error");
    EXPECT_EQ(ErrorOf([&] { r.Skip(-1); }), "Skip error");
    EXPECT_EQ(ErrorOf([&] { r.Skip(4); }), "Seek error");
    EXPECT_EQ(ErrorOf([&] {
                  char buffer[4];
                  r.ReadBuffer(buffer, 4);
              }),
              "Read error");
    // Position 3 is the end. ReadByte must throw there, but ReadString returns whatever is left
    // (nothing here) and PeekByte signals the end with -1 instead of throwing.
    r.SetPosition(3);
    EXPECT_TRUE(r.AtEnd());
    EXPECT_EQ(ErrorOf([&] { r.ReadByte(); }), "Read error");
    EXPECT_EQ(r.ReadString(5), "");
    EXPECT_EQ(r.PeekByte(), -1);
}

TEST(Readers, PeekMatchAndFindLeaveThePositionAlone) {
    // The needle straddles the 4096-byte chunks that the search reads.
    std::string data(4094, '.');
    data += "Hello, World";
    data += std::string(100, '.');
    TMemoryReader r(data.data(), static_cast<std::int64_t>(data.size()));
    // Results are offsets from this position: 'H' sits at 4094, 94 bytes on, and "World" starts at
    // 4101, offset 101.
    r.SetPosition(4000);
    struct Case {
        const char* label;
        std::int64_t got;
        std::int64_t expected;
    };
    // Sets every code from 'A' to 'z', so the few punctuation codes between 'Z' and 'a' are
    // included; '.', ',' and ' ' are not.
    std::bitset<256> letters;
    for (char c = 'A'; c <= 'z'; ++c) letters.set(static_cast<unsigned char>(c));
    // Braced initializers run in order, so the "position" entry is read after all the searches
    // have run. maxCount limits where a match may start: "World" at offset 101 is found with 102
    // but not with 101, and 'H' at 94 is missed with 94. A false flag searches for the first byte
    // that does not match.
    const Case cases[] = {
        {"find across chunks", r.FindString("world", -1, false), 101},
        {"find case-sensitive misses", r.FindString("world", -1, true), -1},
        {"find case-sensitive", r.FindString("World", -1, true), 101},
        {"find within maxCount", r.FindString("World", 102, true), 101},
        {"find beyond maxCount", r.FindString("World", 101, true), -1},
        {"find absent", r.FindString("planet", -1, false), -1},
        {"find byte", r.FindByte('H', true, -1), 94},
        {"find other byte", r.FindByte('.', false, -1), 94},
        {"find byte beyond maxCount", r.FindByte('H', true, 94), -1},
        {"find in set", r.FindByteInSet(letters, true, -1), 94},
        {"find outside set", r.FindByteInSet(letters, false, 200), 0},
        {"match fails", r.Match("..H", 3, true), -1},
        {"position", r.GetPosition(), 4000},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.label;

    r.SetPosition(4094);
    // The false flag compares without regard to case.
    EXPECT_TRUE(r.MatchString("HELLO", false));
    EXPECT_FALSE(r.MatchString("HELLO", true));
    EXPECT_EQ(r.PeekString(5), "Hello");
    EXPECT_EQ(r.PeekByte(), 'H');
    EXPECT_EQ(r.GetPosition(), 4094);
    EXPECT_EQ(r.ReadString(5), "Hello");
    r.Skip(2);
    // Skipping ", " leaves "World". Each wide unit takes its first byte as the low half, so "Wo"
    // becomes 'o' << 8 | 'W'.
    EXPECT_EQ(r.ReadWideString(2), std::u16string({u'o' << 8 | u'W', u'l' << 8 | u'r'}));
    EXPECT_EQ(r.ReadAll(), "d" + std::string(100, '.'));
    // ReadAllFromStart returns the whole data even though ReadAll has already moved to the end.
    EXPECT_EQ(r.ReadAllFromStart(), data);
}

// A reader of unknown size that hands out a few bytes per call.
class TTrickleReader final : public AReaderEx {
public:
    explicit TTrickleReader(std::string data) : m_data(std::move(data)) {}
    std::int64_t GetPosition() const override { return m_position; }
    void SetPosition(std::int64_t position) override { m_position = position; }
    std::int64_t GetSize() const override { return -1; }
    // Returns at most 7 bytes per call, so ReadString(10) needs a 7-byte read and then a 3-byte
    // read, and the reader must join them.
    std::size_t Read(void* buffer, std::size_t count) override {
        const std::size_t n =
            std::min({count, std::size_t{7}, m_data.size() - static_cast<std::size_t>(m_position)});
        m_data.copy(static_cast<char*>(buffer), n, static_cast<std::size_t>(m_position));
        m_position += static_cast<std::int64_t>(n);
        return n;
    }
    bool AtEnd() const override { return m_position >= static_cast<std::int64_t>(m_data.size()); }

private:
    std::string m_data;
    std::int64_t m_position = 0;
};

TEST(Readers, ShortReadsOfAnUnknownSizeAreJoined) {
    std::string data;
    for (int i = 0; i < 1000; ++i) data += std::to_string(i);
    TTrickleReader r(data);
    EXPECT_EQ(r.ReadString(10), data.substr(0, 10));
    // The found offset counts from position 10, where the ReadString above stopped.
    EXPECT_EQ(r.FindString("999", -1, true), static_cast<std::int64_t>(data.find("999", 10) - 10));
    EXPECT_EQ(r.ReadAll(), data.substr(10));
}

class FileReaderTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run side by side from sharing the
        // file. The content is 18 bytes, with its first newline at offset 8.
        m_path = std::filesystem::temp_directory_path() /
                 ("lm_file_reader_" + std::to_string(::getpid()) + ".txt");
        std::ofstream(m_path, std::ios::binary) << "line one\nline two\n";
    }
    void TearDown() override { std::filesystem::remove(m_path); }
    std::filesystem::path m_path;
};

TEST_F(FileReaderTest, ReadsSeeksAndReportsErrors) {
    TFileReader r(m_path.string(), true, TAccessHint::kSequential);
    EXPECT_EQ(r.GetSize(), 18);
    // FindByte leaves the position at 0, so the next read starts with "line".
    EXPECT_EQ(r.FindByte('\n', true, -1), 8);
    EXPECT_EQ(r.ReadString(4), "line");
    r.SetPosition(9);
    EXPECT_EQ(r.ReadAll(), "line two\n");
    EXPECT_TRUE(r.AtEnd());
    EXPECT_EQ(ErrorOf([&] { r.ReadByte(); }), "Read error");
    // The file reader reports seeks with its own "File seek error" text.
    EXPECT_EQ(ErrorOf([&] { r.SetPosition(-1); }), "File seek error");
    EXPECT_EQ(r.ReadAllFromStart(), "line one\nline two\n");

    EXPECT_EQ(ErrorOf([&] { TFileReader(m_path.string() + ".missing", false); }),
              "File open error");
}

TEST_F(FileReaderTest, SharedReadingWaitsForNoWriterLock) {
    // flock locks belong to the open file description, so this separate descriptor conflicts with
    // the reader's own open, even inside one process.
    const int writer = ::open(m_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    // With sharing requested, the open fails while another descriptor holds the exclusive lock.
    EXPECT_EQ(ErrorOf([&] { TFileReader(m_path.string(), true); }), "File open error");
    EXPECT_NO_THROW(TFileReader(m_path.string(), false));  // without sharing rules
    ::close(writer);
    // Closing the descriptor drops the lock, so the shared open now succeeds.
    EXPECT_NO_THROW(TFileReader(m_path.string(), true));
}

}  // namespace
}  // namespace lm
