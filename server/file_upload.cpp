#include "server/file_upload.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/connection.h"
#include "filestore/file_store.h"
#include "foundation/background_writer.h"
#include "foundation/log_file.h"
#include "foundation/sha256_stream.h"
#include "messaging/xml_packet.h"
#include "server/content_lock.h"
#include "server/file_records.h"
#include "server/p_client.h"
#include "server/p_server.h"

namespace lm {
namespace {

// Blocks handed to the writer's thread: large enough that handing over costs little.
constexpr std::size_t kBlockSize = 1024 * 1024;
constexpr std::int64_t kWritebackChunk = 8 * 1024 * 1024;
// Recording a received content: at most this many tries, the n-th retry after n pauses (15 s
// in all), long enough for a database restart.
constexpr int kRecordAttempts = 6;
constexpr std::chrono::milliseconds kRecordRetryPause{1000};

class TUpload final {
public:
    TUpload(TPServer& server, TPClient& connection, TXMLPacket& request)
        : m_server(server), m_connection(connection), m_request(request) {}

    void Run() {
        TXMLUnicode& document = m_request.Document();
        m_file = ReadFileRequest(document);
        document.SelectRoot();
        m_smallHash = document.ChildText("smallhash").AsString();
        m_resumePos = document.ChildText("resumepos").AsInt64();

        {
            auto database = m_server.GetConnection();
            RegisterFile(*database);
        }  // not held while the content travels: a database restart meanwhile would break it
        if (!Receive()) return;
        RecordContentWithRetry();
    }

private:
    // The file record: found, or inserted (and for the project file, set on the revision).
    void RegisterFile(TConnection& database) {
        // Durable with the revision's "finalizerev".
        database.StartTransaction(TConnection::TCommitFlush::kDefer);
        if (const auto found = FindFileRecord(database, m_file)) {
            m_fileId = *found;
        } else {
            m_fileId = database.NextVal("projectfiles_id_seq");
            if (m_fileId == 0) throw EBadRequest("no file id from projectfiles_id_seq");
            std::vector<std::string> values = FileRecordValues(m_file);
            values.push_back(std::to_string(m_fileId));
            database.Execute(std::string("INSERT INTO projectrevfiles (") + kFileRecordColumns +
                                 ", id) VALUES (" + FileRecordExpressions(m_file) +
                                 ", $10::bigint)",
                             values);
            if (m_file.type == 1) {
                database.Execute("UPDATE projectrevs SET projectfileid=$2::bigint WHERE " +
                                     m_file.revision.Condition(1),
                                 {m_file.revision.value, std::to_string(m_fileId)});
            }
        }
        database.Commit();
    }

    // Streams the request's content into the temporary file and, when the file is whole, into
    // the store. False when no temporary file could be had (nothing is recorded then).
    bool Receive() {
        TFileStore& store = m_server.Store();
        const std::string tempPath = store.TempFileName(m_smallHash, m_file.size);
        const bool existed = store.TempFileSize(m_smallHash, m_file.size) >= 0;
        // Held until the file has been moved or dropped: a second upload of the same
        // (short hash, size) meanwhile is refused instead of writing into this file.
        const TFileStore::TTempFileLock lock = store.LockTempFile(tempPath);
        if (tempPath.empty()) {
            Log("Error in RxFile, unable to create temp file stream for: " + m_file.name);
            return false;
        }
        if (!lock.Held()) {
            Log("Error in RxFile, the same file is being uploaded already: " + m_file.name);
            return false;
        }
        const bool stale = existed && m_resumePos == 0;
        if (existed) {
            Log((stale ? "Removing stale tempfile: " : "Resuming file: ") +
                std::string(BaseName(tempPath)) +
                (stale ? std::string() : " from " + std::to_string(m_resumePos)));
        }
        TFileStore::TTempFile temp = store.OpenTempFile(m_smallHash, m_file.size);
        if (!temp.stream) {
            Log("Error in RxFile, unable to create temp file stream for: " + m_file.name);
            return false;
        }
        // The stale file is emptied in place rather than deleted: the lock held on it must stay
        // on the file this upload writes.
        if (stale && !temp.stream->Truncate(0)) Log("Failed remove stale tempfile.");

        std::int64_t length = 0;
        bool complete = false;
        bool written = true;
        int writeError = 0;
        {
            TSHA256Stream hashing(std::move(temp.stream));
            hashing.HashExisting();
            std::int64_t remaining = m_request.HasTrailingStream() ? m_request.StreamSize() : 0;
            // Two buffers: one block is hashed and written on the writer's thread while the next
            // one comes off the socket.
            std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(kBlockSize),
                                                    std::vector<std::uint8_t>(kBlockSize)};
            int current = 0;
            // Written bytes go to disk while the rest arrives, so that the flush before the move
            // into the store does not start from a file that is dirty in memory whole.
            std::int64_t writebackFrom = hashing.Position();
            std::int64_t submitted = writebackFrom;
            {
                TBackgroundWriter writer(hashing);
                bool ended = false;
                while (remaining > 0 && !ended) {
                    // Fills one block; each socket read takes what has arrived, up to the rest
                    // of the block.
                    std::vector<std::uint8_t>& buffer = buffers[current];
                    std::size_t filled = 0;
                    while (filled < buffer.size() && remaining > 0) {
                        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(
                            remaining, static_cast<std::int64_t>(buffer.size() - filled)));
                        const std::int64_t got =
                            m_connection.ReadStreamData(buffer.data() + filled, want);
                        if (got <= 0) {
                            ended = true;
                            break;
                        }
                        filled += static_cast<std::size_t>(got);
                        remaining -= got;
                    }
                    if (filled == 0) break;
                    // Returns once the previous block is written: everything before this one.
                    written = writer.Submit(buffer.data(), filled);
                    if (!written) break;
                    if (submitted - writebackFrom >= kWritebackChunk) {
                        lock.StartWriteback(writebackFrom, submitted - writebackFrom);
                        writebackFrom = submitted;
                    }
                    submitted += static_cast<std::int64_t>(filled);
                    current ^= 1;
                }
                written = writer.Finish() && written;
                writeError = writer.Error();
            }
            complete = remaining == 0 && written;
            m_hash = hashing.DigestText();
            length = hashing.Size();
        }  // the temporary file is closed here
        if (!written) {
            // The file's end is not what the digest covered: it is dropped rather than offered
            // for resumption, and nothing is recorded (the file record stays without content),
            // so the next upload of the content starts clean.
            Log("Error in RxFile, writing the temporary file of " + m_file.name +
                " failed: " + std::strerror(writeError) + "; the partial upload is dropped");
            if (!store.DeleteWithRetry(tempPath)) {
                Log("Failed removing temp file: " + std::string(BaseName(tempPath)));
            }
            return false;
        }

