#include "client/revision_download.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "client/local_tree.h"
#include "client/record_output.h"
#include "client/safe_path.h"
#include "foundation/background_writer.h"
#include "foundation/sha256_stream.h"
#include "foundation/streams.h"

namespace lm {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
// Blocks handed to the writer's thread: large enough that handing over costs little.
constexpr std::size_t kWriteBlockSize = 1024 * 1024;
// Files from this size on are written past the page cache: they would only push out what the
// machine has cached, and where filling the cache costs more than the disk (a virtual machine
// whose memory is handed out as it is touched) they are written faster.
constexpr std::int64_t kDirectWriteSize = 64 * 1024 * 1024;

// File systems on a local disk, where a direct write goes straight to the device. On a network
// file system every direct write would wait for the server; there the page cache stays.
bool OnLocalDisk(const std::filesystem::path& folder) {
    return OnFileSystem(folder, {EXT4_SUPER_MAGIC /* also ext2 and ext3 */, XFS_SUPER_MAGIC,
                                 BTRFS_SUPER_MAGIC, F2FS_SUPER_MAGIC});
}

// A write block aligned as direct writes need it.
struct TFreeBlock {
    void operator()(char* block) const { std::free(block); }
};
using TWriteBlock = std::unique_ptr<char, TFreeBlock>;
TWriteBlock NewWriteBlock() {
    return TWriteBlock(
        static_cast<char*>(std::aligned_alloc(TFileStream::kDirectAlignment, kWriteBlockSize)));
}

// Hands each block written to it on to a writer thread (no copy): the block must stay unchanged
// until the writer has taken the next one.
class THandOnStream final : public TStream {
public:
    explicit THandOnStream(TBackgroundWriter& writer) : m_writer(writer) {}
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void* data, std::size_t count) override {
        if (!m_writer.Submit(data, count)) return 0;
        m_size += static_cast<std::int64_t>(count);
        return count;
    }
    std::int64_t Size() const override { return m_size; }
    std::int64_t Position() const override { return m_size; }
    void Seek(std::int64_t) override {}

private:
    TBackgroundWriter& m_writer;
    std::int64_t m_size = 0;
};

// The reply's header must come within this time; the stream then flows at its own pace.
constexpr std::int64_t kReplyWaitMs = 60000;

std::int64_t ToInt64(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() ? value : -1;
}

bool SameDigest(const std::string& a, const std::string& b) {
    return !a.empty() && a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

// True when the file is there with the record's size and digest.
bool AlreadyPresent(const std::filesystem::path& target, const TRevisionFile& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(target, ec)) return false;
    const auto size = std::filesystem::file_size(target, ec);
    if (ec || static_cast<std::int64_t>(size) != file.size) return false;
    return SameDigest(FileSha256(target), file.hash);
}

void SetModificationTime(const std::filesystem::path& target, std::int64_t fileTime) {
    if (fileTime <= 0) return;
    const std::int64_t nanoseconds = FileTimeToUnixNanoseconds(fileTime);
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(nanoseconds / 1000000000),
                                static_cast<long>(nanoseconds % 1000000000)}};
    ::utimensat(AT_FDCWD, target.c_str(), times, 0);
}

