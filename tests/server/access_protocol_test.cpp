// Every command of the dispatch table refused on a connection without the right it needs and
// let through with it, spoken with the real lmProjectServer.
#include "server_fixture.h"

#ifdef LM_SERVER_EXE

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/streams.h"

namespace lm::test {
namespace {

// What each command needs: any one of these rights; 0 = a login only.
const std::vector<std::pair<std::string, std::int32_t>>& NeededRights() {
    // Built once on first call by an immediately invoked lambda; row order is the order the test
    // sends the commands, and that order is also the order refusal replies are expected in.
    static const std::vector<std::pair<std::string, std::int32_t>> table = [] {
        std::vector<std::pair<std::string, std::int32_t>> rows;
        // Appends one row per name, all sharing the same mask, so a command listed twice would be
        // sent and checked twice.
        const auto add = [&rows](std::int32_t rights, std::initializer_list<const char*> names) {
            for (const char* name : names) rows.emplace_back(name, rights);
        };
        add(0, {"monitorevents", "getshows", "getroles", "getstyles", "getprojectrev", "getshowrev",
                "getrevisions", "getrevision", "getrevinfo", "getrevisionfiles", "getthumbnail"});
        // A mask with several bits means any one of them is enough, e.g. txfile passes with deploy
        // alone or with publish alone.
        add(kRightDeploy | kRightPublish, {"txfile"});
        add(kRightPublish,
            {"createprojectrev", "finalizerev", "deleterevision"});
        add(kRightPublish | kRightStyleCreation, {"assignrevids"});
        add(kRightPublish | kRightSync, {"smallcomparefiles", "rxfile", "regfile", "comprevfiles"});
        add(kRightStyleCreation, {"newstyle", "updatestyle", "newcategory", "updatecategory"});
        add(kRightStyleCreation | kRightSync, {"deletestyle", "deletecategory"});
        add(kRightShowCreation, {"updateshow", "deleteshow", "updateshowaccess"});
        add(kRightAdmin, {"getusers", "updateuser", "deleteuser", "updateuserrole",
                          "deleteuserrole", "getsyncgroups", "updatesyncgroup", "deletesyncgroup",
                          "showtosyncgroup", "getsyncedshows", "getsyncservers", "updatesyncserver",
                          "deletesyncserver", "svrtosyncgroup", "getsyncgroupsvrlist",
                          "removesvrfromsyncgroup", "removeshowfromsyncgroup", "getsyncstatus"});
        add(kRightSync,
            {"getsyncinfo", "updateshowguid", "synccatstyles", "updatecreateproject",
             "updatecreateprojectrev", "finalizeprojectrev", "deleterevbyguid", "moverevbyguid"});
        return rows;
    }();
    return table;
}

// Commands that never reply: their refusal is a log line instead of a msg reply.
bool Silent(const std::string& name) {
    static const std::set<std::string> silent{
        "monitorevents",      "rxfile",          "regfile",        "finalizerev",  "updatestyle",
        "deletestyle",        "updatecategory",  "deletecategory", "assignrevids", "deleterevision",
        "finalizeprojectrev", "deleterevbyguid", "moverevbyguid"};
    // A plain set lookup; a command missing from this set is expected to answer with a msg reply
    // when refused.
    return silent.count(name) != 0;
}

// Maps a single right bit to the word used in refusal text and in login names; any value not
// matched, kRightSync included, yields "sync".
const char* RightName(std::int32_t bit) {
    switch (bit) {
        case kRightAdmin:
            return "admin";
        case kRightDeploy:
            return "deploy";
        case kRightPublish:
            return "publish";
        case kRightShowCreation:
            return "show creation";
        case kRightStyleCreation:
            return "style creation";
        default:
            return "sync";
    }
}

// The refusal message for a command needing any of `needed`: the last right in check order.
std::string MissingMessage(std::int32_t needed) {
    // The check order the refusal text follows, which is not the order used to build the accounts.
    const std::int32_t order[] = {kRightAdmin,        kRightDeploy, kRightPublish,
                                  kRightShowCreation, kRightSync,   kRightStyleCreation};
    std::string name;
    for (std::int32_t bit : order) {
        // Later matches overwrite earlier ones, so the last set bit wins: kRightPublish |
        // kRightSync gives "sync", and kRightStyleCreation | kRightSync gives "style creation".
        // Called only with a nonzero mask, so the name is never left empty.
        if ((needed & bit) != 0) name = RightName(bit);
    }
    return "This account does not have the required " + name + " rights.";
}

TEST_F(ServerTest, EveryCommandIsRefusedWithoutItsRightAndLetThroughWithIt) {
    struct TAccount {
        std::string login;  // empty: the connection does not log in
        std::int32_t mask;
    };
    // One connection that never logs in, one user with no roles, then one user per right holding
    // only that bit.
    std::vector<TAccount> accounts{{"", 0}, {"plain", 0}};
    for (std::int32_t bit : {kRightAdmin, kRightDeploy, kRightPublish, kRightShowCreation,
                             kRightStyleCreation, kRightSync}) {
        accounts.push_back({std::string("with") + RightName(bit), bit});
    }
    // Collected over every account, because all connections share the one server log.
    std::multiset<std::string> expectedLog;
    for (TAccount& account : accounts) {
        if (!account.login.empty()) {
            // Each user gets a role carrying its mask; the plain user gets no role at all.
            AddUser(account.login, account.mask != 0
                                       ? std::vector<std::int64_t>{AddRole(account.mask)}
                                       : std::vector<std::int64_t>{});
        }
    }

    for (const TAccount& account : accounts) {
        SCOPED_TRACE(account.login.empty() ? "not logged in" : account.login);
        // A fresh connection per account, so no login state carries over from the previous
        // account.
        TProtocolClient& client = NewClient();
        if (!account.login.empty()) {
            auto reply = client.Login(account.login, kUserDigest);
            ASSERT_NE(reply, nullptr);
            ASSERT_EQ(ChildOf(*reply, "success"), "1");
        }
        std::vector<std::string> expectedReplies;
        for (const auto& [name, needed] : NeededRights()) {
            // Every command is sent, whether or not a refusal is expected, so allowed commands
            // also run against the server.
            client.Send(NewPacket(name));
            std::string reason;
            if (account.login.empty()) {
                reason = "This connection has not logged in.";
            } else if (needed != 0 && (account.mask & (needed | kRightAdmin)) == 0) {
                reason = MissingMessage(needed);
            }
            // A command that is let through adds no expectation.
            if (reason.empty()) continue;
            if (Silent(name)) {
                expectedLog.insert("Refused " + name + " from 127.0.0.1: " + reason);
            } else {
                expectedReplies.push_back(reason);
            }
        }
        // Commands let through may answer in their own way; only refusals are counted here.
        std::vector<std::string> refusals;
        // Only msg packets with success "0" and one of the two refusal texts count, so answers
        // from allowed commands cannot disturb the comparison.
        for (const auto& packet : AnswersBeforeSentinel(client)) {
            const std::string message = ChildOf(*packet, "message");
            if (packet->Type() == "msg" && ChildOf(*packet, "success") == "0" &&
                (message.find("does not have the required") != std::string::npos ||
                 message == "This connection has not logged in.")) {
                refusals.push_back(message);
            }
        }
        // Compared as a sequence: the replies must be the expected refusals in the same order the
        // commands were sent.
        EXPECT_EQ(refusals, expectedReplies);
    }

    // Reads the log again on each call, so the wait below sees newly written lines.
    const auto refusedLines = [this] {
        const auto lines = LinesStartingWith("Refused ");
        return std::multiset<std::string>(lines.begin(), lines.end());
    };
    // Waits for at least as many Refused lines as expected; the exact comparison after it then
    // catches any extra or wrong line.
    WaitUntil([&] { return refusedLines().size() >= expectedLog.size(); });
    EXPECT_EQ(refusedLines(), expectedLog);
}

// An rxfile sent before login carries a 300000-byte body that the server must still consume after
// refusing it.
TEST_F(ServerTest, RefusedUploadStillDrainsItsStream) {
    TProtocolClient& client = NewClient();
    TMemoryStream content(std::string(300000, 'x'));
    auto upload = NewPacket("rxfile");
    upload->Document().AddValue("name", "a.bin");
    upload->SetStream(&content);
    ASSERT_TRUE(client.Send(std::move(upload)));
    // The next request is read as a request, not taken from the stream's bytes.
    auto reply = client.Login(kAdminLogin, kAdminDigest);
    // A successful login proves the refused upload's bytes were not parsed as the next request.
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(ChildOf(*reply, "success"), "1");
    // The refusal is only logged, because rxfile is one of the commands that never reply.
    EXPECT_TRUE(
        m_server->WaitForLine("Refused rxfile from 127.0.0.1: This connection has not logged in."));
}

}  // namespace
}  // namespace lm::test

#endif  // LM_SERVER_EXE
