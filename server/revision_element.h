// The revision record as the catalogue commands read and write it: the columns selected for it,
// the row read into memory (so that the show access rule may run on the same connection
// afterwards), and the `revision` element of the replies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/date_time.h"

namespace lm {

class TResultSet;
class TXMLUnicode;

// The select list of a revision; the statement must join `projects` on the revision's project.
// The last column, the project's show, decides the access rule and is not sent.
inline constexpr const char* kRevisionColumns =
    "projectrevs.id, projectrevs.revision, projectrevs.author, projectrevs.filename, "
    "projectrevs.description, projectrevs.note, projectrevs.airdate, projectrevs.created, "
    "projectrevs.totalsize, projectrevs.totalfiles, projectrevs.guid, projectrevs.styleid, "
    "projects.guid AS pguid, projects.name, projects.showid";

struct TRevisionRow {
    std::int64_t id = 0;
    std::string guid;  // braced
    std::int32_t revision = 0;
    std::string author;
    std::string filename;
    std::string description;
    std::string note;
    TDateTime airdate;
    TDateTime created;
    std::int64_t totalSize = 0;
    std::int32_t totalFiles = 0;
    std::int64_t styleId = 0;
    std::string projectGuid;  // braced
    std::string projectName;
    std::int64_t showId = 0;
};

// The current row of a result selected with kRevisionColumns.
TRevisionRow ReadRevisionRow(const TResultSet& row);

// The names an export file gives its revision (those of its file name).
struct TExportNames {
    std::string_view show;
    std::string_view category;
    std::string_view style;
};

// Appends the element `revision` with id, guid, revision, author, filename, description, note,
// airdate, created, totalsize, totalfiles, styleid, projectguid, projectname to the cursor
// element; the cursor stays where it was. With exportNames, the element is the export file's:
// show, category and style come first, and the note is written a second time after created.
void AddRevisionElement(TXMLUnicode& document, const TRevisionRow& revision,
                        const TExportNames* exportNames = nullptr);

}  // namespace lm