        if (complete && length != m_file.size) {
            // Appending to a part the server did not hold (or a short write) gives a file that
            // is not the announced content: it is never stored as complete.
            complete = false;
            Log("Received file of wrong size: " + m_file.name + " Size: " + std::to_string(length) +
                " expected " + std::to_string(m_file.size));
            if (length > m_file.size && !store.DeleteWithRetry(tempPath)) {
                Log("Failed removing temp file: " + std::string(BaseName(tempPath)));
            }
        }
        // From here until the file record points at the content, the purge leaves it alone.
        m_contentLock.emplace(m_hash, m_file.size);
        if (complete) {
            Log("Received complete file: " + m_file.name + " Hash: " + m_hash +
                " Size: " + std::to_string(m_file.size));
            const std::string storedPath = store.StoredFileName(m_hash, m_file.size);
            if (::access(storedPath.c_str(), F_OK) == 0) {
                Log("Storage already contains " + std::string(BaseName(storedPath)));
                if (!store.DeleteWithRetry(tempPath)) {
                    Log("Failed removing temp file: " + std::string(BaseName(tempPath)));
                }
            } else {
                Log("Moving temp file: " + tempPath + " to " + storedPath);
                complete = store.MoveTempToStore(tempPath, m_hash, m_file.size);
            }
        }
        m_complete = complete;
        return true;
    }

    // RecordContent on a fresh connection, retried a bounded number of times when the database
    // fails (a restart while the content travelled, for instance): a stored content must get
    // its record. When every try fails, the stored file is left to the purge (it removes stored
    // files without a record after a grace period) and the failure is logged.
    void RecordContentWithRetry() {
        for (int attempt = 1;; ++attempt) {
            try {
                auto database = m_server.GetConnection();
                RecordContent(*database);
                if (attempt > 1) {
                    Log("Recorded " + m_file.name + " on attempt " + std::to_string(attempt));
                }
                return;
            } catch (const EDatabaseError& e) {
                if (attempt >= kRecordAttempts) throw;
                Log("Error in RxFile recording " + m_file.name + " (attempt " +
                    std::to_string(attempt) + "): " + e.what() + "; retrying");
            }
            std::this_thread::sleep_for(kRecordRetryPause * attempt);
        }
    }

    // The content record of what arrived (complete only once its bytes are durably stored),
    // and the file record pointed at it, in one transaction (so a retry starts clean).
    // refcount is the schema's business.
    void RecordContent(TConnection& database) {
        database.StartTransaction(TConnection::TCommitFlush::kDefer);
        const std::string size = std::to_string(m_file.size);
        TResultSet& rows = database.Open(
            "SELECT filehashes.id FROM filehashes WHERE filehashes.hash=$1::text "
            "AND filehashes.filesize=$2::bigint ORDER BY filehashes.id LIMIT 1",
            {m_hash, size});
        std::int64_t contentId = 0;
        if (rows.Eof()) {
            contentId = database.NextVal("filehashes_id_seq");
            if (contentId == 0) throw EBadRequest("no content id from filehashes_id_seq");
            database.Execute(
                "INSERT INTO filehashes (id, hash, completed, smallhash, filesize) "
                "VALUES ($1::bigint, $2::text, $3::boolean, $4::text, $5::bigint)",
                {std::to_string(contentId), m_hash, m_complete ? "true" : "false", m_smallHash,
                 size});
        } else {
            contentId = rows.AsInt64(0);
            if (m_complete) {
                database.Execute("UPDATE filehashes SET completed=true WHERE id=$1::bigint",
                                 {std::to_string(contentId)});
            }
        }
        database.Execute("UPDATE projectrevfiles SET hashid=$1::bigint WHERE id=$2::bigint",
                         {std::to_string(contentId), std::to_string(m_fileId)});
        database.Commit();
    }

    TPServer& m_server;
    TPClient& m_connection;
    TXMLPacket& m_request;
    TFileRequest m_file;
    std::string m_smallHash;
    std::int64_t m_resumePos = 0;
    std::int64_t m_fileId = 0;
    std::string m_hash;
    bool m_complete = false;
    std::optional<TContentLock> m_contentLock;
};

}  // namespace

std::unique_ptr<TXMLPacket> HandleRxFile(TPServer& server, TPClient& connection,
                                         TXMLPacket& request) {
    try {
        TUpload(server, connection, request).Run();
    } catch (const std::exception& e) {
        Log("Error in RxFile: " + std::string(e.what()));
    } catch (...) {
        Log("Error in RxFile: unknown error");
    }
    return nullptr;
}

}  // namespace lm
