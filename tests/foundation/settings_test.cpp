/*
 * Tests a name=value settings file: parsing text that holds comments, blank lines, duplicate names
 * that differ only in case, and bad lines; lookups with fallbacks; and loading and saving through
 * a folder chosen by LM_CONFIG_DIR. The fixture points that variable at a fresh temporary folder
 * and restores the earlier value afterwards, so saves never touch the default folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "foundation/settings_file.h"

namespace lm {
namespace {

TEST(SettingsFileTest, ParsesNameValueLines) {
    TSettingsFile settings;
    // Lines starting with # or ; are skipped. Blanks around the name and the value are trimmed,
    // and only the first '=' splits the line, so the password keeps its later '=', '#' and ';'. A
    // line with no '=' or with an empty name is dropped.
    settings.Parse(
        "# comment\r\n"
        "; another = comment\n"
        "\n"
        "  StoragePath = /srv/lumora store/  \r\n"
        "DBPort=5432\n"
        "dbport=6543\n"  // later lines win, names ignore case
        "DBPassword=p#ss=word;1\n"
        "not a setting\n"
        "=no name\n"
        "Empty=\n"
        "BadPort=12ab\n"
        "Last=no line end");
    const struct {
        const char* name;
        const char* value;
    } cases[] = {{"storagepath", "/srv/lumora store/"},
                 {"DBPORT", "6543"},
                 {"DBPassword", "p#ss=word;1"},
                 {"Empty", ""},
                 {"Last", "no line end"},
                 {"Missing", "fallback"},
                 {"not a setting", "fallback"}};
    for (const auto& c : cases) EXPECT_EQ(settings.Get(c.name, "fallback"), c.value) << c.name;
    EXPECT_TRUE(settings.Has("EMPTY"));
    EXPECT_FALSE(settings.Has("# comment"));
    EXPECT_FALSE(settings.Has(""));
    EXPECT_EQ(settings.GetInt("DBPort", 5432), 6543);
    // GetInt falls back whenever the value is not wholly a number, as with "12ab" or an empty
    // value.
    EXPECT_EQ(settings.GetInt("BadPort", 9875), 9875);
    EXPECT_EQ(settings.GetInt("Empty", 7), 7);
    EXPECT_EQ(settings.GetInt("Missing", -1), -1);
}

class SettingsFileDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/lm_settings_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        const char* old = std::getenv("LM_CONFIG_DIR");
        // The optional tells an unset variable apart from one set to an empty string, so TearDown
        // restores the exact earlier state.
        m_oldDir = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv("LM_CONFIG_DIR", (m_dir + "/conf").c_str(), 1);
    }
    void TearDown() override {
        if (m_oldDir) {
            ::setenv("LM_CONFIG_DIR", m_oldDir->c_str(), 1);
        } else {
            ::unsetenv("LM_CONFIG_DIR");
        }
        std::filesystem::remove_all(m_dir);
    }
    std::string m_dir;
    std::optional<std::string> m_oldDir;
};

TEST_F(SettingsFileDirTest, MissingFileIsEmptyAndSaveWritesAPrivateFile) {
    TSettingsFile settings = TSettingsFile::Load("lmProjectServer");
    EXPECT_EQ(settings.Path(), m_dir + "/conf/lmProjectServer.conf");
    EXPECT_FALSE(settings.Has("StoragePath"));

    settings.Set("StoragePath", "/srv/store/");
    settings.Set("DBPassword", "line\nbreak");  // cannot start a second line
    // Setting a name that differs only in case replaces the value and keeps the first spelling,
    // "DBPassword".
    settings.Set("dbpassword", "s3cret");
    ASSERT_TRUE(settings.Save());  // creates the folder

    struct stat st {};
    ASSERT_EQ(::stat(settings.Path().c_str(), &st), 0);
    // Only the owner may read or write the saved file, since it holds a password.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const TSettingsFile again = TSettingsFile::Load("lmProjectServer");
    EXPECT_EQ(again.Get("storagepath"), "/srv/store/");
    EXPECT_EQ(again.Get("DBPassword"), "s3cret");
    std::ifstream in(settings.Path());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // Names come out sorted rather than in the order they were set, one name=value per line.
    EXPECT_EQ(text, "DBPassword=s3cret\nStoragePath=/srv/store/\n");
}

TEST_F(SettingsFileDirTest, DefaultFolder) {
    ::unsetenv("LM_CONFIG_DIR");
    // With the variable unset, the default folder is used. Load builds its path as the folder,
    // then the name, then ".conf".
    EXPECT_EQ(TSettingsFile::ConfigDir(), "/etc/norvik-labs/");
    ::setenv("LM_CONFIG_DIR", "/opt/conf", 1);
    EXPECT_EQ(TSettingsFile::Load("lmMonitor").Path(), "/opt/conf/lmMonitor.conf");
}

}  // namespace
}  // namespace lm
