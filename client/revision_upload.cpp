#include "client/revision_upload.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/catalogue_lookup.h"
#include "client/digest_cache.h"
#include "client/local_tree.h"
#include "client/revision_download.h"
#include "foundation/guid.h"
#include "foundation/sha256_stream.h"
#include "foundation/streams.h"

namespace lm {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCompareBatch = 1000;
constexpr std::int32_t kProjectFileType = 1;
constexpr std::int32_t kOtherFileType = 0;
// The archive attribute, as a workstation sends for an ordinary file.
constexpr std::int32_t kFileAttributes = 0x20;
// A request sent behind uploads on the same connection is answered only after them.
constexpr std::int64_t kBehindUploadsWaitMs = 600000;
constexpr int kRepairRounds = 2;
// Files up to this size travel in batches where the server offers them; larger ones alone.
constexpr std::int64_t kBatchFileLimit = 256 * 1024;
// A batch's share of the work: small enough that the pool's connections share a tree.
constexpr std::size_t kBatchFiles = 500;
constexpr std::int64_t kBatchBytes = 8 * 1024 * 1024;

struct TPlanFile {
    TLocalFile local;
    std::string guid;  // the file record's GUID, also the compare key
    std::int32_t type = kOtherFileType;
    std::string digest;             // SHA-256 once known
    std::int64_t knownHashId = 0;   // a content the server holds (confirmed by SHA-256)
    std::int64_t resumePos = -1;    // a partial upload the server holds
    bool matched = false;           // "smallcomparefiles" reported a completed content
    bool registerByDigest = false;  // to be registered by SHA-256 and size ("regfiles")
    bool unasked = false;           // registered without a comparison: sent when refused
    bool confirmed = false;         // a batch answer confirmed its record
    bool remembered = false;        // unchanged since the last upload, which holds its record
    bool read = false;  // its bytes were read during this upload (hashed or sent): checked after
    enum class THow { kNone, kSent, kResumed, kRegistered } how = THow::kNone;  // last action

    std::string Shown() const { return local.path + local.name; }
};

// Files of one short hash and size that need their content sent: sent one after the other,
// so that equal contents travel once and no two uploads share a temporary file.
using TUploadGroup = std::vector<std::size_t>;

// One content of a "comprevfiles" request: its SHA-256 and size, under the caller's id.
void AddContentQuestion(TXMLUnicode& d, const std::string& id, const std::string& digest,
                        std::int64_t size) {
    d.AddElement("file");
    d.AddAttribute("id", id);
    d.AddAttribute("hash", digest);
    d.AddAttribute("size", std::to_string(size));
    d.SelectParent();
}

class TRevisionUploader final {
public:
    TRevisionUploader(TSessionPool& pool, const TUploadRequest& request,
                      TTransferProgress::TMode mode, std::ostream& out)
        : m_pool(pool), m_request(request), m_mode(mode), m_out(out) {}

    TUploadResult Run() {
        if (!Plan() || !CreateRevision() || !Compare() || !ConfirmKnown()) return m_result;
        const TWork work = InitialWork();
        // No more connections than pieces of work; connections that cannot be opened only
        // make the transfer slower.
        const std::size_t pieces = work.groups.size() + work.registrations.size() +
                                   work.sendBatches.size() + work.registerBatches.size() +
                                   work.copyBatches.size();
        (void)m_pool.Grow(static_cast<int>(std::min<std::size_t>(m_poolSize, pieces)));
        bool verified = false;  // the last check found every file's record right
        {
            TTransferProgress progress(m_mode, m_out, m_result.totalBytes, m_result.files);
            m_progress = &progress;
            Transfer(work);
            for (int round = 0; round < kRepairRounds && m_result.outcome.ok(); ++round) {
                const std::vector<std::size_t> wrong = Verify();
                verified = m_result.outcome.ok() && wrong.empty();
                if (!m_result.outcome.ok() || wrong.empty()) break;
                Repair(wrong);
            }
            progress.Finish();
            m_progress = nullptr;
            for (const TPlanFile& file : m_files) {
                m_result.sent +=
                    file.how == TPlanFile::THow::kSent || file.how == TPlanFile::THow::kResumed;
                m_result.resumed += file.how == TPlanFile::THow::kResumed;
                m_result.registered += file.how == TPlanFile::THow::kRegistered;
            }
            m_result.sentBytes = progress.BytesMoved();
            m_result.seconds = progress.Seconds();
        }
        if (!m_result.outcome.ok()) return m_result;
        // Checked again only after a repair: nothing was sent since a check that found all.
        const std::vector<std::size_t> wrong = verified ? std::vector<std::size_t>{} : Verify();
        if (!m_result.outcome.ok()) return m_result;
        if (!wrong.empty()) {
            std::string names;
            for (std::size_t i = 0; i < wrong.size() && i < 5; ++i) {
                names += (i ? ", " : "") + m_files[wrong[i]].Shown();
            }
            return Fail(TExitCode::kFailure, std::to_string(wrong.size()) +
                                                 " file(s) did not reach the server intact (" +
                                                 names + "); the revision is left unfinished");
        }
        Finalize();
        if (m_result.outcome.ok()) RememberDigests();
        return m_result;
    }

    void SetPoolSize(int size) { m_poolSize = size; }

private:
    TUploadResult& Fail(TExitCode code, std::string message) {
        std::lock_guard guard(m_failLock);
        if (m_result.outcome.ok()) m_result.outcome = {code, std::move(message)};
        return m_result;
    }

