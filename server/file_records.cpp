/*
 * Turns a file request's XML children into checked values, and those values into the parameter
 * list and SQL fragments that the file transfer statements bind. The parse helpers raise
 * EBadRequest for numbers, ids and GUIDs that do not parse. FileRecordValues fixes the order of
 * parameters $1 to $9, and FileRecordExpressions and FileRecordLookup refer to them by number, so
 * the three must change together. TRevisionRef decides whether $1 is a GUID looked up in
 * projectrevs or a bare id.
 */
#include "server/file_records.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "database/connection.h"
#include "foundation/guid.h"
#include "foundation/xml_unicode.h"

namespace lm {

std::int64_t ParseInt64(std::string_view text, std::string_view what) {
    std::int64_t value = 0;
    // from_chars takes an optional '-' but no '+' or spaces, and reports overflow as an error; the
    // end check refuses trailing text, e.g. "12x" stops at 'x' and raises.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw EBadRequest("'" + std::string(text) + "' is not a valid " + std::string(what));
    }
    return value;
}

std::int32_t ParseInt32(std::string_view text, std::string_view what) {
    const std::int64_t value = ParseInt64(text, what);
    // A value such as "3000000000" passes ParseInt64 but is above 2147483647, so it raises with
    // the same message.
    if (value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        throw EBadRequest("'" + std::string(text) + "' is not a valid " + std::string(what));
    }
    return static_cast<std::int32_t>(value);
}

std::string TRevisionRef::IdExpression(int n) const {
    const std::string parameter = "$" + std::to_string(n);
    // The scalar subquery yields NULL when no revision has the GUID, so statements built on it
    // match or insert nothing.
    return byGuid ? "(SELECT id FROM projectrevs WHERE projectrevs.guid=" + parameter + "::uuid)"
                  : parameter + "::bigint";
}

std::string TRevisionRef::Condition(int n) const {
    const std::string parameter = "$" + std::to_string(n);
    return byGuid ? "guid=" + parameter + "::uuid" : "id=" + parameter + "::bigint";
}

namespace {

std::string BracedGuid(std::string_view text, std::string_view what) {
    const auto guid = ParseGUID(text);
    if (!guid) throw EBadRequest("'" + std::string(text) + "' is not a valid " + std::string(what));
    // Returns the GUID's braced form, so each accepted spelling is bound the same way.
    return guid->ToString();
}

}  // namespace

TFileRequest ReadFileRequest(TXMLUnicode& document) {
    document.SelectRoot();
    return ReadFileRequestHere(document);
}

TFileRequest ReadFileRequestHere(TXMLUnicode& document) {
    TFileRequest file;
    // When the child is present, it decides the revision, and projectrevid is not read.
    if (document.HasChild("projectrevguid")) {
        file.revision.byGuid = true;
        file.revision.value =
            BracedGuid(document.ChildText("projectrevguid").AsString(), "revision GUID");
    } else {
        // A missing or empty projectrevid gives empty text, which ParseInt64 refuses; the value is
        // bound as its canonical decimal.
        file.revision.value = std::to_string(
            ParseInt64(document.ChildText("projectrevid").AsString(), "revision id"));
    }
    file.name = document.ChildText("name").AsString();
    file.path = document.ChildText("path").AsString();
    file.type = document.ChildText("type").AsInteger();
    file.size = document.ChildText("size").AsInt64();
    file.creationDate = document.ChildText("creationdate").AsInt64();
    file.modifiedDate = document.ChildText("modifieddate").AsInt64();
    file.fileAttr = document.ChildText("fileattr").AsInteger();
    const std::string guid = document.ChildText("guid").AsString();
    // A request without a guid gets a fresh one, so each record always carries a GUID.
    file.guid = guid.empty() ? TGUID::New().ToString() : BracedGuid(guid, "file GUID");
    return file;
}

std::string FileRecordLookup(const TFileRequest& file) {
    // Path is $4 and name is $5, matching the order of FileRecordValues; upper() on both sides
    // makes the match ignore case.
    return "SELECT projectrevfiles.id FROM projectrevfiles WHERE projectrevfiles.projectrevid = " +
           file.revision.IdExpression(1) +
           " AND projectrevfiles.filesize = $2::bigint AND projectrevfiles.filetype = $3::integer"
           " AND upper(projectrevfiles.filename) = upper($5::text)"
           " AND upper(projectrevfiles.filepath) = upper($4::text)"
           " ORDER BY projectrevfiles.id LIMIT 1";
}

std::optional<std::int64_t> FindFileRecord(TConnection& database, const TFileRequest& file) {
    std::vector<std::string> values = FileRecordValues(file);
    // The look-up uses only $1 to $5, so the dates, attributes and guid are dropped.
    values.resize(5);  // revision, size, type, path, name
    TResultSet& rows = database.Open(FileRecordLookup(file), values);
    if (rows.Eof()) return std::nullopt;
    return rows.AsInt64(0);
}

std::vector<std::string> FileRecordValues(const TFileRequest& file) {
    return {file.revision.value,
            std::to_string(file.size),
            std::to_string(file.type),
            file.path,
            file.name,
            std::to_string(file.creationDate),
            std::to_string(file.modifiedDate),
            std::to_string(file.fileAttr),
            file.guid};
}

std::string FileRecordExpressions(const TFileRequest& file) {
    return file.revision.IdExpression(1) +
           ", $2::bigint, $3::integer, $4::text, $5::text, $6::bigint, $7::bigint, $8::integer, "
           "$9::uuid";
}

bool IsSafeRecordName(std::string_view name, std::string_view path) {
    const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\") != std::string_view::npos ||
        std::any_of(name.begin(), name.end(), control) ||
        std::any_of(path.begin(), path.end(), control)) {
        return false;
    }
    std::size_t start = 0;
    // The loop runs through start == size, so a trailing empty part is checked too; e.g. "a/../b"
    // gives the parts "a", "..", "b" and is refused.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
        if (path.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string_view BaseName(std::string_view path) {
    // Only '/' separates here, so "a\\b" comes back whole.
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace lm
