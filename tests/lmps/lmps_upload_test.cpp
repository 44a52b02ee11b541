// lmps upload against the real server: a folder goes up as a revision and comes down again
// byte for byte; known contents do not travel twice; a killed upload continues from the server's
// temporary file, and so does one cut by a restart of the server; refusals and bad folders end
// with their exit codes and create nothing.
#include "lmps_fixture.h"

#ifdef LM_LMPS_EXE

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base64.h"
#include "foundation/sha256_stream.h"
#include "foundation/xml_unicode.h"
#include "messaging/jpeg_image.h"

namespace lm::test {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kLargeSize = 100 * 1000 * 1000;

// The number after "name": in lmps's JSON output; -1 when absent.
std::int64_t JsonNumber(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\": ";
    const auto at = json.find(key);
    if (at == std::string::npos) return -1;
    return std::stoll(json.substr(at + key.size()));
}

void WriteFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A large file written in blocks, each block different.
void WriteLargeFile(const fs::path& path, std::int64_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    for (std::int64_t written = 0, n = 0; written < size; ++n) {
        for (std::size_t i = 0; i < block.size(); i += 8) block[i] = static_cast<char>(n + i / 8);
        const auto part = static_cast<std::streamsize>(
            std::min<std::int64_t>(size - written, static_cast<std::int64_t>(block.size())));
        file.write(block.data(), part);
        written += part;
    }
}

// A project file whose first scene has a thumbnail.
std::string ProjectFileWithThumbnail() {
    TBitmap bitmap{8, 4, std::vector<std::uint8_t>(8 * 4 * 3, 90)};
    TXMLUnicode document;
    document.AddElement("project");
    document.AddValue("header", "v1");
    document.AddValue("settings", "");
    document.AddElement("scene");
    document.AddValue("thumbnail", EncodeBase64(*EncodeJpeg(bitmap)));
    document.SelectParent();
    return document.XmlText();
}

// Every regular file below root by relative path.
std::map<std::string, fs::path> FilesBelow(const fs::path& root) {
    std::map<std::string, fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[entry.path().lexically_relative(root).string()] = entry.path();
    }
    return files;
}

bool SameBytes(const fs::path& a, const fs::path& b) {
    std::ifstream first(a, std::ios::binary);
    std::ifstream second(b, std::ios::binary);
    std::vector<char> x(1 << 16), y(1 << 16);
    while (first && second) {
        first.read(x.data(), static_cast<std::streamsize>(x.size()));
        second.read(y.data(), static_cast<std::streamsize>(y.size()));
        if (first.gcount() != second.gcount() ||
            !std::equal(x.begin(), x.begin() + first.gcount(), y.begin())) {
            return false;
        }
    }
    return !first && !second;
}

class LmpsUploadTest : public LmpsTest {
protected:
    void SetUp() override {
        LmpsTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        m_show = InsertShow("Evening News");
        AddUser("pia", {AddRole(kRightPublish | kRightDeploy)});
    }

    std::string Count(const std::string& sql) { return Scalar(sql); }

    // The length of the temporary file of the upload in progress (-1 when there is none).
    std::int64_t ReceivedBytes() const {
        std::error_code ec;  // the folder appears with the first upload
        for (const auto& entry : fs::directory_iterator(m_server->StoragePath() + "temp/", ec)) {
            return static_cast<std::int64_t>(entry.file_size());
        }
        return -1;
    }

    std::size_t ReceivedFiles() const {
        std::size_t count = 0;
        const std::string log = m_server->LogText();
        for (std::size_t at = 0;
             (at = log.find("Received complete file: ", at)) != std::string::npos; ++at) {
            ++count;
        }
        return count;
    }
};