    // The folder's files with their short hashes, the project file marked.
    bool Plan() {
        m_startedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        // The digests remembered from the last upload are read while the folder is listed.
        auto remembered =
            std::async(std::launch::async, [this] { return TDigestCache::Open(m_request.folder); });
        TLocalTree tree = ScanFolder(m_request.folder, m_result.skipped);
        m_cache = remembered.get();
        if (!tree.error.empty()) return Fail(TExitCode::kFailure, tree.error), false;
        if (tree.files.empty()) {
            return Fail(TExitCode::kFailure, "no files in " + m_request.folder.string()), false;
        }
        bool projectFileFound = m_request.projectFile.empty();
        const std::string projectFile =
            fs::path(m_request.projectFile).lexically_normal().generic_string();
        const std::vector<TGUID> guids = TGUID::NewMany(tree.files.size());
        m_files.reserve(tree.files.size());
        for (std::size_t i = 0; i < tree.files.size(); ++i) {
            TPlanFile file;
            file.local = std::move(tree.files[i]);
            file.guid = guids[i].ToString();
            file.remembered = m_cache.Find(file.local, file.local.smallHash, file.digest);
            if (!projectFileFound && file.Shown() == projectFile) {
                file.type = kProjectFileType;
                projectFileFound = true;
            }
            m_result.totalBytes += file.local.size;
            m_files.push_back(std::move(file));
        }
        // The server tells file records apart without regard to letter case.
        std::unordered_map<std::string, std::size_t> folded;
        folded.reserve(m_files.size());
        for (std::size_t i = 0; i < m_files.size(); ++i) {
            std::string key = m_files[i].Shown();
            for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            const auto [it, added] = folded.emplace(std::move(key), i);
            if (!added) {
                return Fail(TExitCode::kFailure,
                            "the server does not tell apart names that differ only in letter "
                            "case: " +
                                m_files[it->second].Shown() + " and " + m_files[i].Shown()),
                       false;
            }
        }
        if (!projectFileFound) {
            return Fail(TExitCode::kUsage,
                        "the project file is not in the folder: " + m_request.projectFile),
                   false;
        }
        if (const TPlanFile* unreadable = ShortHashAll()) {
            return Fail(TExitCode::kFailure, "cannot read " + unreadable->local.full.string()),
                   false;
        }
        m_result.files = static_cast<std::int64_t>(m_files.size());
        return true;
    }

    // The short hash of every file not remembered from an earlier upload (and the SHA-256 of
    // those it covers whole), on as many threads as there are connections; the first file that
    // cannot be read, or null.
    const TPlanFile* ShortHashAll() {
        std::vector<std::size_t> unknown;
        for (std::size_t i = 0; i < m_files.size(); ++i) {
            if (m_files[i].local.smallHash.empty()) unknown.push_back(i);
        }
        OnThreads(unknown.size(), [&](std::size_t k) {
            TPlanFile& file = m_files[unknown[k]];
            file.local.smallHash = ShortHash(file.local.full, file.digest);
            file.read = true;
        });
        for (const TPlanFile& file : m_files) {
            if (file.local.smallHash.empty()) return &file;
        }
        return nullptr;
    }

    bool CreateRevision() {
        TLmpsSession& session = m_pool.Session(0);
        TShowRef show;
        TOutcome outcome = FindShow(session, m_request.show, show);
        if (!outcome.ok()) return Fail(outcome.code, outcome.message), false;
        m_showGuid = show.guid;
        std::string projectGuid;
        outcome = FindProjectGuid(session, show, m_request.project, projectGuid);
        if (!outcome.ok()) return Fail(outcome.code, outcome.message), false;
        if (projectGuid.empty()) projectGuid = TGUID::New().ToString();

        auto request = NewPacket("createprojectrev");
        TXMLUnicode& d = request->Document();
        d.AddAttribute("showguid", show.guid);
        d.AddAttribute("projectguid", projectGuid);
        d.AddAttribute("categoryid", m_request.categoryId.empty() ? "0" : m_request.categoryId);
        d.AddAttribute("styleid", m_request.styleId.empty() ? "0" : m_request.styleId);
        d.AddValue("projectname", m_request.project);
        d.AddElement("revision");
        d.AddValue("author", m_request.author);
        d.AddValue("filename", m_request.projectFile.empty()
                                   ? m_request.project
                                   : fs::path(m_request.projectFile).filename().string());
        d.AddInt64("totalsize", m_result.totalBytes);
        d.AddInteger("totalfiles", static_cast<std::int32_t>(m_files.size()));
        d.SelectParent();
        auto reply = session.Request(std::move(request));
        if (!reply) return Fail(TExitCode::kFailure, "no answer to creating the revision"), false;
        if (IsRefusal(*reply)) {
            return Fail(TExitCode::kRefused,
                        "refused: cannot create a revision: " + RootChild(*reply, "message")),
                   false;
        }
        m_result.revisionId = ParseId(RootChild(*reply, "projectrevid")).value_or(0);
        m_result.revisionGuid = RootChild(*reply, "revguid");
        if (m_result.revisionId == 0) {
            return Fail(TExitCode::kFailure,
                        "the server created no revision for show " + m_request.show),
                   false;
        }
        // The revision's number, for the report.
        auto newest = NewPacket("getprojectrev");
        newest->Document().AddAttribute("showguid", show.guid);
        newest->Document().AddAttribute("projectguid", projectGuid);
        TOutcome ignored;
        if (const auto answer = AnswerTo(session, std::move(newest), ignored)) {
            for (const TXMLElement* revision : RootElements(*answer, "revision")) {
                if (ChildText(*revision, "id") == std::to_string(m_result.revisionId)) {
                    m_result.revisionNumber = static_cast<std::int32_t>(
                        ParseId(ChildText(*revision, "revision")).value_or(0));
                }
            }
        }
        return true;
    }

