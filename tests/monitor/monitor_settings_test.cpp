/*
 * Checks how the monitor link is configured: the port and heartbeat come from command-line options
 * with fallbacks, and the login digest from a configured or default secret. Status and alert
 * messages are checked as packets of a fixed shape. SettingsWith turns inline text into parsed
 * settings, so each case carries its own configuration.
 */
#include "monitor/monitor_settings.h"

#include <gtest/gtest.h>

#include "foundation/settings_file.h"
#include "foundation/utils.h"
#include "foundation/md5_digest.h"
#include "monitor/monitor_handshake.h"
#include "monitor/monitor_messages.h"

namespace lm {
namespace {

// Empty text gives settings without keys, which the cases use for a missing configuration.
TSettingsFile SettingsWith(std::string_view text) {
    TSettingsFile settings;
    settings.Parse(text);
    return settings;
}

TEST(MonitorSettings, PortFromOptionOrMonitorSettings) {
    struct TCase {
        std::vector<std::string> arguments;
        std::string monitorConf;
        std::uint16_t port;
        bool confRead;
    };
    // A MONITORPORT option, matched in any letter case, decides alone and the configuration is
    // never read, even when its value is no port (abc and 70000 give the default 9875). With two
    // options the first counts. Without one, ServerPort comes from the settings, its key in any
    // case and spaces around '=' allowed; PORT:5 is not the option.
    const TCase cases[] = {
        {{"NOSERVICE", "MONITORPORT:7777"}, "ServerPort=1234", 7777, false},
        {{"monitorport:abc"}, "ServerPort=1234", 9875, false},
        {{"MonitorPort:x:8001"}, "", 8001, false},  // the value follows the last colon
        {{"MONITORPORT:70000"}, "", 9875, false},
        {{"MONITORPORT:7777", "MONITORPORT:7778"}, "", 7777, false},
        {{}, "ServerPort=1234", 1234, true},
        {{"PORT:5"}, "serverport = 4321", 4321, true},
        {{}, "ServerPort=abc", 9875, true},
        {{}, "", 9875, true},
    };
    for (const TCase& c : cases) {
        bool confRead = false;
        // The reader records whether it was called, which is how each case shows the configuration
        // is loaded only when no option is given.
        const std::uint16_t port = MonitorPortSetting(c.arguments, [&] {
            confRead = true;
            return SettingsWith(c.monitorConf);
        });
        const std::string input =
            (c.arguments.empty() ? "" : c.arguments.back()) + " / " + c.monitorConf;
        EXPECT_EQ(port, c.port) << input;
        EXPECT_EQ(confRead, c.confRead) << input;
    }
}

TEST(MonitorSettings, HeartbeatInterval) {
    // Only a positive whole number of milliseconds is taken; zero, negative and non-numeric values
    // give the default of 5000, as does no option.
    const std::pair<std::vector<std::string>, std::int64_t> cases[] = {
        {{"MONITORHEARTBEAT:2000"}, 2000},
        {{"monitorheartbeat:250"}, 250},
        {{}, 5000},
        {{"MONITORHEARTBEAT:fast"}, 5000},
        {{"MONITORHEARTBEAT:0"}, 5000},
        {{"MONITORHEARTBEAT:-5"}, 5000},
    };
    for (const auto& [arguments, interval] : cases) {
        EXPECT_EQ(MonitorHeartbeatSetting(arguments), interval)
            << (arguments.empty() ? "(none)" : arguments[0]);
    }
}

TEST(MonitorHandshake, LoginProofUsesTheConfiguredOrDefaultSecret) {
    const std::string uid = "{0F8E1C2A-1111-4222-8333-444455556666}";
    EXPECT_EQ(MonitorLoginDigest(ScrambledDefaultMonitorSecret(), uid),
              "CAC226944A3F1CC8747EB6878C1F3F2B");
    // An empty file and an empty MonitorSecret both fall back to the default secret.
    EXPECT_EQ(ScrambledMonitorSecret(SettingsWith("")), ScrambledDefaultMonitorSecret());
    EXPECT_EQ(ScrambledMonitorSecret(SettingsWith("MonitorSecret=")),
              ScrambledDefaultMonitorSecret());
    const std::string configured = ScrambledMonitorSecret(SettingsWith("MonitorSecret=s3cret"));
    EXPECT_NE(configured, "s3cret");  // kept scrambled
    // The configured secret is held scrambled, yet the digest equals Md5HexUtf16 over the plain
    // secret followed by the uid.
    EXPECT_EQ(MonitorLoginDigest(configured, uid), Md5HexUtf16("s3cret" + uid));
}

TEST(MonitorMessages, PacketShapes) {
    // Clone then BuildPacket gives a packet of type status whose root holds exactly one child,
    // named after the status with its value as text.
    auto status = TMonitorStatus("lmAppHeartbeat", "1234").Clone()->BuildPacket();
    EXPECT_EQ(status->Type(), "status");
    const TXMLElement* root = status->Document().Root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->Name(), "packet");
    const TXMLElement* value = root->FirstChild();
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->Name(), "lmAppHeartbeat");
    EXPECT_EQ(value->Text().AsString(), "1234");
    EXPECT_EQ(value->NextSibling(), nullptr);

    // An alert carries its name as the subtype and leaves the root empty.
    const auto alert = TMonitorAlert("lmAppStatusEvent").Clone()->BuildPacket();
    EXPECT_EQ(alert->Type(), "alert");
    EXPECT_EQ(alert->Subtype(), "lmAppStatusEvent");
    ASSERT_NE(alert->Document().Root(), nullptr);
    EXPECT_FALSE(alert->Document().Root()->HasChildren());
}

}  // namespace
}  // namespace lm
