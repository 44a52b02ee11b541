/*
 * Builds a temporary folder standing in for the program's folder, then for each case writes a
 * psconfig.dat (or none), constructs TPServerConfig with that folder and an ExportFolder setting,
 * calls Load and checks the resulting export folder. The cases show surrounding spaces trimmed, a
 * trailing slash added once, anything but an exportfolder element giving an empty result, and a
 * non-empty setting taking precedence over the file. A non-empty result also has its directory
 * created.
 */
#include "server/p_server_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace lm {
namespace {

TEST(PServerConfig, ReadsTheExportFolderBesideTheProgram) {
    char pattern[] = "/tmp/lm_psconfig_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = std::string(pattern) + "/";
    const std::string target = folder + "out/shows";
    struct TCase {
        const char* name;
        std::optional<std::string> file;  // nothing: no psconfig.dat
        std::string exportFolder;
        std::string setting = {};  // ExportFolder of lmProjectServer.conf
    };
    const TCase cases[] = {
        {"no file", std::nullopt, ""},
        {"trimmed, slash added",
         "<?xml version=\"1.0\"?><config><exportfolder>  " + target + " </exportfolder></config>",
         target + "/"},
        {"slash kept", "<config><exportfolder>" + target + "/</exportfolder></config>",
         target + "/"},
        {"no element", "<config><other>x</other></config>", ""},
        {"not XML", "exportfolder=" + target, ""},
        {"the setting wins", "<config><exportfolder>" + folder + "x</exportfolder></config>",
         target + "/", " " + target},
    };
    for (const TCase& c : cases) {
        // Each case starts with neither the out folder nor psconfig.dat, so the is_directory check
        // shows what this Load created rather than a leftover from an earlier case.
        std::filesystem::remove_all(folder + "out");
        std::filesystem::remove(folder + "psconfig.dat");
        if (c.file) std::ofstream(folder + "psconfig.dat") << *c.file;
        TPServerConfig config(folder, c.setting);
        config.Load();
        EXPECT_EQ(config.ExportFolder(), c.exportFolder) << c.name;
        EXPECT_EQ(std::filesystem::is_directory(target), !c.exportFolder.empty()) << c.name;
        // In "the setting wins" the file names folder + "x"; it is checked in every case, so the
        // file's value must not even be made into a directory when the setting overrides it.
        EXPECT_FALSE(std::filesystem::exists(folder + "x")) << c.name;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace lm