    // The answer to a comparison request; null (after noting the failure) on none or a refusal.
    std::unique_ptr<TXMLPacket> CompareRequest(std::unique_ptr<TXMLPacket> request,
                                               TLmpsSession* session = nullptr) {
        TOutcome outcome;
        auto reply = AnswerTo(session ? *session : m_pool.Session(0), std::move(request), outcome);
        if (outcome.code == TExitCode::kFailure)
            outcome.message = "no answer to the file comparison";
        if (!reply) Fail(outcome.code, outcome.message);
        return reply;
    }

    // "smallcomparefiles" in batches: completed contents become candidates for registering,
    // partial ones give the position to continue from.
    // The batches are asked on every connection of the pool at once (opened here: the
    // transfer needs them next).
    //
    // Where the server takes both batch commands, a small file needs no comparison: its
    // registration by SHA-256 and size is the question, and a file refused there is sent in a
    // batch at once.
    //
    // Where the server copies records too, a file unchanged since the last upload of the folder
    // gets a copy of its record in that revision ("copyrevfiles") and is not compared either.
    bool Compare() {
        const TBatchOffer& offer = m_pool.Session(0).BatchOffer();
        const bool copies = offer.copyRevFiles && !m_cache.Revision().empty();
        m_compared.clear();
        for (std::size_t i = 0; i < m_files.size(); ++i) {
            TPlanFile& file = m_files[i];
            file.remembered = file.remembered && copies;
            if (file.remembered) continue;
            if (offer.regFiles && offer.rxFiles && file.local.size <= kBatchFileLimit &&
                file.local.size <= offer.maxBytes && !file.digest.empty()) {
                file.registerByDigest = true;
                file.unasked = true;
            } else {
                m_compared.push_back(i);
            }
        }
        // A file's place in m_compared, by its GUID.
        std::map<std::string, std::size_t> byGuid;
        for (std::size_t k = 0; k < m_compared.size(); ++k) byGuid[m_files[m_compared[k]].guid] = k;
        const std::size_t batches = (m_compared.size() + kCompareBatch - 1) / kCompareBatch;
        (void)m_pool.Grow(static_cast<int>(std::min<std::size_t>(m_poolSize, batches)));
        std::atomic<std::size_t> nextBatch{0};
        std::atomic<bool> failed{false};
        m_pool.RunOnEach([&](TLmpsSession& session, int) {
            for (std::size_t b; !failed && (b = nextBatch++) < batches;) {
                if (!CompareBatch(session, byGuid, b * kCompareBatch)) failed = true;
            }
        });
        return !failed;
    }

    // One "smallcomparefiles" of the files from start on.
    bool CompareBatch(TLmpsSession& session, const std::map<std::string, std::size_t>& byGuid,
                      std::size_t start) {
        auto request = NewPacket("smallcomparefiles");
        TXMLUnicode& d = request->Document();
        const std::size_t end = std::min(m_compared.size(), start + kCompareBatch);
        for (std::size_t k = start; k < end; ++k) {
            const TPlanFile& file = m_files[m_compared[k]];
            d.AddElement("file");
            d.AddValue("guid", file.guid);
            d.AddInt64("size", file.local.size);
            d.AddValue("smallhash", file.local.smallHash);
            d.AddInt64("creationdate", file.local.fileTime);
            d.AddInt64("modifieddate", file.local.fileTime);
            d.SelectParent();
        }
        const auto reply = CompareRequest(std::move(request), &session);
        if (!reply) return false;
        for (const TXMLElement* e : RootElements(*reply, "file")) {
            const auto it = byGuid.find(ChildText(*e, "guid"));
            // Only this batch's files: each file is written by one batch.
            if (it == byGuid.end() || it->second < start || it->second >= end) continue;
            TPlanFile& file = m_files[m_compared[it->second]];
            if (e->FindChild("resumepos") == nullptr) {
                file.matched = ParseId(ChildText(*e, "hashid")).has_value();
            } else {
                const auto position = ParseId(ChildText(*e, "resumepos"));
                if (position && *position < file.local.size) file.resumePos = *position;
            }
        }
        return true;
    }

    // A short hash names a content only probably: every match is confirmed by the file's
    // SHA-256 ("comprevfiles" knows completed contents by SHA-256 and size) before it is
    // registered.
    //
    // Where the server registers in batches, a small file's match is confirmed by the
    // registration itself ("regfiles" takes only a completed content of the file's SHA-256 and
    // size), which saves a round of questions; a file it refuses is sent by the repair.
    bool ConfirmKnown() {
        std::vector<std::size_t> matched;
        const bool byRegistration = m_pool.Session(0).BatchOffer().regFiles;
        for (std::size_t i = 0; i < m_files.size(); ++i) {
            TPlanFile& file = m_files[i];
            if (!file.matched) continue;
            if (byRegistration && file.local.size <= kBatchFileLimit) {
                file.registerByDigest = true;
            } else {
                matched.push_back(i);
            }
        }
        std::vector<std::size_t> unhashed;
        for (std::size_t i = 0; i < m_files.size(); ++i) {
            if (m_files[i].registerByDigest && m_files[i].digest.empty()) unhashed.push_back(i);
        }
        HashAll(unhashed);
        if (matched.empty()) return true;
        HashAll(matched);
        for (std::size_t start = 0; start < matched.size(); start += kCompareBatch) {
            auto request = NewPacket("comprevfiles");
            TXMLUnicode& d = request->Document();
            const std::size_t end = std::min(matched.size(), start + kCompareBatch);
            for (std::size_t k = start; k < end; ++k) {
                const TPlanFile& file = m_files[matched[k]];
                if (!file.digest.empty()) {
                    AddContentQuestion(d, std::to_string(matched[k]), file.digest, file.local.size);
                }
            }
            const auto reply = CompareRequest(std::move(request));
            if (!reply) return false;
            for (const TXMLElement* e : RootElements(*reply, "file")) {
                const TXMLAttribute* id = e->FindAttribute("id");
                const TXMLAttribute* exists = e->FindAttribute("exists");
                const TXMLAttribute* hashId = e->FindAttribute("hashid");
                if (!id || !exists || exists->Value() != "1" || !hashId) continue;
                const auto index = static_cast<std::size_t>(id->AsInt64(-1));
                if (index < m_files.size()) m_files[index].knownHashId = hashId->AsInt64(0);
            }
        }
        return true;
    }

