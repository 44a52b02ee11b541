#include "server/export_hooks.h"

namespace lm {

void ExportRevision(TPServer&, const std::string&, const std::string&, const std::string&) {}
void ExportShow(TPServer&, std::int64_t) {}
void DeleteShowExports(TPServer&, std::int64_t) {}
void DeleteStyleExports(TPServer&, std::int64_t) {}
void DeleteCategoryExports(TPServer&, std::int64_t) {}
void DeleteExport(TPServer&, const std::string&, const std::string&, const std::string&) {}
TRevisionNames RevisionNames(TPServer&, std::int64_t) {
    return {};
}

}  // namespace lm
