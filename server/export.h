// The pieces of the catalogue export below the calls of export_hooks.h: the export file's name
// and the document it holds. The file format is described in doc/export.md.
#pragma once

#include <string>
#include <string_view>

namespace lm {

class TResultSet;
class TXMLUnicode;

// A show, category or style name as it appears in an export file name: '/', '\\' and control
// characters become '_', and every ".." becomes "__", so that no name can leave the export
// folder. Names without such characters are kept as they are.
std::string ExportNamePart(std::string_view name);

// folder (ending with '/') + show + "_" + category + "_" + style + ".xml", each name through
// ExportNamePart.
std::string ExportFileName(const std::string& folder, std::string_view showName,
                           std::string_view categoryName, std::string_view styleName);

// Builds the export document into the empty `document`: the root `projectrev`, and when `row`
// is not null (the newest revision of the combination, with the export query's columns) the
// `revision` element followed by the revision's template data parsed below the root.
void BuildExportDocument(TXMLUnicode& document, std::string_view showName,
                         std::string_view categoryName, std::string_view styleName,
                         const TResultSet* row);

}  // namespace lm
