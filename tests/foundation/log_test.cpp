/*
 * Checks TLogFile and the process-wide log functions against real files in a fresh temporary
 * folder. It covers file naming per mode, the stamped CRLF line format, and daily and size-based
 * roll-over with a start banner. It also covers pruning by creation time, the order of each
 * thread's lines, history and handler when the file cannot be written, object dumps, and the Log,
 * CreateLog, LogResult and CloseLog sequence.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/log_file.h"

namespace lm {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder made by mkdtemp and removes it afterwards.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lm_log_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = std::string(pattern) + "/";
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing during tear-down.
        fs::remove_all(m_dir, ec);
    }

    std::string Read(const std::string& name) const {
        std::ifstream in(m_dir + name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string m_dir;
};

// Builds a stamp whose time defaults to 10:11:12.013, the time in most expected lines.
TDateTime At(int y, int mo, int d, int h = 10, int mi = 11, int s = 12, int ms = 13) {
    return TDateTime{y, mo, d, h, mi, s, ms};
}

TEST_F(LogFileTest, NamesTheFileByModeAndFormatsTheLine) {
    struct Case {
        TLogNaming mode;
        TDateTime stamp;
        const char* file;
        const char* line;
    };
    // Only the file name depends on the mode: daily gives day-month-year, weekly gives week and
    // year, and monthly gives year-month. Single and size-limited use the plain name. Each line is
    // the stamp dd-mm-yy hh:nn:ss.zzz, a colon, the text and CRLF.
    const Case cases[] = {
        {TLogNaming::kSingle, At(2011, 3, 7), "Server.log", "07-03-11 10:11:12.013: hello\r\n"},
        {TLogNaming::kDaily, At(2011, 3, 7), "Server-07-03-2011.log",
         "07-03-11 10:11:12.013: hello\r\n"},
        {TLogNaming::kWeekly, At(2011, 3, 1), "Server-9-2011.log",
         "01-03-11 10:11:12.013: hello\r\n"},
        // 1 January 2011 belongs to ISO week 52 of 2010; the calendar year is written beside it.
        {TLogNaming::kWeekly, At(2011, 1, 1), "Server-52-2011.log",
         "01-01-11 10:11:12.013: hello\r\n"},
        {TLogNaming::kMonthly, At(2011, 3, 7, 0, 0, 0, 5), "Server-2011-03.log",
         "07-03-11 00:00:00.005: hello\r\n"},
        {TLogNaming::kSizeLimited, At(2011, 3, 7), "Server.log", "07-03-11 10:11:12.013: hello\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string folder = m_dir + "sub/logs";  // missing folders are created
        {
            // Arguments are the folder, a size limit in bytes, the number of log files kept, the
            // naming mode, and the name and version shown in the banner.
            TLogFile log(folder, 1000, 31, c.mode, "Server", "v1.0");
            EXPECT_EQ(log.Folder(), folder + "/");
            log.Write("hello", c.stamp);
        }
        EXPECT_EQ(Read("sub/logs/" + std::string(c.file)), c.line);
        fs::remove_all(m_dir + "sub");
    }
}

TEST_F(LogFileTest, RotatesAtMidnightAndWritesTheBannerAfterTheFirstEntry) {
    {
        TLogFile log(m_dir, 0, 31, TLogNaming::kDaily, "Server", "v1.2 build 345");
        log.Write("last", At(2011, 3, 7, 23, 59, 59, 999));
        // The first entry past midnight opens the next day's file; the banner is written after
        // that entry, with the same stamp.
        log.Write("first", At(2011, 3, 8, 0, 0, 0, 0));
        log.Write("second", At(2011, 3, 8, 0, 0, 1, 0));
    }
    EXPECT_EQ(Read("Server-07-03-2011.log"), "07-03-11 23:59:59.999: last\r\n");
    const std::string next = Read("Server-08-03-2011.log");
    const std::string banner = "08-03-11 00:00:00.000: *** Server v1.2 build 345 started @ ";
    // rfind at position 0 is a starts-with test: the file must begin with the entry, then the
    // banner.
    ASSERT_EQ(next.rfind("08-03-11 00:00:00.000: first\r\n" + banner, 0), 0u) << next;
    EXPECT_NE(next.find("\r\n08-03-11 00:00:01.000: second\r\n"), std::string::npos) << next;
    // The banner carries the start time as "dd-mm-yy hh:nn:ss".
    const size_t stampAt = next.find(" started @ ") + 11;
    // 17 is 8 date characters, a space and 8 time characters, so no milliseconds follow.
    EXPECT_EQ(next.find("\r\n", stampAt) - stampAt, 17u) << next;
}

TEST_F(LogFileTest, ReopeningAnExistingFileWritesNoBanner) {
    for (int run = 0; run < 2; ++run) {
        TLogFile log(m_dir, 0, 31, TLogNaming::kDaily, "Server", "v1");
        log.Write("run", At(2011, 3, 7));
    }
    // No banner appears even in the first run, so opening writes none; the second run appends to
    // the existing file.
    EXPECT_EQ(Read("Server-07-03-2011.log"),
              "07-03-11 10:11:12.013: run\r\n07-03-11 10:11:12.013: run\r\n");
}

TEST_F(LogFileTest, PruningKeepsTheNewestFilesByCreationTime) {
    // Creation order differs from name order and from modification order, so only the
    // creation (birth) time can pick the right files.
    std::vector<std::string> created;
    for (int i = 0; i < 40; ++i) {
        // 7 and 40 share no factor, so (i * 7) % 40 gives each number 0 to 39 once, in an order
        // unlike creation order.
        const std::string name = "Old-" + std::to_string((i * 7) % 40) + ".log";
        std::ofstream(m_dir + name) << "x";
        created.push_back(name);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (int i = 0; i < 40; ++i) {
        // Later-created files get older access and modification times, the reverse of their
        // creation order.
        const timespec times[2] = {{1000000000L + (40 - i) * 100L, 0},
                                   {1000000000L + (40 - i) * 100L, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (m_dir + created[size_t(i)]).c_str(), times, 0), 0);
    }
    struct statx sx {};
    ASSERT_EQ(::statx(AT_FDCWD, (m_dir + created[0]).c_str(), 0, STATX_BTIME, &sx), 0);
    // stx_mask tells whether the file system returned a birth time; without one, the test cannot
    // decide and skips.
    if (!(sx.stx_mask & STATX_BTIME)) GTEST_SKIP() << "file system without creation times";

    std::ofstream(m_dir + "notes.txt") << "not a log file";
    {
        TLogFile log(m_dir, 0, 31, TLogNaming::kDaily, "Server", "v1");
        log.Write("entry", At(2011, 3, 7));
    }
    // 31 log files are kept, counting the new one, so the 10 earliest-created old files go;
    // notes.txt stays because it is not a .log file.
    std::vector<std::string> expected(created.begin() + 10, created.end());
    expected.push_back("Server-07-03-2011.log");
    expected.push_back("notes.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Files(), expected);
}

TEST_F(LogFileTest, SingleModeNeverPrunes) {
    // Five old logs and the new one exceed the keep count of 2, yet all six remain.
    for (int i = 0; i < 5; ++i) std::ofstream(m_dir + "Old-" + std::to_string(i) + ".log") << "x";
    {
        TLogFile log(m_dir, 0, 2, TLogNaming::kSingle, "Server", "v1");
        log.Write("entry", At(2011, 3, 7));
    }
    EXPECT_EQ(Files().size(), 6u);
}

TEST_F(LogFileTest, SizeLimitedModeRollsOverToNumberedFiles) {
    constexpr int kLines = 40;
    {
        // Each entry is a 23-character stamp prefix, "line N", 60 dots and CRLF, about 92 bytes.
        // About eleven entries fill a file, so forty entries spread over three or four files.
        TLogFile log(m_dir, 1000, 0, TLogNaming::kSizeLimited, "Server", "v1");
        for (int i = 0; i < kLines; ++i)
            log.Write("line " + std::to_string(i) + std::string(60, '.'), At(2011, 3, 7));
    }
    const std::vector<std::string> files = Files();
    ASSERT_GE(files.size(), 3u);
    EXPECT_EQ(files[0], "Server.log");
    EXPECT_EQ(files[1], "Server_1.log");
    EXPECT_EQ(files[2], "Server_2.log");
    // Each file is closed by the first line that takes it past 1000 bytes.
    const std::string first = Read("Server.log");
    EXPECT_GT(first.size(), 1000u);
    // The bound of 1100 holds because the overshoot is at most one entry of about 92 bytes.
    EXPECT_LT(first.size(), 1100u);
    // A new file starts with the entry that caused the roll-over, then the banner.
    std::istringstream second(Read("Server_1.log"));
    std::string line1, line2;
    std::getline(second, line1);
    std::getline(second, line2);
    EXPECT_NE(line1.find(": line "), std::string::npos) << line1;
    // The stamp takes 21 characters, and the banner text after it is 26.
    EXPECT_EQ(line2.substr(21, 26), ": *** Server v1 started @ ") << line2;
    // No entry is lost or reordered across the files.
    int next = 0;
    for (const char* name : {"Server.log", "Server_1.log", "Server_2.log", "Server_3.log"}) {
        std::istringstream lines(Read(name));
        for (std::string line; std::getline(lines, line);) {
            const size_t at = line.find(": line ");
            if (at == std::string::npos) continue;
            // at + 7 skips ": line " to reach the number; banner lines are skipped above.
            EXPECT_EQ(std::stoi(line.substr(at + 7)), next) << name;
            ++next;
        }
    }
    EXPECT_EQ(next, kLines);
}

TEST_F(LogFileTest, KeepsTheOrderOfEachThreadsLines) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 200;
    {
        TLogFile log(m_dir, 0, 0, TLogNaming::kSingle, "Server", "v1");
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&log, t] {
                for (int i = 0; i < kPerThread; ++i)
                    log.Write("t" + std::to_string(t) + " " + std::to_string(i));
            });
        }
        for (auto& w : writers) w.join();
    }
    std::istringstream lines(Read("Server.log"));
    int next[kThreads] = {};
    int total = 0;
    for (std::string line; std::getline(lines, line); ++total) {
        // getline splits on LF, so each line keeps the CR of its CRLF ending.
        ASSERT_EQ(line.back(), '\r');
        const size_t at = line.find(": t");
        ASSERT_NE(at, std::string::npos) << line;
        // Thread numbers are single digits, so one character after ": t" names the thread. The
        // counter starts past the following space.
        const int t = line[at + 3] - '0';
        EXPECT_EQ(std::stoi(line.substr(at + 5)), next[t]) << line;
        ++next[t];
    }
    EXPECT_EQ(total, kThreads * kPerThread);
}

TEST_F(LogFileTest, HistoryHandlerAndObjectsAndLostEntries) {
    std::ofstream(m_dir + "blocker") << "a file where a folder should be";
    std::vector<std::string> seen;
    {
        // The folder cannot be created: entries are lost but still reach history and handler.
        TLogFile log(m_dir + "blocker/logs", 0, 0, TLogNaming::kSingle, "Server", "v1");
        // Only the newest 3 entries are kept, so of a to e the history holds c, d and e.
        log.SetHistorySize(3);
        log.SetLineHandler(
            [&seen](const std::string& text, const TDateTime&) { seen.push_back(text); });
        for (const char* text : {"a", "b", "c", "d", "e"}) log.Write(text, At(2011, 3, 7));
        // The later write reaches neither history nor handler, so seen ends at e.
        log.Stop();
        const auto history = log.History();
        ASSERT_EQ(history.size(), 3u);
        EXPECT_EQ(history[0].text, "c");
        EXPECT_EQ(history[2].text, "e");
        EXPECT_EQ(history[2].stamp, At(2011, 3, 7));
        log.Write("after stop");  // ignored
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

    {
        TLogFile log(m_dir, 0, 0, TLogNaming::kSingle, "Server", "v1");
        // The explicit length keeps the embedded zero byte; the text is written raw between the
        // START and END marker lines.
        log.WriteObject("dump", std::string("ab\0c", 4));
    }
    const std::string text = Read("Server.log");
    EXPECT_NE(text.find(": dump\r\n[OBJECT START]\r\nab" + std::string(1, '\0') +
                        "c\r\n[OBJECT END]\r\n"),
              std::string::npos);
}

TEST_F(LogFileTest, ProcessLogFunctions) {
    Log("before create is ignored");
    ASSERT_TRUE(CreateLog(m_dir.substr(0, m_dir.size() - 1), "Server", "v1", false, 0, 31,
                          TLogNaming::kSingle));
    // A second CreateLog while one is open returns false and leaves the first log in place.
    EXPECT_FALSE(CreateLog(m_dir, "Other", "v1", false, 0, 31, TLogNaming::kSingle));
    ASSERT_NE(ProcessLog(), nullptr);
    // LogResult returns the success flag. Success writes "Success." without the detail; failure
    // writes the detail in parentheses, or nothing when none is given.
    EXPECT_TRUE(LogResult("Open database", true, "ignored"));
    EXPECT_FALSE(LogResult("Open store", false, "disk full"));
    EXPECT_FALSE(LogResult("Listen", false));
    Log("");
    CloseLog();
    EXPECT_EQ(ProcessLog(), nullptr);
    Log("after close is ignored");
    CloseLog();

    std::istringstream lines(Read("Server.log"));
    std::vector<std::string> texts;
    // substr(23) drops the 21-character stamp and the ": " separator.
    for (std::string line; std::getline(lines, line);) texts.push_back(line.substr(23));
    EXPECT_EQ(texts, (std::vector<std::string>{"Open database: Success.\r",
                                               "Open store: Failed (disk full)\r",
                                               "Listen: Failed\r", "\r"}));
}

}  // namespace
}  // namespace lm