TEST_F(LmpsUploadTest, FolderGoesUpComesDownIdenticallyAndKnownContentsDoNotTravelAgain) {
    // 200 files: the project file, one of 100 MB, 178 small ones in ten folders and 20 copies of
    // some of them under other names.
    const fs::path source = m_work + "source/";
    WriteFile(source / "show.lmp", ProjectFileWithThumbnail());
    WriteLargeFile(source / "media/large.bin", kLargeSize);
    for (int i = 0; i < 178; ++i) {
        WriteFile(
            source / ("folder" + std::to_string(i % 10)) / ("file" + std::to_string(i) + ".bin"),
            Content(1 + static_cast<std::size_t>(i) * 977 % 90000, static_cast<char>(i)));
    }
    fs::create_directories(source / "copies");
    for (int i = 0; i < 20; ++i) {
        fs::copy_file(
            source / ("folder" + std::to_string(i % 10)) / ("file" + std::to_string(i) + ".bin"),
            source / "copies" / ("copy" + std::to_string(i) + ".bin"), fs::copy_options::none);
    }
    ASSERT_EQ(FilesBelow(source).size(), 200u);

    const TRunResult first = Run(
        {"upload", "Evening News", "Main", source.string(), "--project-file", "show.lmp", "--json"},
        "secret", "pia");
    ASSERT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(JsonNumber(first.out, "files"), 200) << first.out;
    EXPECT_EQ(JsonNumber(first.out, "sent"), 180) << first.out;
    EXPECT_EQ(JsonNumber(first.out, "registered"), 20) << first.out;
    EXPECT_EQ(JsonNumber(first.out, "number"), 1) << first.out;
    const std::int64_t revision = JsonNumber(first.out, "revision");
    EXPECT_EQ(Count("SELECT count(*) FROM projectrevfiles WHERE projectrevid=" +
                    std::to_string(revision)),
              "200");
    EXPECT_EQ(Count("SELECT count(*) FROM filehashes"), "180");
    EXPECT_EQ(Count("SELECT completed FROM projectrevs WHERE id=" + std::to_string(revision)), "t");
    // The log is written by its own thread, a little after the answers that follow each line.
    WaitUntil([&] { return ReceivedFiles() >= 180u; }, std::chrono::seconds(10));
    EXPECT_EQ(ReceivedFiles(), 180u);

    const fs::path copy = m_work + "copy/";
    const TRunResult download = Run({"download", std::to_string(revision), copy.string()});
    ASSERT_EQ(download.code, 0) << download.err;
    const auto sent = FilesBelow(source);
    const auto received = FilesBelow(copy);
    ASSERT_EQ(received.size(), sent.size());
    for (const auto& [name, path] : sent) {
        ASSERT_TRUE(received.count(name)) << name;
        EXPECT_TRUE(SameBytes(path, received.at(name))) << name;
        // File times travel in 100-nanosecond steps.
        const auto drift = fs::last_write_time(path) - fs::last_write_time(received.at(name));
        EXPECT_LT(std::chrono::abs(drift), std::chrono::microseconds(1)) << name;
    }

    // The same folder as the next revision: every content is known, none travels, and the
    // registered project file still gives the revision its thumbnail.
    const TRunResult second = Run(
        {"upload", "Evening News", "Main", source.string(), "--project-file", "show.lmp", "--json"},
        "secret", "pia");
    ASSERT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(JsonNumber(second.out, "sent"), 0) << second.out;
    EXPECT_EQ(JsonNumber(second.out, "sentbytes"), 0) << second.out;
    EXPECT_EQ(JsonNumber(second.out, "registered"), 200) << second.out;
    EXPECT_EQ(JsonNumber(second.out, "number"), 2) << second.out;
    EXPECT_EQ(ReceivedFiles(), 180u);
    const std::int64_t next = JsonNumber(second.out, "revision");
    for (const std::int64_t id : {revision, next}) {
        const std::string image = m_work + "thumb" + std::to_string(id) + ".jpg";
        const TRunResult thumbnail = Run({"thumbnail", std::to_string(id), image});
        ASSERT_EQ(thumbnail.code, 0) << thumbnail.err;
        EXPECT_EQ(ReadWholeFile(image).substr(0, 2), "\xFF\xD8") << id;
    }
}