    // SHA-256 of the listed files, on as many threads as there are connections.
    void HashAll(const std::vector<std::size_t>& indexes) {
        OnThreads(indexes.size(), [&](std::size_t k) {
            TPlanFile& file = m_files[indexes[k]];
            if (file.digest.empty()) file.digest = FileSha256(file.local.full);
            file.read = true;
        });
    }

    // work(0) to work(count - 1), on as many threads as there are connections.
    void OnThreads(std::size_t count, const std::function<void(std::size_t)>& work) const {
        std::atomic<std::size_t> next{0};
        std::vector<std::jthread> threads;
        const int threadCount = std::max(1, std::min<int>(m_poolSize, static_cast<int>(count)));
        for (int t = 0; t < threadCount; ++t) {
            threads.emplace_back([&] {
                for (std::size_t k; (k = next++) < count;) work(k);
            });
        }
    }

    struct TWork {
        std::vector<std::size_t> registrations;  // one file each
        std::vector<TUploadGroup> groups;
        std::vector<std::vector<std::size_t>> sendBatches;      // "rxfiles"
        std::vector<std::vector<std::size_t>> registerBatches;  // "regfiles"
        std::vector<std::vector<std::size_t>> copyBatches;      // "copyrevfiles"
    };

    // Cuts units of files (kept together) into batches of at most `files` files and `bytes`
    // content bytes (a unit larger than that makes a batch of its own).
    std::vector<std::vector<std::size_t>> Batches(
        const std::vector<std::vector<std::size_t>>& units, std::size_t files,
        std::int64_t bytes) const {
        std::vector<std::vector<std::size_t>> batches;
        std::int64_t filled = 0;
        for (const std::vector<std::size_t>& unit : units) {
            std::int64_t size = 0;
            for (const std::size_t i : unit) size += m_files[i].local.size;
            if (batches.empty() || batches.back().size() + unit.size() > files ||
                filled + size > bytes) {
                batches.emplace_back();
                filled = 0;
            }
            batches.back().insert(batches.back().end(), unit.begin(), unit.end());
            filled += size;
        }
        return batches;
    }

    TWork InitialWork() {
        TWork work;
        const TBatchOffer& offer = m_pool.Session(0).BatchOffer();
        const std::size_t batchFiles =
            static_cast<std::size_t>(std::min<std::int64_t>(offer.maxFiles, kBatchFiles));
        const std::int64_t batchBytes = std::min<std::int64_t>(offer.maxBytes, kBatchBytes);
        std::map<std::pair<std::string, std::int64_t>, TUploadGroup> groups;
        std::vector<std::vector<std::size_t>> small;
        std::vector<std::vector<std::size_t>> copies;
        for (std::size_t i = 0; i < m_files.size(); ++i) {
            const TPlanFile& file = m_files[i];
            if (file.remembered) {
                copies.push_back({i});
            } else if (file.knownHashId > 0 || file.registerByDigest) {
                work.registrations.push_back(i);
            } else {
                groups[{file.local.smallHash, file.local.size}].push_back(i);
            }
        }
        if (offer.regFiles) {
            std::vector<std::vector<std::size_t>> units;
            for (const std::size_t i : work.registrations) units.push_back({i});
            work.registerBatches =
                Batches(units, batchFiles, std::numeric_limits<std::int64_t>::max());
            work.registrations.clear();
        }
        for (auto& [key, group] : groups) {
            // Small files of a group that has no partial upload to continue travel in batches;
            // the server stores each content of a batch once.
            const bool batched =
                offer.rxFiles && key.second <= kBatchFileLimit && key.second <= batchBytes &&
                std::none_of(group.begin(), group.end(),
                             [this](std::size_t i) { return m_files[i].resumePos > 0; });
            if (batched) {
                small.push_back(group);
                continue;
            }
            // A file with a partial upload on the server goes first, so that it continues it.
            std::stable_partition(group.begin(), group.end(),
                                  [this](std::size_t i) { return m_files[i].resumePos > 0; });
            work.groups.push_back(std::move(group));
        }
        // Large contents first: the transfer ends sooner than when one comes last.
        std::stable_sort(work.groups.begin(), work.groups.end(),
                         [this](const TUploadGroup& a, const TUploadGroup& b) {
                             return m_files[a.front()].local.size > m_files[b.front()].local.size;
                         });
        std::sort(small.begin(), small.end());  // the folder's order of their first files
        work.sendBatches = Batches(small, batchFiles, batchBytes);
        // The copies in as many batches as there are connections, as far as the server's limit
        // allows: each batch is one statement.
        const std::size_t perConnection =
            (copies.size() + static_cast<std::size_t>(m_poolSize) - 1) /
            static_cast<std::size_t>(std::max(1, m_poolSize));
        work.copyBatches = Batches(
            copies,
            static_cast<std::size_t>(std::min<std::int64_t>(
                offer.maxFiles, static_cast<std::int64_t>(std::max(perConnection, kBatchFiles)))),
            std::numeric_limits<std::int64_t>::max());
        return work;
    }

