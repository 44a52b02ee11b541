// bench-libs: messaging monitor
// One file uploaded with "rxfile" and downloaded with "txfile" over loopback against a running
// lmProjectServer (bench/transfer_vs_rsync_nginx.sh starts one and runs this). The upload is
// timed from the request's first byte until the server has handled it (the answer to a
// "smallcomparefiles" sent behind it on the same connection), so it includes writing, the
// digest, flushing to disk and the move into the store; the download is timed from the request
// until the last byte of the trailing stream has been read.
//   transfer_bench <port> <revision GUID> <file> [login] [password digest]
// Prints "upload <MiB/s> download <MiB/s>"; exits non-zero when a step fails or the bytes
// read back differ in length.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/streams.h"
#include "messaging/xml_client.h"
#include "messaging/xml_packet.h"
#include "foundation/login_proof.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace lm;

constexpr std::int64_t kWaitMs = 600000;

class TBenchClient final {
public:
    TBenchClient() {
        m_client.SetOnPacket([this](TXMLClient&, TXMLPacket& packet, std::unique_ptr<TXMLPacket>&) {
            auto copy = std::make_unique<TXMLPacket>();
            copy->Assign(packet);
            std::lock_guard guard(m_lock);
            m_inbox.push_back(std::move(copy));
            m_arrived.notify_all();
        });
    }
    ~TBenchClient() { m_client.Disconnect(); }

    std::unique_ptr<TXMLPacket> Next() {
        std::unique_lock guard(m_lock);
        if (!m_arrived.wait_for(guard, std::chrono::seconds(10),
                                [this] { return !m_inbox.empty(); }))
            return nullptr;
        auto packet = std::move(m_inbox.front());
        m_inbox.pop_front();
        return packet;
    }
    TXMLClient& Client() { return m_client; }

private:
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::deque<std::unique_ptr<TXMLPacket>> m_inbox;
    TXMLClient m_client;
};

std::string Child(TXMLPacket& packet, const char* name) {
    packet.Document().SelectRoot();
    return packet.Document().ChildText(name).AsString();
}

double MiBPerSecond(std::int64_t bytes, Clock::duration elapsed) {
    return double(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(elapsed).count();
}

int Fail(const char* what) {
    std::fprintf(stderr, "transfer_bench: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return Fail("usage: transfer_bench <port> <revision GUID> <file> [login] [digest]");
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    const std::string revision = argv[2];
    const std::string path = argv[3];
    const std::string login = argc > 4 ? argv[4] : "Admin";
    const std::string digest = argc > 5 ? argv[5] : "7C0E5D13B2A9F64E8D21C7B05A3F9E62";

    TBenchClient bench;
    TXMLClient& client = bench.Client();
    if (!client.Connect("127.0.0.1", port)) return Fail("cannot connect");
    auto info = bench.Next();
    if (!info || info->Type() != "serverinfo") return Fail("no server information");
    auto loginRequest = NewPacket("login");
    loginRequest->Document().AddValue("login", login);
    loginRequest->Document().AddValue("password", LoginProof(digest, Child(*info, "uid")));
    loginRequest->Document().AddInteger("roles", 0);
    std::unique_ptr<TXMLPacket> reply;
    client.SendPacket(std::move(loginRequest), &reply, nullptr, 10000, "msg");
    if (!reply || Child(*reply, "success") != "1") return Fail("login refused");

    TFileStream file(path, TFileStream::TMode::kRead);
    if (!file.IsOpen()) return Fail("cannot open the file");
    const std::int64_t size = file.Size();
    // The content record keeps the short hash of its first upload, so every run uses the same
    // one (from position 0: a left-over temporary file is not resumed).
    const std::string smallHash = "bench";

    auto compare = [&] {
        auto request = NewPacket("smallcomparefiles");
        TXMLUnicode& d = request->Document();
        d.AddElement("file");
        d.AddValue("guid", "{00000000-0000-0000-0000-000000000001}");
        d.AddInt64("size", size);
        d.AddValue("smallhash", smallHash);
        d.AddInt64("creationdate", 1);
        d.AddInt64("modifieddate", 2);
        d.SelectParent();
        std::unique_ptr<TXMLPacket> result;
        client.SendPacket(std::move(request), &result, nullptr, kWaitMs, "compresult");
        return result;
    };

    auto upload = NewPacket("rxfile");
    TXMLUnicode& d = upload->Document();
    d.AddValue("projectrevguid", revision);
    d.AddValue("name", "bench.bin");
    d.AddInteger("type", 2);
    d.AddValue("path", "bench/");
    d.AddInt64("size", size);
    d.AddValue("smallhash", smallHash);
    d.AddInt64("resumepos", 0);
    d.AddInt64("creationdate", 1);
    d.AddInt64("modifieddate", 2);
    d.AddInteger("fileattr", 0);
    upload->SetStream(&file);
    const auto uploadStart = Clock::now();
    if (!client.SendPacket(std::move(upload))) return Fail("upload send failed");
    auto result = compare();
    const auto uploadTime = Clock::now() - uploadStart;
    if (!result) return Fail("no answer after the upload");
    result->Document().SelectRoot();
    if (!result->Document().SelectChild("file") || result->Document().HasChild("resumepos"))
        return Fail("the upload is not stored complete");
    const std::string hashId = result->Document().ChildText("hashid").AsString();

    const auto downloadStart = Clock::now();
    std::unique_ptr<TXMLPacket> download;
    client.SendPacket(NewPacket("txfile", hashId), &download, nullptr, kWaitMs, "txfile");
    if (!download || !download->HasTrailingStream()) return Fail("no download");
    std::vector<std::uint8_t> buffer(1 << 20);
    std::int64_t received = 0;
    while (received < download->StreamSize()) {
        const std::int64_t n = client.ReadStreamData(buffer.data(), buffer.size());
        if (n <= 0) break;
        received += n;
    }
    download.reset();
    const auto downloadTime = Clock::now() - downloadStart;
    if (received != size) return Fail("the download is short");

    std::printf("upload %.1f download %.1f\n", MiBPerSecond(size, uploadTime),
                MiBPerSecond(size, downloadTime));
    return 0;
}