// Files that have not changed since an upload are not read again; a file rewritten with the same
// size is, even right after the upload that remembered it.
TEST_F(LmpsUploadTest, RememberedDigestsServeUnchangedFilesAndNeverAChangedOne) {
    const fs::path source = m_work + "source/";
    const std::string large = Content(200000, 'L');
    WriteFile(source / "show.lmp", "<project/>");
    WriteFile(source / "a.bin", Content(3000, 'a'));
    WriteFile(source / "b.bin", Content(3000, 'b'));
    WriteFile(source / "large.bin", large);
    // Only files whose times had settled when the upload began are remembered.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto upload = [&] {
        return Run({"upload", "Evening News", "Main", source.string(), "--project-file", "show.lmp",
                    "--json"},
                   "secret", "pia");
    };
    const auto recordHash = [&](std::int64_t revision, const std::string& name) {
        return Count(
            "SELECT h.hash FROM projectrevfiles p JOIN filehashes h ON h.id=p.hashid "
            "WHERE p.projectrevid=" +
            std::to_string(revision) + " AND p.filename='" + name + "'");
    };
    const TRunResult first = upload();
    ASSERT_EQ(first.code, 0) << first.err;
    std::string remembered;
    for (const auto& entry : fs::directory_iterator(m_work + "cache")) {
        remembered = ReadWholeFile(entry.path().string());
        EXPECT_EQ(entry.status().permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    for (const std::string name : {" a.bin\n", " b.bin\n", " large.bin\n", " show.lmp\n"}) {
        EXPECT_NE(remembered.find(name), std::string::npos) << name << remembered;
    }
    EXPECT_NE(remembered.find(Sha256Text(large)), std::string::npos);

    const std::string changed = Content(3000, 'c');
    WriteFile(source / "b.bin", changed);  // the same size, at once
    const TRunResult second = upload();
    ASSERT_EQ(second.code, 0) << second.err;
    const std::int64_t revision = JsonNumber(second.out, "revision");
    EXPECT_EQ(recordHash(revision, "b.bin"), Sha256Text(changed));
    EXPECT_EQ(recordHash(revision, "a.bin"), Sha256Text(Content(3000, 'a')));
    EXPECT_EQ(recordHash(revision, "large.bin"), Sha256Text(large));
    EXPECT_EQ(JsonNumber(second.out, "sent"), 1) << second.out;
    EXPECT_EQ(JsonNumber(second.out, "registered"), 3) << second.out;

    // The revision the folder went up in last is gone: its files are registered by digest.
    m_database->Execute("DELETE FROM projectrevs WHERE id=" + std::to_string(revision));
    const TRunResult third = upload();
    ASSERT_EQ(third.code, 0) << third.err;
    const std::int64_t last = JsonNumber(third.out, "revision");
    EXPECT_EQ(JsonNumber(third.out, "sent"), 0) << third.out;
    EXPECT_EQ(recordHash(last, "b.bin"), Sha256Text(changed));
    EXPECT_EQ(recordHash(last, "large.bin"), Sha256Text(large));
    EXPECT_EQ(
        Count("SELECT count(*) FROM projectrevfiles WHERE projectrevid=" + std::to_string(last)),
        "4");
}

TEST_F(LmpsUploadTest, KilledUploadContinuesFromTheServersTemporaryFile) {
    const fs::path source = m_work + "source/";
    const std::string project = "<project/>";
    WriteFile(source / "show.lmp", project);
    WriteLargeFile(source / "large.bin", kLargeSize);

    // Slowed down so that it can be stopped half-way through the large file.
    const pid_t pid = Start({"upload", "Evening News", "Main", source.string(), "--jobs", "1",
                             "--limit-rate", "20M", "--quiet"},
                            "secret", "pia");
    ASSERT_GT(pid, 0);
    // With one connection the large file goes first: its temporary file is the only one.
    const bool halfWay =
        WaitUntil([&] { return ReceivedBytes() > kLargeSize / 3; }, std::chrono::seconds(60));
    ::kill(pid, SIGKILL);
    WaitForExit(pid, std::chrono::seconds(10));
    ASSERT_TRUE(halfWay) << m_server->LogText();
    // The server records what it received as a partial content.
    ASSERT_TRUE(WaitUntil(
        [&] { return Count("SELECT count(*) FROM filehashes WHERE NOT completed") == "1"; },
        std::chrono::seconds(30)));
    const std::int64_t kept = ReceivedBytes();
    ASSERT_GT(kept, 0);
    ASSERT_LT(kept, kLargeSize);

    const TRunResult rerun =
        Run({"upload", "Evening News", "Main", source.string(), "--json"}, "secret", "pia");
    ASSERT_EQ(rerun.code, 0) << rerun.err;
    EXPECT_EQ(JsonNumber(rerun.out, "resumed"), 1) << rerun.out;
    EXPECT_EQ(JsonNumber(rerun.out, "sentbytes"), kLargeSize - kept + std::int64_t(project.size()))
        << rerun.out;
    EXPECT_TRUE(WaitUntil([&] {
        const auto lines = m_server->LogLines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with("Resuming file: ") &&
                   line.ends_with(" from " + std::to_string(kept));
        });
    })) << m_server->LogText();

    const fs::path copy = m_work + "copy/";
    const TRunResult download =
        Run({"download", std::to_string(JsonNumber(rerun.out, "revision")), copy.string()});
    ASSERT_EQ(download.code, 0) << download.err;
    EXPECT_TRUE(SameBytes(source / "large.bin", copy / "large.bin"));

    // The partial content of the broken upload stays with its unfinished revision; it does not
    // hide the completed content from the next upload.
    const TRunResult third =
        Run({"upload", "Evening News", "Main", source.string(), "--json"}, "secret", "pia");
    ASSERT_EQ(third.code, 0) << third.err;
    EXPECT_EQ(JsonNumber(third.out, "registered"), 2) << third.out;
    EXPECT_EQ(JsonNumber(third.out, "sentbytes"), 0) << third.out;
}

