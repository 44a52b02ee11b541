// Downloads every file of a revision into a folder: each file record's folder and name become
// a relative path (client/safe_path.h) and the content comes with "txfile" (the stored file is
// the reply's trailing stream). Each file is written to "<path>.lmps-part", checked against the
// record's size and SHA-256, then renamed into place; a file already present with the right
// size and SHA-256 is left alone, so a repeated download only fetches what is missing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "client/lmps_session.h"

namespace lm {

// One file record of "getrevisionfiles".
struct TRevisionFile {
    std::int64_t id = 0;
    std::int64_t hashId = 0;
    std::int32_t type = 0;
    std::string name;
    std::string path;
    std::int64_t size = 0;
    std::string hash;  // SHA-256, hexadecimal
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

// Downloads the files into folder (created when missing). Every record's path is checked
// before anything is written: one unsafe path refuses the whole download. Progress lines
// ("fetched", "present") go to out.
[[nodiscard]] TOutcome DownloadFiles(TLmpsSession& session, const std::vector<TRevisionFile>& files,
                                     const std::filesystem::path& folder, std::ostream& out);

}  // namespace lm
