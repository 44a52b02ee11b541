// Shared by the file transfer commands: reading the revision and file a request names, and
// finding the file record of a revision by its identity (revision, size, type, name and path,
// name and path without regard to case).
//
// Every value reaches the database as a bound parameter. Ids and GUIDs that do not parse raise
// EBadRequest, which the command's failure path handles.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace lm {

class TConnection;
class TXMLUnicode;

// A request value that does not parse as what the command needs.
class EBadRequest final : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole text as a decimal integer of the type's range (an optional leading '-'); raises
// EBadRequest naming `what` otherwise.
std::int64_t ParseInt64(std::string_view text, std::string_view what);
std::int32_t ParseInt32(std::string_view text, std::string_view what);

// The revision a request names: by `projectrevguid` when the child is present, else by
// `projectrevid`.
struct TRevisionRef {
    bool byGuid = false;
    std::string value;  // the braced GUID or the decimal id, as bound

    // A statement fragment that yields the revision's id, with the value as parameter $n.
    std::string IdExpression(int n) const;
    // A condition on projectrevs selecting the revision, with the value as parameter $n.
    std::string Condition(int n) const;
};

// The children every "rxfile" and "regfile" request carries about its file.
struct TFileRequest {
    TRevisionRef revision;
    std::string name;
    std::string path;
    std::int32_t type = 0;
    std::int64_t size = 0;
    std::int64_t creationDate = 0;
    std::int64_t modifiedDate = 0;
    std::int32_t fileAttr = 0;
    std::string guid;  // the request's `guid` in braced form, or a new one
};

// Reads them from the document's root children; raises EBadRequest for a revision id or a GUID
// that does not parse.
TFileRequest ReadFileRequest(TXMLUnicode& document);
// The same from the children of the document's current element (the cursor stays there).
TFileRequest ReadFileRequestHere(TXMLUnicode& document);

// Whether a file record's name and path can be written back on a client's disk as they are: a
// name that is not empty, ".", "..", and holds no '/', '\\' or control character; a path with
// no ".." part and no control character.
bool IsSafeRecordName(std::string_view name, std::string_view path);

// The id of the revision's file record with the request's size, type, name and path (case
// ignored), or nothing.
std::optional<std::int64_t> FindFileRecord(TConnection& database, const TFileRequest& file);
// The statement of that look-up, for statements bound with FileRecordValues ($1 ... $5 used).
std::string FileRecordLookup(const TFileRequest& file);

// The values of a file record's columns projectrevid, filesize, filetype, filepath, filename,
// creationdate, modifieddate, fileattr, guid, in this order (projectrevid as the revision's
// id or GUID, see TRevisionRef).
std::vector<std::string> FileRecordValues(const TFileRequest& file);
// The column list and the matching value expressions ($1 ... $9) for those values.
inline constexpr const char* kFileRecordColumns =
    "projectrevid, filesize, filetype, filepath, filename, creationdate, modifieddate, fileattr, "
    "guid";
std::string FileRecordExpressions(const TFileRequest& file);

// The file name of a path: the part after the last '/'.
std::string_view BaseName(std::string_view path);

}  // namespace lm