    // Runs the work on every connection of the pool; each connection ends with a request whose
    // answer shows that the server has handled everything sent before it.
    void Transfer(const TWork& work) {
        std::atomic<std::size_t> nextGroup{0};
        std::atomic<std::size_t> nextRegistration{0};
        std::atomic<std::size_t> nextSendBatch{0};
        std::atomic<std::size_t> nextRegisterBatch{0};
        std::atomic<std::size_t> nextCopyBatch{0};
        m_pool.RunOnEach([&](TLmpsSession& session, int) {
            bool alive = true;
            for (std::size_t b; alive && (b = nextCopyBatch++) < work.copyBatches.size();) {
                alive = CopyBatch(session, work.copyBatches[b]);
            }
            for (std::size_t g; alive && (g = nextGroup++) < work.groups.size();) {
                alive = SendGroup(session, work.groups[g]);
            }
            for (std::size_t b; alive && (b = nextSendBatch++) < work.sendBatches.size();) {
                alive = SendBatch(session, work.sendBatches[b]);
            }
            for (std::size_t b; alive && (b = nextRegisterBatch++) < work.registerBatches.size();) {
                alive = RegisterBatch(session, work.registerBatches[b]);
            }
            for (std::size_t r; alive && (r = nextRegistration++) < work.registrations.size();) {
                const std::size_t index = work.registrations[r];
                alive = Register(session, index, m_files[index].knownHashId);
            }
            if (alive) Barrier(session);
        });
    }

    bool SendGroup(TLmpsSession& session, const TUploadGroup& group) {
        std::map<std::string, std::int64_t> contentIds;  // SHA-256 -> content id, once stored
        std::set<std::string> sentDigests;
        for (std::size_t k = 0; k < group.size(); ++k) {
            TPlanFile& file = m_files[group[k]];
            if (k > 0) {
                if (file.digest.empty()) file.digest = FileSha256(file.local.full);
                file.read = true;
                if (sentDigests.count(file.digest) != 0) {
                    auto known = contentIds.find(file.digest);
                    if (known == contentIds.end()) {
                        const std::int64_t id = ContentId(session, file.digest, file.local.size);
                        if (id < 0) return false;
                        known = contentIds.emplace(file.digest, id).first;
                    }
                    if (known->second > 0) {
                        file.knownHashId = known->second;
                        if (!Register(session, group[k], known->second)) return false;
                        continue;
                    }
                }
            }
            if (!Send(session, group[k], k == 0 ? file.resumePos : -1)) return false;
            sentDigests.insert(file.digest);
        }
        return true;
    }

    // The content id of a completed content, 0 when the server has none, -1 on no answer.
    std::int64_t ContentId(TLmpsSession& session, const std::string& digest, std::int64_t size) {
        auto request = NewPacket("comprevfiles");
        AddContentQuestion(request->Document(), "1", digest, size);
        TOutcome outcome;
        const auto reply = AnswerTo(session, std::move(request), outcome, kBehindUploadsWaitMs);
        if (!reply) return -1;
        const auto files = RootElements(*reply, "file");
        const TXMLAttribute* hashId = files.empty() ? nullptr : files[0]->FindAttribute("hashid");
        return hashId ? hashId->AsInt64(0) : 0;
    }

    void AddFileRecord(TXMLUnicode& d, const TPlanFile& file) {
        d.AddInt64("projectrevid", m_result.revisionId);
        d.AddValue("name", file.local.name);
        d.AddInteger("type", file.type);
        d.AddValue("path", file.local.path);
        d.AddInt64("size", file.local.size);
        d.AddInt64("creationdate", file.local.fileTime);
        d.AddInt64("modifieddate", file.local.fileTime);
        d.AddInteger("fileattr", kFileAttributes);
        d.AddValue("guid", file.guid);
    }

    bool Register(TLmpsSession& session, std::size_t index, std::int64_t contentId) {
        auto request = NewPacket("regfile");
        TXMLUnicode& d = request->Document();
        AddFileRecord(d, m_files[index]);
        d.AddInt64("hashid", contentId);
        if (!session.Connection().SendPacket(std::move(request))) return false;
        m_progress->Skip(m_files[index].Shown(), m_files[index].local.size, "registered");
        m_files[index].how = TPlanFile::THow::kRegistered;
        return true;
    }