// Fetches one content into target through a temporary file beside it.
TOutcome FetchFile(TLmpsSession& session, const TRevisionFile& file,
                   const std::filesystem::path& target, TTransferProgress& progress,
                   TRateLimit* limit) {
    const std::string shown = file.path + file.name;
    // Three blocks in turn for a file larger than one: while one comes off the socket, the one
    // before is hashed on a thread of its own and the one before that is written on another.
    const std::size_t blocks = file.size > static_cast<std::int64_t>(kWriteBlockSize) ? 3 : 1;
    std::vector<TWriteBlock> buffers;
    while (buffers.size() < blocks) {
        buffers.push_back(NewWriteBlock());
        if (!buffers.back()) return {TExitCode::kFailure, "out of memory for " + shown};
    }
    auto reply = session.Request(NewPacket("txfile", std::to_string(file.hashId)), kReplyWaitMs);
    if (!reply) return {TExitCode::kFailure, "no answer for " + shown};
    if (IsRefusal(*reply)) {
        return {TExitCode::kRefused, "refused: " + shown + ": " + RootChild(*reply, "message")};
    }
    if (reply->Type() != "txfile") return {TExitCode::kFailure, "unexpected answer for " + shown};
    if (!reply->HasTrailingStream() && file.size != 0) {
        return {TExitCode::kFailure, "the server has no content for " + shown};
    }
    const std::int64_t streamSize = reply->HasTrailingStream() ? reply->StreamSize() : 0;

    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    const std::filesystem::path part = target.string() + ".lmps-part";
    TOutcome outcome;
    {
        TFileStream stream(part.string(), TFileStream::TMode::kCreate);
        if (!stream.IsOpen()) return {TExitCode::kFailure, "cannot write " + part.string()};
        if (streamSize >= kDirectWriteSize && OnLocalDisk(target.parent_path())) {
            (void)stream.PreferDirectWrites();
        }
        // A file of one block is hashed and written as it arrives.
        const bool pipelined =
            buffers.size() == 3 && streamSize > static_cast<std::int64_t>(kWriteBlockSize);
        std::optional<TBackgroundWriter> writer;
        std::optional<THandOnStream> handOn;
        if (pipelined) {
            writer.emplace(stream);
            handOn.emplace(*writer);
        }
        TSHA256Stream hashing(pipelined ? static_cast<TStream&>(*handOn) : stream);
        const int slot = progress.Begin(target.string(), streamSize);
        // The stream is read to its end even after a failure, so the connection stays in step.
        int current = 0;
        std::int64_t received = 0;
        bool writeFailed = false;
        {
            std::optional<TBackgroundWriter> hasher;
            if (pipelined) hasher.emplace(hashing);
            bool ended = false;
            while (received < streamSize && !ended) {
                char* buffer = buffers[current].get();
                std::size_t filled = 0;
                while (filled < kWriteBlockSize && received < streamSize) {
                    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
                        std::int64_t(std::min(kBlockSize, kWriteBlockSize - filled)),
                        streamSize - received));
                    if (limit != nullptr) limit->Take(static_cast<std::int64_t>(want));
                    const std::int64_t got =
                        session.Connection().ReadStreamData(buffer + filled, want);
                    if (got <= 0) {
                        ended = true;
                        break;
                    }
                    filled += static_cast<std::size_t>(got);
                    received += got;
                    progress.Advance(slot, got);
                }
                if (filled == 0) break;
                if (!writeFailed) {
                    writeFailed = hasher ? !hasher->Submit(buffer, filled)
                                         : hashing.Write(buffer, filled) != filled;
                }
                current = (current + 1) % static_cast<int>(buffers.size());
            }
            if (hasher && !hasher->Finish()) writeFailed = true;
        }
        if (writer && !writer->Finish()) writeFailed = true;
        if (received != streamSize) {
            outcome = {TExitCode::kFailure, "connection ended during " + shown};
        } else if (writeFailed) {
            outcome = {TExitCode::kFailure, "cannot write " + part.string()};
        } else if (received != file.size) {
            outcome = {TExitCode::kFailure, "wrong size for " + shown};
        } else if (!SameDigest(hashing.DigestText(), file.hash)) {
            outcome = {TExitCode::kFailure, "SHA-256 mismatch for " + shown};
        }
        if (outcome.ok()) progress.End(slot, "fetched");
    }
    reply.reset();  // lets the connection read on
    if (!outcome.ok()) {
        std::filesystem::remove(part, ec);
        return outcome;
    }
    SetModificationTime(part, file.modified);
    std::filesystem::rename(part, target, ec);
    if (ec) return {TExitCode::kFailure, "cannot rename into " + target.string()};
    return {};
}

// The files of one "getrevisionfiles" reply, appended to files.
void AddRevisionFiles(const TXMLPacket& reply, std::vector<TRevisionFile>& files) {
    for (const TXMLElement* e : RootElements(reply, "file")) {
        TRevisionFile file;
        file.id = ToInt64(ChildText(*e, "id"));
        file.hashId = ToInt64(ChildText(*e, "hashid"));
        file.type = static_cast<std::int32_t>(ToInt64(ChildText(*e, "type")));
        file.name = ChildText(*e, "name");
        file.path = ChildText(*e, "path");
        file.size = ToInt64(ChildText(*e, "size"));
        file.hash = ChildText(*e, "hash");
        file.modified = std::max<std::int64_t>(0, ToInt64(ChildText(*e, "modifieddate")));
        files.push_back(std::move(file));
    }
}

}  // namespace