TEST_F(LmpsUploadTest, UploadCutByAServerRestartResumesWithOnlyWhatWasMissing) {
    const fs::path source = m_work + "source/";
    WriteLargeFile(source / "large.bin", kLargeSize);
    const pid_t pid = Start({"upload", "Evening News", "Main", source.string(), "--jobs", "1",
                             "--limit-rate", "20M", "--quiet"},
                            "secret", "pia");
    ASSERT_GT(pid, 0);
    const bool halfWay =
        WaitUntil([&] { return ReceivedBytes() > kLargeSize / 3; }, std::chrono::seconds(60));
    ASSERT_TRUE(halfWay) << m_server->LogText();
    // A file in the temporary folder that belongs to no upload the catalogue knows.
    const std::string stray = m_server->StoragePath() + "temp/stray-00000010";

    ASSERT_TRUE(m_server->Restart()) << m_server->LogText();
    const auto cut = WaitForExit(pid, std::chrono::seconds(60));
    EXPECT_EQ(cut, 1);
    ASSERT_EQ(Count("SELECT count(*) FROM filehashes WHERE NOT completed"), "1");
    const std::int64_t kept = ReceivedBytes();
    ASSERT_GT(kept, kLargeSize / 3);
    ASSERT_LT(kept, kLargeSize);

    // What the restart keeps, a further one keeps too; the stray file goes.
    WriteFile(stray, "nobody's");
    ASSERT_TRUE(m_server->Restart()) << m_server->LogText();
    EXPECT_FALSE(fs::exists(stray));
    EXPECT_EQ(ReceivedBytes(), kept);

    const TRunResult rerun =
        Run({"upload", "Evening News", "Main", source.string(), "--json"}, "secret", "pia");
    ASSERT_EQ(rerun.code, 0) << rerun.err;
    EXPECT_EQ(JsonNumber(rerun.out, "resumed"), 1) << rerun.out;
    EXPECT_EQ(JsonNumber(rerun.out, "sentbytes"), kLargeSize - kept) << rerun.out;
    const fs::path copy = m_work + "copy/";
    const TRunResult download =
        Run({"download", std::to_string(JsonNumber(rerun.out, "revision")), copy.string()});
    ASSERT_EQ(download.code, 0) << download.err;
    EXPECT_TRUE(SameBytes(source / "large.bin", copy / "large.bin"));
}

// A file written to while it travels would arrive as a mix of two versions: the upload fails and
// its revision stays unfinished.
TEST_F(LmpsUploadTest, FileChangedDuringTheUploadLeavesTheRevisionUnfinished) {
    const fs::path source = m_work + "source/";
    WriteLargeFile(source / "clip.bin", 20 * 1000 * 1000);
    const pid_t pid =
        Start({"upload", "Evening News", "Main", source.string(), "--limit-rate", "10M", "--quiet"},
              "secret", "pia");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(
        WaitUntil([&] { return ReceivedBytes() > 2 * 1000 * 1000; }, std::chrono::seconds(30)));
    {
        std::fstream file(source / "clip.bin", std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(100);
        file << "changed";
    }
    const auto code = WaitForExit(pid, std::chrono::seconds(60));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    EXPECT_NE(ReadWholeFile(m_work + "err.txt").find("changed during the upload: clip.bin"),
              std::string::npos)
        << ReadWholeFile(m_work + "err.txt");
    EXPECT_EQ(Count("SELECT count(*) FROM projectrevs WHERE completed"), "0");
}

TEST_F(LmpsUploadTest, RefusalsAndBadFoldersEndWithTheirCodesAndCreateNothing) {
    AddUser("dora", {AddRole(kRightDeploy)});  // may download, not publish
    const fs::path source = m_work + "source/";
    WriteFile(source / "show.lmp", "<project/>");
    const fs::path backslash = m_work + "backslash/";
    WriteFile(backslash / "a\\b.txt", "x");
    const fs::path letterCase = m_work + "case/";
    WriteFile(letterCase / "Scene.lmp", "x");
    WriteFile(letterCase / "scene.LMP", "x");
    struct TCase {
        std::string user;
        std::vector<std::string> arguments;
        int code;
        std::string message;
    };
    const TCase cases[] = {
        {"dora", {"upload", "Evening News", "Main", source.string()}, 3, "refused: "},
        {"pia", {"upload", "No Such Show", "Main", source.string()}, 1, "no show"},
        {"pia", {"upload", "Evening News", "Main", m_work + "missing/"}, 1, "not a folder"},
        {"pia", {"upload", "Evening News", "Main", backslash.string()}, 1, "backslash"},
        {"pia", {"upload", "Evening News", "Main", letterCase.string()}, 1, "letter case"},
        {"pia",
         {"upload", "Evening News", "Main", source.string(), "--project-file", "other.lmp"},
         2,
         "not in the folder"},
    };
    for (const TCase& c : cases) {
        const TRunResult result = Run(c.arguments, "secret", c.user);
        EXPECT_EQ(result.code, c.code) << c.arguments[3] << " " << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    EXPECT_EQ(Count("SELECT count(*) FROM projectrevs"), "0");
    EXPECT_EQ(Count("SELECT count(*) FROM projects"), "0");
}

}  // namespace
}  // namespace lm::test

#endif  // LM_LMPS_EXE