    // The outcome of each file of a batch answer, by the index of the file in the batch: the
    // content id for the files the server took, 0 for the others. Null when no answer came
    // (the connection is closed then) or the batch was refused.
    std::optional<std::vector<std::int64_t>> BatchOutcomes(TLmpsSession& session,
                                                           std::unique_ptr<TXMLPacket> request,
                                                           std::size_t count) {
        TOutcome outcome;
        const auto reply = AnswerTo(session, std::move(request), outcome, kBehindUploadsWaitMs);
        if (!reply) {
            if (outcome.code == TExitCode::kRefused) Fail(outcome.code, outcome.message);
            return std::nullopt;
        }
        if (RootChild(*reply, "success") != "1") {
            Fail(TExitCode::kFailure,
                 "the server refused a batch: " + RootChild(*reply, "message"));
            return std::nullopt;
        }
        std::vector<std::int64_t> taken(count, 0);
        for (const TXMLElement* e : RootElements(*reply, "file")) {
            const TXMLAttribute* index = e->FindAttribute("index");
            const TXMLAttribute* success = e->FindAttribute("success");
            const TXMLAttribute* hashId = e->FindAttribute("hashid");
            const auto k = static_cast<std::size_t>(index ? index->AsInt64(-1) : -1);
            if (k < count && success && success->Value() == "1" && hashId) {
                taken[k] = hashId->AsInt64(0);
            }
        }
        return taken;
    }

    // Sends small files with one "rxfiles": each is read whole (so its bytes and its SHA-256
    // agree) and their contents travel one after another, each distinct content once; the
    // other files of a content are registered once it is stored. Files the server refused are
    // left to the check after the transfer, which sends them again alone. False when the
    // connection failed.
    bool SendBatch(TLmpsSession& session, const std::vector<std::size_t>& batch) {
        std::vector<std::size_t> sent;
        std::vector<std::pair<std::size_t, std::size_t>> copies;  // (file, its sent file)
        std::map<std::pair<std::string, std::int64_t>, std::size_t> contents;
        std::string bytes;
        auto request = NewPacket("rxfiles");
        TXMLUnicode& d = request->Document();
        for (const std::size_t i : batch) {
            TPlanFile& file = m_files[i];
            file.read = true;
            TFileStream stream(file.local.full.string(), TFileStream::TMode::kRead);
            const std::size_t start = bytes.size();
            bytes.resize(start + static_cast<std::size_t>(file.local.size));
            if (!stream.IsOpen() || stream.Size() != file.local.size ||
                stream.Read(bytes.data() + start, static_cast<std::size_t>(file.local.size)) !=
                    static_cast<std::size_t>(file.local.size)) {
                bytes.resize(start);
                NoteFileError("changed or unreadable during the upload: " + file.Shown());
                continue;
            }
            file.digest = Sha256Text(
                std::string_view(bytes).substr(start, static_cast<std::size_t>(file.local.size)));
            const auto [known, added] =
                contents.emplace(std::make_pair(file.digest, file.local.size), i);
            if (!added) {
                bytes.resize(start);
                copies.emplace_back(i, known->second);
                continue;
            }
            d.AddElement("file");
            AddFileRecord(d, file);
            d.AddValue("smallhash", file.local.smallHash);
            d.AddValue("hash", file.digest);
            d.SelectParent();
            sent.push_back(i);
        }
        if (sent.empty()) return true;
        TMemoryStream content(bytes);
        std::optional<TRateLimitedStream> limited;
        if (m_request.limit != nullptr) limited.emplace(content, *m_request.limit);
        request->SetStream(limited ? static_cast<TStream*>(&*limited) : &content);
        const int slot = m_progress->Begin(std::to_string(sent.size()) + " files",
                                           static_cast<std::int64_t>(bytes.size()));
        request->SetProgressHandler(
            [this, slot](TStream&, std::size_t n) { m_progress->Advance(slot, std::int64_t(n)); });
        const auto taken = BatchOutcomes(session, std::move(request), sent.size());
        if (!taken) return false;
        for (std::size_t k = 0; k < sent.size(); ++k) {
            TPlanFile& file = m_files[sent[k]];
            if ((*taken)[k] > 0) {
                file.how = TPlanFile::THow::kSent;
                file.confirmed = true;
            }
            file.knownHashId = (*taken)[k];
        }
        m_progress->End(slot, "sent", static_cast<std::int64_t>(sent.size()));
        std::vector<std::size_t> registrations;
        for (const auto& [copy, original] : copies) {
            m_files[copy].knownHashId = m_files[original].knownHashId;
            if (m_files[copy].knownHashId > 0) registrations.push_back(copy);
        }
        if (registrations.empty()) return true;
        if (session.BatchOffer().regFiles) return RegisterBatch(session, registrations);
        for (const std::size_t i : registrations) {
            if (!Register(session, i, m_files[i].knownHashId)) return false;
        }
        return true;
    }

    // A file whose record a batch answer confirmed, pointing at the content.
    static void Registered(TPlanFile& file, std::int64_t contentId) {
        file.how = TPlanFile::THow::kRegistered;
        file.knownHashId = contentId;
        file.confirmed = true;
    }

    // Gives files unchanged since the last upload copies of their records in that revision with
    // one "copyrevfiles". A file the server refuses (the revision is gone, or the file's type
    // changed) is registered by its SHA-256 instead where it is known, and otherwise left to the
    // check after the transfer, which sends it whole. False when the connection failed.
    bool CopyBatch(TLmpsSession& session, const std::vector<std::size_t>& batch) {
        auto request = NewPacket("copyrevfiles");
        TXMLUnicode& d = request->Document();
        d.AddInt64("projectrevid", m_result.revisionId);
        d.AddValue("fromrevguid", m_cache.Revision());
        std::int64_t bytes = 0;
        for (const std::size_t i : batch) {
            const TPlanFile& file = m_files[i];
            d.AddElement("file");
            d.AddValue("path", file.local.path);
            d.AddValue("name", file.local.name);
            d.AddInt64("size", file.local.size);
            d.AddInteger("type", file.type);
            d.AddValue("guid", file.guid);
            d.SelectParent();
        }
        const auto taken = BatchOutcomes(session, std::move(request), batch.size());
        if (!taken) return false;
        std::vector<std::size_t> refused;
        std::int64_t copied = 0;
        for (std::size_t k = 0; k < batch.size(); ++k) {
            TPlanFile& file = m_files[batch[k]];
            if ((*taken)[k] > 0) {
                Registered(file, (*taken)[k]);
                bytes += file.local.size;
                ++copied;
            } else if (!file.digest.empty() && session.BatchOffer().regFiles) {
                file.registerByDigest = true;
                file.unasked = file.local.size <= kBatchFileLimit && session.BatchOffer().rxFiles;
                refused.push_back(batch[k]);
            }
        }
        if (copied > 0) {
            m_progress->Skip(std::to_string(copied) + " files", bytes, "registered", copied);
        }
        return refused.empty() || RegisterBatch(session, refused);
    }