std::string FileSha256(const std::filesystem::path& path) {
    TFileStream stream(path.string(), TFileStream::TMode::kRead);
    if (!stream.IsOpen()) return {};
    TSHA256Stream hashing(stream);
    std::vector<char> buffer(kBlockSize);
    while (hashing.Read(buffer.data(), buffer.size()) > 0) {
    }
    return hashing.DigestText();
}

TRevisionFiles FetchRevisionFiles(TLmpsSession& session, std::int64_t revisionId) {
    TRevisionFiles result;
    // Page by page where the server offers pages (each reply then stays small), else whole.
    const std::int64_t page = session.RevisionFilesPage();
    for (std::int64_t afterId = 0;;) {
        auto request = NewPacket("getrevisionfiles");
        request->Document().AddAttributeInt64("revisionid", revisionId);
        if (page > 0) {
            request->Document().AddAttributeInt64("afterid", afterId);
            request->Document().AddAttributeInt64("limit", page);
        }
        const auto reply = AnswerTo(session, std::move(request), result.outcome);
        if (!reply) return result;
        const std::size_t before = result.files.size();
        AddRevisionFiles(*reply, result.files);
        if (page <= 0 || RootChild(*reply, "more") != "1") break;
        if (result.files.size() == before || result.files.back().id <= afterId) {
            result.outcome = {TExitCode::kFailure, "the server's file list does not advance"};
            return result;
        }
        afterId = result.files.back().id;
    }
    return result;
}

TDownloadResult DownloadFiles(TSessionPool& pool, int jobs, const std::vector<TRevisionFile>& files,
                              const std::filesystem::path& folder, TTransferProgress::TMode mode,
                              std::ostream& out, TRateLimit* limit) {
    TDownloadResult result;
    std::vector<std::filesystem::path> targets;
    std::set<std::string> seen;
    for (const TRevisionFile& file : files) {
        const auto relative = SafeRelativePath(file.path, file.name);
        if (!relative) {
            result.outcome = {TExitCode::kFailure, "refused unsafe path from the server: " +
                                                       JsonString(file.path + file.name)};
            return result;
        }
        if (file.hashId <= 0 || file.size < 0) {
            result.outcome = {TExitCode::kFailure, "bad file record for " + *relative};
            return result;
        }
        if (!seen.insert(*relative).second) {
            result.outcome = {TExitCode::kFailure,
                              "two files of the revision have the same path: " + *relative};
            return result;
        }
        targets.push_back(folder / *relative);
        result.totalBytes += file.size;
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (!std::filesystem::is_directory(folder, ec)) {
        result.outcome = {TExitCode::kFailure, "cannot create " + folder.string()};
        return result;
    }
    // Connections that cannot be opened only make the download slower.
    if (files.size() > 1) (void)pool.Grow(std::min<int>(jobs, static_cast<int>(files.size())));

    TTransferProgress progress(mode, out, result.totalBytes,
                               static_cast<std::int64_t>(files.size()));
    std::atomic<std::size_t> next{0};
    std::mutex lock;
    TOutcome failure;  // the first one, guarded by lock
    pool.RunOnEach([&](TLmpsSession& session, int) {
        for (std::size_t i; (i = next++) < files.size();) {
            {
                std::lock_guard guard(lock);
                if (!failure.ok()) return;
            }
            if (AlreadyPresent(targets[i], files[i])) {
                progress.Skip(targets[i].string(), files[i].size, "present");
                std::lock_guard guard(lock);
                ++result.present;
                continue;
            }
            const TOutcome outcome = FetchFile(session, files[i], targets[i], progress, limit);
            std::lock_guard guard(lock);
            if (!outcome.ok()) {
                if (failure.ok()) failure = outcome;
                return;
            }
            ++result.fetched;
        }
    });
    progress.Finish();
    result.outcome = failure;
    result.movedBytes = progress.BytesMoved();
    result.seconds = progress.Seconds();
    return result;
}

}  // namespace lm
