// The catalogue export: when an export folder is configured, one XML file per show, category
// and style holds the newest revision of that combination, so that other systems can pick the
// current graphics up from the folder. These are the calls the command handlers make when
// revisions, shows, categories or styles change.
//
// Every function does nothing when no export folder is set. Each reads through a connection
// of its own (so, called before the caller's transaction commits, it sees the committed names,
// i.e. the old ones) and never raises: database and file errors are logged and swallowed, and
// the command that caused the export is not told. Any thread may call them; two calls may
// write the same file at the same time (each writes a temporary file and renames it).
#pragma once

#include <cstdint>
#include <string>

namespace lm {

class TPServer;

// Writes the export file of one combination (empty category or style: the revisions without
// one). The file holds the newest revision of the combination, or only the empty root element
// when there is none.
void ExportRevision(TPServer& server, const std::string& showName, const std::string& categoryName,
                    const std::string& styleName);

// ExportRevision for every pair of a category and a style of the show (nothing for an unknown
// show).
void ExportShow(TPServer& server, std::int64_t showId);

// DeleteExport for every pair of a category and a style of the show.
void DeleteShowExports(TPServer& server, std::int64_t showId);

// DeleteExport for the style with every category of its show.
void DeleteStyleExports(TPServer& server, std::int64_t styleId);

// DeleteExport for the category with every style of its show.
void DeleteCategoryExports(TPServer& server, std::int64_t categoryId);

// Deletes the export file of one combination when it exists.
void DeleteExport(TPServer& server, const std::string& showName, const std::string& categoryName,
                  const std::string& styleName);

// The names of a revision's show, category and style (empty for a missing category or style);
// found is false when there is no such revision or no database connection.
struct TRevisionNames {
    std::string show;
    std::string category;
    std::string style;
    bool found = false;
};
TRevisionNames RevisionNames(TPServer& server, std::int64_t revisionId);

}  // namespace lm
