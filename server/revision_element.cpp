/*
 * Copies the current row of a result selected with kRevisionColumns into a TRevisionRow, and
 * writes such a row out as a revision element, either in the reply form or in the export form.
 */
#include "server/revision_element.h"

#include "database/result_set.h"
#include "foundation/xml_unicode.h"

namespace lm {

TRevisionRow ReadRevisionRow(const TResultSet& row) {
    TRevisionRow revision;
    // Columns are read by name: pguid is the alias the select list gives the project's GUID, and
    // name is the project's name.
    revision.id = row.AsInt64("id");
    // The GUID columns go through FieldToGUIDString, giving the braced text the struct's fields
    // hold.
    revision.guid = row.FieldToGUIDString("guid");
    revision.revision = row.AsInteger("revision");
    revision.author = row.AsString("author");
    revision.filename = row.AsString("filename");
    revision.description = row.AsString("description");
    revision.note = row.AsString("note");
    revision.airdate = row.AsDateTime("airdate");
    revision.created = row.AsDateTime("created");
    revision.totalSize = row.AsInt64("totalsize");
    revision.totalFiles = row.AsInteger("totalfiles");
    revision.styleId = row.AsInt64("styleid");
    revision.projectGuid = row.FieldToGUIDString("pguid");
    revision.projectName = row.AsString("name");
    // showId serves only the access check; AddRevisionElement does not write it.
    revision.showId = row.AsInt64("showid");
    return revision;
}

void AddRevisionElement(TXMLUnicode& document, const TRevisionRow& revision,
                        const TExportNames* exportNames) {
    // AddElement enters the new element, and the SelectParent at the end returns the cursor to
    // where it was.
    document.AddElement("revision");
    if (exportNames != nullptr) {
        document.AddValue("show", exportNames->show);
        document.AddValue("category", exportNames->category);
        document.AddValue("style", exportNames->style);
    }
    document.AddInt64("id", revision.id);
    document.AddValue("guid", revision.guid);
    document.AddInteger("revision", revision.revision);
    document.AddValue("author", revision.author);
    document.AddValue("filename", revision.filename);
    document.AddValue("description", revision.description);
    document.AddValue("note", revision.note);
    document.AddDateTime("airdate", revision.airdate);
    document.AddDateTime("created", revision.created);
    // Readers of export files find the note here as well.
    if (exportNames != nullptr) document.AddValue("note", revision.note);
    document.AddInt64("totalsize", revision.totalSize);
    document.AddInteger("totalfiles", revision.totalFiles);
    document.AddInt64("styleid", revision.styleId);
    document.AddValue("projectguid", revision.projectGuid);
    document.AddValue("projectname", revision.projectName);
    document.SelectParent();
}

}  // namespace lm
