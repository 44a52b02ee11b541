// Uploads a folder as a new revision of a project (doc/lmps.md, "Uploads"):
//  1. creates the revision ("createprojectrev");
//  2. asks which contents the server has ("smallcomparefiles", by short hash, size and dates),
//     confirms every such match by the file's SHA-256 ("comprevfiles") and registers it
//     ("regfile"): a known content never travels;
//  3. sends the others with "rxfile" over a pool of connections, continuing a partial upload
//     from the server's temporary file ("resumepos"); files of one folder with the same content
//     travel once;
//  4. checks the revision's file records against the folder (names, sizes, SHA-256), sends
//     again what is missing or wrong, and only then finalises ("finalizerev").
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "client/rate_limit.h"
#include "client/session_pool.h"
#include "client/transfer_progress.h"

namespace lm {

struct TUploadRequest {
    std::string show;     // id, {GUID} or name
    std::string project;  // the project's name
    std::filesystem::path folder;
    std::string categoryId;   // empty: none
    std::string styleId;      // empty: none
    std::string projectFile;  // path inside the folder of the file of type 1; empty: none
    std::string author;
    TRateLimit* limit = nullptr;  // optional cap on the content bytes per second
};

struct TUploadResult {
    TOutcome outcome;
    std::int64_t revisionId = 0;
    std::string revisionGuid;
    std::int32_t revisionNumber = 0;
    std::int64_t files = 0;
    std::int64_t totalBytes = 0;
    std::int64_t sent = 0;        // files whose content travelled (whole or the rest)
    std::int64_t resumed = 0;     // of those, continued from a partial upload
    std::int64_t registered = 0;  // files whose content the server had
    std::int64_t sentBytes = 0;   // content bytes that travelled
    double seconds = 0;
    std::vector<std::string> skipped;  // paths in the folder that are not regular files
};

// Uses up to `jobs` connections of the pool (it opens the missing ones).
[[nodiscard]] TUploadResult UploadRevision(TSessionPool& pool, const TUploadRequest& request,
                                           int jobs, TTransferProgress::TMode mode,
                                           std::ostream& out);

}  // namespace lm