    // Registers files of known contents with one "regfiles"; the files registered without a
    // comparison that the server refuses (it holds no such content) are sent in batches next.
    // False when the connection failed.
    bool RegisterBatch(TLmpsSession& session, const std::vector<std::size_t>& batch) {
        auto request = NewPacket("regfiles");
        TXMLUnicode& d = request->Document();
        std::int64_t bytes = 0;
        for (const std::size_t i : batch) {
            const TPlanFile& file = m_files[i];
            d.AddElement("file");
            AddFileRecord(d, file);
            if (file.knownHashId > 0) d.AddInt64("hashid", file.knownHashId);
            d.AddValue("hash", file.digest);
            d.SelectParent();
            bytes += file.local.size;
        }
        const auto taken = BatchOutcomes(session, std::move(request), batch.size());
        if (!taken) return false;
        std::vector<std::vector<std::size_t>> refused;
        std::int64_t registered = 0;
        for (std::size_t k = 0; k < batch.size(); ++k) {
            TPlanFile& file = m_files[batch[k]];
            // Another file the server refused is left to the check after the transfer, which
            // sends one matched by its short hash only (knownHashId 0) whole.
            if ((*taken)[k] > 0) {
                Registered(file, (*taken)[k]);
                ++registered;
            } else if (std::exchange(file.unasked, false)) {
                bytes -= file.local.size;
                refused.push_back({batch[k]});
            }
        }
        if (registered > 0) {
            m_progress->Skip(std::to_string(registered) + " files", bytes, "registered",
                             registered);
        }
        if (refused.empty()) return true;
        const TBatchOffer& offer = session.BatchOffer();
        const auto sends = Batches(
            refused, static_cast<std::size_t>(std::min<std::int64_t>(offer.maxFiles, kBatchFiles)),
            std::min<std::int64_t>(offer.maxBytes, kBatchBytes));
        for (const std::vector<std::size_t>& send : sends) {
            if (!SendBatch(session, send)) return false;
        }
        return true;
    }

    // Sends the file's content with "rxfile", from resumePos when the server holds a partial
    // upload of it. The file is read through a digest from its first byte, so its SHA-256 is
    // known afterwards. False when the connection failed.
    bool Send(TLmpsSession& session, std::size_t index, std::int64_t resumePos) {
        TPlanFile& file = m_files[index];
        file.read = true;
        TFileStream stream(file.local.full.string(), TFileStream::TMode::kRead);
        if (!stream.IsOpen() || stream.Size() != file.local.size) {
            NoteFileError("changed or unreadable during the upload: " + file.Shown());
            return true;
        }
        TSHA256Stream hashing(stream);
        const std::int64_t from = std::max<std::int64_t>(0, resumePos);
        std::vector<char> skip(1 << 16);
        for (std::int64_t left = from; left > 0;) {
            const std::size_t n = hashing.Read(
                skip.data(), static_cast<std::size_t>(std::min<std::int64_t>(left, skip.size())));
            if (n == 0) {
                NoteFileError("changed during the upload: " + file.Shown());
                return true;
            }
            left -= static_cast<std::int64_t>(n);
        }
        auto request = NewPacket("rxfile");
        TXMLUnicode& d = request->Document();
        AddFileRecord(d, file);
        d.AddValue("smallhash", file.local.smallHash);
        d.AddInt64("resumepos", from);
        std::optional<TRateLimitedStream> limited;
        if (m_request.limit != nullptr) limited.emplace(hashing, *m_request.limit);
        request->SetStream(limited ? static_cast<TStream*>(&*limited) : &hashing);
        const int slot = m_progress->Begin(file.Shown(), file.local.size - from);
        request->SetProgressHandler(
            [this, slot](TStream&, std::size_t n) { m_progress->Advance(slot, std::int64_t(n)); });
        const bool sent = session.Connection().SendPacket(std::move(request));
        if (!sent) return false;
        file.digest = hashing.DigestText();
        m_progress->End(slot, from > 0 ? "resumed" : "sent");
        file.how = from > 0 ? TPlanFile::THow::kResumed : TPlanFile::THow::kSent;
        return true;
    }

    void NoteFileError(const std::string& message) {
        std::lock_guard guard(m_errorLock);
        if (m_fileError.empty()) m_fileError = message;
    }

    // A request answered only after everything sent before it on this connection.
    void Barrier(TLmpsSession& session) {
        auto request = NewPacket("getrevision");
        request->Document().AddAttribute("guid", m_result.revisionGuid);
        (void)session.Request(std::move(request), kBehindUploadsWaitMs);
    }

