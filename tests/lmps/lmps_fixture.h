// lmps against the real server: the program runs as a child process with the password in
// LMPS_PASSWORD; revisions are set up through SQL and the protocol.
#pragma once

#include "server/catalogue_fixture.h"

#ifdef LM_LMPS_EXE

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/guid.h"
#include "server/rights.h"

namespace lm::test {

struct TRunResult {
    int code = -1;
    std::string out;
    std::string err;
};

struct TStoredFile {
    std::string path;
    std::string name;
    std::string content;
};

class LmpsTest : public CatalogueTest {
protected:
    void SetUp() override {
        CatalogueTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        AddUser("ann", {AddRole(kRightDeploy)});
        m_work = m_server->Folder() + "lmps/";
        std::filesystem::create_directories(m_work);
    }

    // Starts lmps with the arguments; its output goes to out.txt and err.txt in the work folder.
    pid_t Start(const std::vector<std::string>& arguments, const std::string& password = "secret",
                const std::string& user = "ann") {
        std::vector<std::string> argv{
            LM_LMPS_EXE, "--host", "127.0.0.1:" + std::to_string(m_server->Port()), "--user", user};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const pid_t pid = SpawnWithOutput(
            argv, {"LMPS_PASSWORD=" + password, "LMPS_CACHE_DIR=" + m_work + "cache"},
            m_work + "out.txt", m_work + "err.txt");
        EXPECT_GT(pid, 0);
        return pid;
    }

    TRunResult Run(const std::vector<std::string>& arguments,
                   const std::string& password = "secret", const std::string& user = "ann") {
        const std::string out = m_work + "out.txt";
        const std::string err = m_work + "err.txt";
        TRunResult result;
        const pid_t pid = Start(arguments, password, user);
        if (pid <= 0) return result;
        const auto code = WaitForExit(pid, std::chrono::seconds(180));
        if (!code) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        result.code = code.value_or(-1);
        result.out = ReadWholeFile(out);
        result.err = ReadWholeFile(err);
        return result;
    }

    // A finalised revision of a new show holding the files, uploaded with "rxfile".
    std::int64_t RevisionWith(const std::vector<TStoredFile>& files) {
        m_show = InsertShow("Evening News");
        TProtocolClient& admin = Admin();
        const std::int64_t revision = NewRevision(admin, {m_show.guid, TGUID::New().ToString()});
        int counter = 0;
        for (const TStoredFile& file : files) {
            auto request = NewPacket("rxfile");
            TXMLUnicode& d = request->Document();
            d.AddInt64("projectrevid", revision);
            d.AddValue("name", file.name);
            d.AddInteger("type", 2);
            d.AddValue("path", file.path);
            d.AddInt64("size", static_cast<std::int64_t>(file.content.size()));
            d.AddValue("smallhash", "h" + std::to_string(++counter));
            d.AddInt64("resumepos", 0);
            TMemoryStream content(file.content);
            request->SetStream(&content);
            EXPECT_TRUE(admin.Send(std::move(request)));
            // Requests of one connection run in order: the answer means the upload is done.
            EXPECT_NE(admin.Request(NewPacket("smallcomparefiles"), "compresult"), nullptr);
        }
        Finalize(admin, m_show.guid, revision);
        Barrier(admin);
        return revision;
    }

    static std::string Content(std::size_t size, char seed) {
        std::string content(size, '\0');
        for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(seed + i * 7 % 251);
        return content;
    }

    TShowRef m_show;
    std::string m_work;
};

}  // namespace lm::test

#endif  // LM_LMPS_EXE
