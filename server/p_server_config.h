// TPServerConfig: the server's export settings, read from "psconfig.dat" beside the executable.
// The file is an XML document whose root element's child `exportfolder` names the folder the
// catalogue is exported to; an empty folder turns the export off.
//
// Thread safety: Load runs once at start; ExportFolder may be read from any thread.
#pragma once

#include <mutex>
#include <string>

namespace lm {

class TPServerConfig final {
public:
    // programFolder: the folder holding "psconfig.dat", ending with '/' (the executable's
    // folder by default). exportFolderSetting: the ExportFolder setting of lmProjectServer.conf;
    // when not empty it is used instead of the file's folder.
    explicit TPServerConfig(std::string programFolder = {}, std::string exportFolderSetting = {});

    // Reads the export folder (trimmed, a trailing '/' added when missing). When it is not
    // empty, logs "Exporting shows/styles to " + folder and creates it with its parents. Every
    // error is swallowed: the folder keeps what had been assigned before the error.
    void Load();

    // Empty when the export is off; otherwise ends with '/'.
    std::string ExportFolder() const;

private:
    const std::string m_programFolder;
    const std::string m_exportFolderSetting;
    mutable std::mutex m_lock;
    std::string m_exportFolder;  // guarded by m_lock
};

}  // namespace lm