    // The first connection still open, or null.
    TLmpsSession* LiveSession() {
        for (int s = 0; s < m_pool.Size(); ++s) {
            if (m_pool.Session(s).Connection().IsConnected()) return &m_pool.Session(s);
        }
        return nullptr;
    }

    // The files whose record is missing or differs from the folder (size, type, SHA-256). A
    // file that changed since it was listed fails the upload: what was sent may mix its old and
    // new content.
    // Files whose bytes were not read (their hashes came from the digest cache) cannot have sent
    // a mix; their records hold them as they were listed.
    std::vector<std::size_t> Verify() {
        std::vector<char> unchanged(m_files.size(), 1);
        OnThreads(m_files.size(), [&](std::size_t k) {
            if (m_files[k].read) unchanged[k] = Unchanged(m_files[k].local);
        });
        for (std::size_t k = 0; k < m_files.size(); ++k) {
            if (!unchanged[k]) NoteFileError("changed during the upload: " + m_files[k].Shown());
        }
        if (!m_fileError.empty()) {
            Fail(TExitCode::kFailure, m_fileError + "; the revision is left unfinished");
            return {};
        }
        // Batch answers name the record each file got; only the other files need the list.
        if (std::all_of(m_files.begin(), m_files.end(),
                        [](const TPlanFile& file) { return file.confirmed; })) {
            return {};
        }
        TLmpsSession* session = LiveSession();
        if (session == nullptr) {
            Fail(TExitCode::kFailure, "lost every connection to the server");
            return {};
        }
        const TRevisionFiles listed = FetchRevisionFiles(*session, m_result.revisionId);
        if (!listed.outcome.ok()) {
            Fail(listed.outcome.code, listed.outcome.message);
            return {};
        }
        std::map<std::pair<std::string, std::string>, const TRevisionFile*> records;
        for (const TRevisionFile& record : listed.files) {
            records[{record.path, record.name}] = &record;
        }
        std::vector<std::size_t> wrong;
        for (std::size_t i = 0; i < m_files.size(); ++i) {
            TPlanFile& file = m_files[i];
            const auto it = records.find({file.local.path, file.local.name});
            if (file.digest.empty()) file.digest = FileSha256(file.local.full);
            if (it == records.end() || it->second->size != file.local.size ||
                it->second->type != file.type || it->second->hash != file.digest) {
                wrong.push_back(i);
            }
        }
        return wrong;
    }

    // Gives the listed files their records again, one at a time on the first live connection:
    // a known content is registered once more (its registration may have failed on the
    // server), after that the file is sent whole.
    void Repair(const std::vector<std::size_t>& wrong) {
        for (int s = 0; s < m_pool.Size(); ++s) {
            TLmpsSession& session = m_pool.Session(s);
            if (!session.Connection().IsConnected()) continue;
            bool alive = true;
            for (std::size_t i = 0; alive && i < wrong.size(); ++i) {
                TPlanFile& file = m_files[wrong[i]];
                const std::int64_t known = std::exchange(file.knownHashId, 0);
                alive =
                    known > 0 ? Register(session, wrong[i], known) : Send(session, wrong[i], -1);
            }
            if (alive) {
                Barrier(session);
                return;
            }
        }
        Fail(TExitCode::kFailure, "lost every connection to the server");
    }

    // Every file was found unchanged after the transfer, so its hashes are those of its content.
    void RememberDigests() {
        if (!m_cache.Enabled()) return;
        for (const TPlanFile& file : m_files) {
            m_cache.Remember(file.local, file.local.smallHash, file.digest, m_startedNs);
        }
        m_cache.SetRevision(m_result.revisionGuid);
        (void)m_cache.Save();
    }

    void Finalize() {
        TLmpsSession* live = LiveSession();
        if (live == nullptr) {
            Fail(TExitCode::kFailure, "lost every connection to the server");
            return;
        }
        TLmpsSession& session = *live;
        auto request = NewPacket("finalizerev");
        request->Document().AddValue("showguid", m_showGuid);
        request->Document().AddInt64("revid", m_result.revisionId);
        if (!session.Connection().SendPacket(std::move(request))) {
            Fail(TExitCode::kFailure, "lost the connection while finalising the revision");
            return;
        }
        // The revision is listed once it is complete.
        TRevisionRef revision;
        if (!FindRevision(session, m_result.revisionGuid, false, revision).ok() ||
            revision.id != m_result.revisionId) {
            Fail(TExitCode::kFailure,
                 "the server did not finalise revision " + std::to_string(m_result.revisionId));
        }
    }

    TSessionPool& m_pool;
    const TUploadRequest& m_request;
    const TTransferProgress::TMode m_mode;
    std::ostream& m_out;
    int m_poolSize = 1;
    std::vector<TPlanFile> m_files;
    std::vector<std::size_t> m_compared;  // the files "smallcomparefiles" asks about, in order
    TDigestCache m_cache;
    std::int64_t m_startedNs = 0;  // when the upload began, nanoseconds since 1970
    std::string m_showGuid;
    TUploadResult m_result;
    TTransferProgress* m_progress = nullptr;
    std::mutex m_failLock;  // taken by Fail, which connections' threads call
    std::mutex m_errorLock;
    std::string m_fileError;  // the first file error, guarded by m_errorLock
};

}  // namespace

TUploadResult UploadRevision(TSessionPool& pool, const TUploadRequest& request, int jobs,
                             TTransferProgress::TMode mode, std::ostream& out) {
    TRevisionUploader uploader(pool, request, mode, out);
    uploader.SetPoolSize(jobs);
    return uploader.Run();
}

}  // namespace lm
