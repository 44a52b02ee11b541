/*
 * Load fixes the export folder once at start, taking the ExportFolder setting or, when that is
 * blank, the exportfolder element of psconfig.dat. It publishes the result under m_lock, which
 * ExportFolder also takes, so readers on other threads get a whole copy.
 */
#include "server/p_server_config.h"

#include <filesystem>
#include <system_error>

#include "foundation/log_file.h"
#include "foundation/utils.h"
#include "foundation/xml_entities.h"
#include "foundation/xml_unicode.h"

namespace lm {

// The file path is built by plain concatenation, so the folder given here must end with '/'.
TPServerConfig::TPServerConfig(std::string programFolder, std::string exportFolderSetting)
    : m_programFolder(programFolder.empty() ? ModuleFolder() : std::move(programFolder)),
      m_exportFolderSetting(std::move(exportFolderSetting)) {}

void TPServerConfig::Load() {
    try {
        const std::filesystem::path file = m_programFolder + "psconfig.dat";
        std::string folder = std::string(TrimWhite(m_exportFolderSetting));
        std::error_code error;
        // The file is read only when the trimmed setting is blank; a missing file or a failing
        // exists check leaves the folder empty, which turns the export off.
        if (folder.empty() && std::filesystem::exists(file, error)) {
            TXMLUnicode document;
            if (document.LoadFromFile(file) && document.SelectRoot()) {
                folder = std::string(TrimWhite(document.ChildText("exportfolder").Text()));
            }
        }
        folder = WithTrailing(folder, true, '/');
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_exportFolder = folder;
        }
        if (!folder.empty()) {
            Log("Exporting shows/styles to " + folder);
            // The folder is already published, so a failed creation is ignored through `error` and
            // ExportFolder still returns it.
            std::filesystem::create_directories(folder, error);
        }
    } catch (...) {
        // The export stays as far as it was assigned; the server starts regardless.
    }
}

std::string TPServerConfig::ExportFolder() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_exportFolder;
}

}  // namespace lm
