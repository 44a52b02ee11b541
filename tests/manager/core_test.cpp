// The manager's core without a window: settings, host texts, reply checks, names and sizes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "manager/core/config.h"
#include "manager/core/connection.h"
#include "manager/core/digest.h"
#include "manager/core/records.h"

namespace lm {
namespace {

// Each test gets its own temporary settings folder through LM_MANAGER_CONFIG_DIR; TearDown removes
// the variable so later tests do not inherit it.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // The config sits in a cfg subfolder that does not exist yet; Write creates it on demand.
        qputenv("LM_MANAGER_CONFIG_DIR", (m_dir.path() + "/cfg").toLocal8Bit());
    }
    void TearDown() override { qunsetenv("LM_MANAGER_CONFIG_DIR"); }
    void Write(const QByteArray& text) {
        QDir().mkpath(m_dir.path() + "/cfg");
        QFile file(m_dir.path() + "/cfg/config.dat");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    QTemporaryDir m_dir;
};

// Starting from a, B, c, adding " b " is trimmed and matched to B without regard to case, so it
// moves to the front as b. Twelve more hosts then push the list to its cap: h11 down to h2 is ten
// entries, and b, a, c, h0 and h1 fall off.
TEST_F(ConfigTest, HostHistoryMovesToFrontWithoutCaseAndKeepsTen) {
    Write(
        "<?xml version=\"1.0\"?><config><hosts><host>a</host><host>B</host><host>c</host>"
        "</hosts></config>");
    TConfig config;
    config.Load();
    config.AddHost("  b ");
    EXPECT_EQ(config.hosts, QStringList({"b", "a", "c"}));
    for (int i = 0; i < 12; ++i) config.AddHost("h" + QString::number(i));
    EXPECT_EQ(config.hosts.size(), TConfig::kMaxHosts);
    EXPECT_EQ(config.hosts.first(), "h11");
    EXPECT_EQ(config.hosts.last(), "h2");
}

// The first input writes nothing, so no file exists; the second leaves the XML unclosed; the third
// is valid but has no hosts. All three end with localhost alone.
TEST_F(ConfigTest, MissingOrDamagedFileGivesLocalhost) {
    for (const QByteArray& text : {QByteArray(), QByteArray("<config><hosts>"),
                                   QByteArray("<config><username>x</username></config>")}) {
        if (!text.isEmpty()) Write(text);
        TConfig config;
        config.Load();
        EXPECT_EQ(config.hosts, QStringList({"localhost"})) << text.constData();
    }
}

TEST_F(ConfigTest, SavedFileIsPrivateAndHoldsTheDigestOnlyWhenAskedFor) {
    TConfig config;
    config.Load();
    config.userName = "ann";
    config.passwordDigest = "0123456789ABCDEF0123456789ABCDEF";
    config.savePassword = false;
    ASSERT_TRUE(config.Save()) << config.ErrorText().toStdString();
    QFile file(config.Path());
    // No group or other read or write bit may be set on the saved file.
    EXPECT_EQ(file.permissions() &
                  (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
              QFile::Permissions());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    file.close();
    EXPECT_FALSE(text.contains("<password>"));
    // With savePassword off, the digest is left out and the flag itself is still written, as 0.
    EXPECT_TRUE(text.contains("<savepassword>0</savepassword>"));

    config.savePassword = true;
    ASSERT_TRUE(config.Save());
    // A fresh TConfig reads the file back, so the digest round-trips only when savePassword is on.
    TConfig again;
    again.Load();
    EXPECT_EQ(again.userName, "ann");
    EXPECT_EQ(again.passwordDigest, config.passwordDigest);
    EXPECT_TRUE(again.savePassword);
}

TEST_F(ConfigTest, FailedSaveIsReported) {
    // A folder under /proc cannot be created, so Save has to fail and set ErrorText; TearDown
    // still unsets the variable.
    qputenv("LM_MANAGER_CONFIG_DIR", "/proc/no-such-folder/cfg");
    TConfig config;
    config.Load();
    EXPECT_FALSE(config.Save());
    EXPECT_FALSE(config.ErrorText().isEmpty());
}

// Without a port, 8181 is used; the split is at the last colon, so "a:b" stays the host; spaces
// are trimmed; ports must be 1 to 65535; an empty host is refused.
TEST(HostPort, Texts) {
    struct Case {
        const char* text;
        std::optional<std::pair<const char*, int>> expected;
    } cases[] = {
        {"server:9000", std::pair{"server", 9000}},
        {"server", std::pair{"server", 8181}},
        {"a:b:9000", std::pair{"a:b", 9000}},
        {"  spaced :8000 ", std::pair{"spaced", 8000}},
        {"server:0", std::nullopt},
        {"server:65536", std::nullopt},
        {"server:x", std::nullopt},
        {":9000", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = ParseHostPort(c.text);
        ASSERT_EQ(parsed.has_value(), c.expected.has_value()) << c.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->host.toStdString(), c.expected->first) << c.text;
        EXPECT_EQ(parsed->port, c.expected->second) << c.text;
    }
}

// Builds a packet whose children are flat text values, enough for the replies that CheckReply
// reads.
std::unique_ptr<TXMLPacket> Packet(const std::string& type, const std::string& subtype,
                                   std::vector<std::pair<std::string, std::string>> children) {
    auto packet = NewPacket(type, subtype);
    for (const auto& [name, value] : children) packet->Document().AddValue(name, value);
    return packet;
}

// A success packet yields its result child or 0. A msg with success 0 yields -1 and its trimmed
// message, or kUnknownError when there is no message. A packet with an empty type yields its
// subtype as the reason. A null reply yields kUnknownError. ok() is true exactly when result is
// not negative.
TEST(CheckReply, ReadsResultsAndTheServersReason) {
    struct Case {
        std::unique_ptr<TXMLPacket> reply;
        std::int64_t result;
        const char* message;
    };
    std::vector<Case> cases;
    cases.push_back({Packet("success", "", {{"result", "42"}}), 42, ""});
    cases.push_back({Packet("success", "", {}), 0, ""});
    cases.push_back({Packet("msg", "", {{"success", "1"}, {"message", ""}}), 0, ""});
    cases.push_back({Packet("msg", "", {{"success", "0"}, {"message", " Access denied. "}}), -1,
                     "Access denied."});
    cases.push_back(
        {Packet("", "Failed deleting user ID: 1", {}), -1, "Failed deleting user ID: 1"});
    cases.push_back({Packet("msg", "", {{"success", "0"}}), -1, kUnknownError});
    cases.push_back({nullptr, -1, kUnknownError});
    for (const Case& c : cases) {
        const TReply reply = CheckReply(c.reply.get());
        EXPECT_EQ(reply.result, c.result) << c.message;
        EXPECT_EQ(reply.message.toStdString(), c.message);
        EXPECT_EQ(reply.ok(), c.result >= 0);
    }
}

TEST(Records, UniqueNameAndSizeText) {
    std::vector<TCategory> categories{{1, "", "New Category 1", 0}, {2, "", "New Category 3", 0}};
    // Names 1 and 3 are taken, so the lowest free number, 2, is chosen; an empty list starts at 1.
    EXPECT_EQ(UniqueName(categories, "New Category"), "New Category 2");
    EXPECT_EQ(UniqueName(std::vector<TStyle>{}, "New Style"), "New Style 1");
    // The decimal point is still replaced below because SizeText may format with the system locale
    // rather than the default one.
    QLocale::setDefault(QLocale::c());
    struct {
        std::int64_t bytes;
        const char* text;
    } sizes[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1536, "1.5 KB"}, {1048576, "1 MB"}, {5LL << 40, "5 TB"}};
    for (const auto& s : sizes) {
        QString text = SizeText(s.bytes);
        text.replace(QLocale::system().decimalPoint(), ".");
        EXPECT_EQ(text.toStdString(), s.text) << s.bytes;
    }
}

TEST(Records, ReadersResolveNestedListsAndDefaults) {
    // AddElement moves the cursor into the new element, AddInt64 and AddValue add children without
    // moving it, and each SelectParent climbs one level; two climbs return from a category or
    // style to the show.
    auto reply = NewPacket("shows");
    TXMLUnicode& d = reply->Document();
    d.AddElement("show");
    d.AddInt64("id", 7);
    d.AddValue("name", "News");
    d.AddElement("categories");
    d.AddElement("category");
    d.AddInt64("id", 3);
    d.AddValue("name", "Sport");
    d.SelectParent();
    d.SelectParent();
    d.AddElement("styles");
    d.AddElement("style");
    d.AddInt64("id", 4);
    d.AddInt64("aliasid", 9);
    d.SelectParent();
    d.SelectParent();
    d.AddElement("accessgroups");
    d.AddInt64("id", 2);
    d.AddInt64("id", 5);
    d.SelectParent();
    d.SelectParent();
    const auto shows = ReadShows(*reply);
    ASSERT_EQ(shows.size(), 1u);
    EXPECT_EQ(shows[0].categories.at(0).showId, 7);
    EXPECT_EQ(shows[0].styles.at(0).aliasId, 9);
    // Repeated id children under accessgroups become one list in document order.
    EXPECT_EQ(shows[0].accessRoleIds, (QList<std::int64_t>{2, 5}));

    auto servers = NewPacket("groupsyncsrvs");
    servers->Document().AddElement("server");
    servers->Document().AddValue("desc", "far away");
    const auto read = ReadSyncServers(*servers);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(read[0].enabled);  // missing reads as enabled
    EXPECT_EQ(read[0].description, "far away");
}

TEST(Digest, Utf16AndEmpty) {
    // An empty password gives an empty digest, not the MD5 of no bytes.
    EXPECT_EQ(ManagerPasswordDigest(""), "");
    // MD5 of "a\0" (UTF-16LE of "a"), not of "a".
    EXPECT_EQ(ManagerPasswordDigest("a"), "41C55C3C3A316F9E7EC7B86553CF4C0E");
}

}  // namespace
}  // namespace lm
