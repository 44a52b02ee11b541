// The pool survives a restart of the database server: this test runs a second private
// cluster of its own so that stopping it disturbs no other test.
#include <gtest/gtest.h>

#include <chrono>

#include "db_test_util.h"
#include "private_cluster.h"

namespace lm::test {
namespace {

TEST(ConnectionRestart, NoConnectionWhileTheServerIsDownAndConnectionsAgainAfterItsStart) {
    LM_REQUIRE_TEST_SERVER();
    if (const std::string why = TPrivateCluster::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    TPrivateCluster cluster;
    ASSERT_TRUE(cluster.Usable());
    ASSERT_TRUE(cluster.Start());

    const TDatabaseSettings server = *TestServer();
    TConnectionManager connections;
    connections.AddDefinition("PServer", TConnectParams{"127.0.0.1", cluster.Port(), "postgres",
                                                        server.user, server.password});
    auto SelectOne = [&connections]() {
        auto c = connections.GetConnection();
        return c != nullptr && c->Open("SELECT 1").AsInteger(0) == 1;
    };
    ASSERT_TRUE(SelectOne());  // leaves one physical connection in the pool

    ASSERT_TRUE(cluster.Stop());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(connections.GetConnection(), nullptr);
    EXPECT_EQ(connections.GetConnection(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));

    ASSERT_TRUE(cluster.Start());
    EXPECT_TRUE(SelectOne());
    EXPECT_TRUE(SelectOne());
}

}  // namespace
}  // namespace lm::test
