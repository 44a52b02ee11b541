/*
 * Converts catalogue rows between the database and the reply XML. ReadShowRow and ReadStyleRow
 * copy the current row of a result set into plain structs, and OpenShowElement and AddStyleElement
 * write those structs as elements at the document's cursor. The two writers treat the cursor
 * differently: the show writer leaves it inside the new element, and the style writer returns it
 * to the parent, so styles can be appended under a show that is still open before the caller
 * closes it.
 */
#include "server/catalogue_elements.h"

#include "database/result_set.h"
#include "foundation/xml_unicode.h"

namespace lm {

TShowRow ReadShowRow(const TResultSet& row) {
    TShowRow show;
    show.id = row.AsInt64("id");
    show.name = row.AsString("name");
    show.client = row.AsString("client");
    show.description = row.AsString("description");
    show.note = row.AsString("note");
    show.airdate = row.AsDateTime("airdate");
    show.enforceAirdate = row.AsBoolean("enforceairdate");
    show.created = row.AsDateTime("created");
    show.season = row.AsString("season");
    // The guid goes through the GUID conversion rather than AsString, giving the braced text form
    // that the struct keeps.
    show.guid = row.FieldToGUIDString("guid");
    show.revisions = row.AsInteger("revisions");
    show.lastRev = row.AsDateTime("lastrev");
    return show;
}

TStyleRow ReadStyleRow(const TResultSet& row, std::string_view prefix) {
    // Each column name is the prefix followed by the base name. With the default empty prefix the
    // plain names are read; with "s" the columns are sid, sguid, sname, saliasid, sshowid and
    // sdescription.
    const auto column = [prefix](std::string_view name) {
        return std::string(prefix) + std::string(name);
    };
    TStyleRow style;
    style.id = row.AsInt64(column("id"));
    style.guid = row.FieldToGUIDString(column("guid"));
    style.name = row.AsString(column("name"));
    style.aliasId = row.AsInt64(column("aliasid"));
    style.showId = row.AsInt64(column("showid"));
    style.description = row.AsString(column("description"));
    return style;
}

void OpenShowElement(TXMLUnicode& document, const TShowRow& show) {
    document.AddElement("show");
    document.AddInt64("id", show.id);
    document.AddValue("name", show.name);
    document.AddValue("client", show.client);
    // The element is named desc, not after the description column; the style writer below does use
    // description.
    document.AddValue("desc", show.description);
    document.AddValue("note", show.note);
    document.AddDateTime("airdate", show.airdate);
    document.AddBoolean("enforceairdate", show.enforceAirdate);
    document.AddDateTime("created", show.created);
    document.AddValue("season", show.season);
    document.AddValue("guid", show.guid);
    document.AddInteger("revisions", show.revisions);
    document.AddDateTime("lastrev", show.lastRev);
}

void AddStyleElement(TXMLUnicode& document, const TStyleRow& style) {
    document.AddElement("style");
    document.AddInt64("id", style.id);
    document.AddValue("guid", style.guid);
    document.AddValue("name", style.name);
    document.AddInt64("aliasid", style.aliasId);
    document.AddInt64("showid", style.showId);
    document.AddValue("description", style.description);
    // Returning to the parent puts the cursor back where the caller had it, unlike
    // OpenShowElement, whose element the caller must close.
    document.SelectParent();
}

}  // namespace lm
