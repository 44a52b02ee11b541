// Change notifications reach the connections that asked for them, through the server object
// run inside the test on a free port with a database of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "database/db_test_util.h"
#include "foundation/settings_file.h"
#include "server/p_server.h"
#include "support/protocol_client.h"

namespace lm::test {
namespace {

constexpr const char* kAdminDigest = "7C0E5D13B2A9F64E8D21C7B05A3F9E62";

TEST(NotifyChange, ReachesOnlyConnectionsThatAskedForChanges) {
    LM_REQUIRE_TEST_SERVER();
    TScratchDatabase database;
    const TDatabaseSettings db = *TestServer();
    TSettingsFile settings;
    settings.Parse("DBHost=" + db.host + "\nDBPort=" + std::to_string(db.port) +
                   "\nDBUser=" + db.user + "\nDBPassword=" + db.password + "\n");
    char pattern[] = "/tmp/lm_notify_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string storage = std::string(pattern) + "/";

    {
        TPServer server({"DBNAME:" + database.Settings().databaseName, "STORAGEPATH:" + storage},
                        settings);
        ASSERT_TRUE(server.Start(0));
        TProtocolClient watching;
        TProtocolClient quiet;
        ASSERT_TRUE(watching.Connect(server.Port()));
        ASSERT_TRUE(quiet.Connect(server.Port()));
        ASSERT_EQ(ChildOf(*watching.Login("Admin", kAdminDigest), "success"), "1");
        ASSERT_EQ(ChildOf(*quiet.Login("Admin", kAdminDigest), "success"), "1");
        watching.Send(NewPacket("monitorevents"));
        // Requests run in order: once this login is answered, monitorevents has been handled.
        ASSERT_EQ(ChildOf(*watching.Login("Admin", kAdminDigest), "success"), "1");

        server.NotifyChange("style");
        server.NotifyChange("revision", "Show\\Cat\\Style");
        for (auto [kind, detail] : {std::pair{"style", ""}, {"revision", "Show\\Cat\\Style"}}) {
            auto change = watching.Next(TProtocolClient::kLimit);
            ASSERT_NE(change, nullptr);
            EXPECT_EQ(change->Type(), "change");
            EXPECT_EQ(ChildOf(*change, "param1"), kind);
            EXPECT_EQ(ChildOf(*change, "param2"), detail);
        }
        EXPECT_EQ(quiet.Next(std::chrono::milliseconds(500)), nullptr);
    }
    std::filesystem::remove_all(storage);
}

}  // namespace
}  // namespace lm::test
