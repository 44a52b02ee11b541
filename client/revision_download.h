// Downloads every file of a revision into a folder: each file record's folder and name become
// a relative path (client/safe_path.h) and the content comes with "txfile" (the stored file is
// the reply's trailing stream). Each file is written to "<path>.lmps-part", checked against the
// record's size and SHA-256, then renamed into place; a file already present with the right
// size and SHA-256 is left alone, so a repeated download only fetches what is missing. Files
// travel over a pool of connections; each gets the record's modification time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "client/lmps_session.h"
#include "client/rate_limit.h"
#include "client/session_pool.h"
#include "client/transfer_progress.h"

namespace lm {

// One file record of "getrevisionfiles".
struct TRevisionFile {
    std::int64_t id = 0;
    std::int64_t hashId = 0;
    std::int32_t type = 0;
    std::string name;
    std::string path;
    std::int64_t size = 0;
    std::string hash;           // SHA-256, hexadecimal
    std::int64_t modified = 0;  // 64-bit file time, 0 when not known
};

// The file records of the revision's "getrevisionfiles" reply, or the outcome of a missing
// answer or a refusal.
struct TRevisionFiles {
    TOutcome outcome;
    std::vector<TRevisionFile> files;
};
[[nodiscard]] TRevisionFiles FetchRevisionFiles(TLmpsSession& session, std::int64_t revisionId);

// The SHA-256 of a local file (64 upper-case hexadecimal digits); empty when it cannot be read.
std::string FileSha256(const std::filesystem::path& path);

struct TDownloadResult {
    TOutcome outcome;
    std::int64_t fetched = 0;
    std::int64_t present = 0;
    std::int64_t totalBytes = 0;
    std::int64_t movedBytes = 0;
    double seconds = 0;
};

// Downloads the files into folder (created when missing) over up to `jobs` connections of the
// pool. Every record's path is checked before anything is written: one unsafe path refuses the
// whole download.
[[nodiscard]] TDownloadResult DownloadFiles(TSessionPool& pool, int jobs,
                                            const std::vector<TRevisionFile>& files,
                                            const std::filesystem::path& folder,
                                            TTransferProgress::TMode mode, std::ostream& out,
                                            TRateLimit* limit = nullptr);

}  // namespace lm
