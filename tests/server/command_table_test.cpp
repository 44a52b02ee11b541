/*
 * Checks the server's command table against its fixed contents, and checks the lookup and
 * authorisation rules that sit on top of it. CommandTable() gives the rows in order. FindCommand()
 * looks a row up by name. RefusalReason() decides from a row, a logged-in flag and the account's
 * rights whether a request is refused, and with which message. The last test links the table to
 * the handler lists of each command family, so a handler registered in a family must point at the
 * same function as its row.
 */
#include "server/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "server/sync_commands.h"

namespace lm {
namespace {

// The whole sequence is pinned, so adding, removing or reordering a row in the table means
// changing this list too.
TEST(CommandTable, HoldsEveryCommandNameInDispatchOrder) {
    const std::vector<std::string> expected{"login",
                                            "monitorevents",
                                            "getusers",
                                            "getroles",
                                            "smallcomparefiles",
                                            "rxfile",
                                            "txfile",
                                            "regfile",
                                            "getshows",
                                            "getprojectrev",
                                            "getshowrev",
                                            "createprojectrev",
                                            "getrevisions",
                                            "getrevision",
                                            "getrevinfo",
                                            "getrevisionfiles",
                                            "finalizerev",
                                            "getstyles",
                                            "newstyle",
                                            "updatestyle",
                                            "deletestyle",
                                            "newcategory",
                                            "updatecategory",
                                            "deletecategory",
                                            "updateuserrole",
                                            "deleteuserrole",
                                            "updateuser",
                                            "deleteuser",
                                            "updateshow",
                                            "deleteshow",
                                            "updateshowaccess",
                                            "assignrevids",
                                            "deleterevision",
                                            "getthumbnail",
                                            "getsyncgroups",
                                            "updatesyncgroup",
                                            "deletesyncgroup",
                                            "showtosyncgroup",
                                            "getsyncedshows",
                                            "getsyncservers",
                                            "updatesyncserver",
                                            "deletesyncserver",
                                            "svrtosyncgroup",
                                            "getsyncgroupsvrlist",
                                            "removesvrfromsyncgroup",
                                            "removeshowfromsyncgroup",
                                            "getsyncinfo",
                                            "updateshowguid",
                                            "synccatstyles",
                                            "updatecreateproject",
                                            "updatecreateprojectrev",
                                            "comprevfiles",
                                            "finalizeprojectrev",
                                            "deleterevbyguid",
                                            "moverevbyguid",
                                            "getsyncstatus",
                                            "regfiles",
                                            "rxfiles",
                                            "copyrevfiles"};
    std::vector<std::string> names;
    // Names are collected in the order CommandTable() yields them, so one vector comparison checks
    // membership, spelling and order together.
    for (const TCommand& command : CommandTable()) names.emplace_back(command.name);
    EXPECT_EQ(names, expected);
}

// Lookup takes the name exactly as given: no case folding, no trimming, and an empty or unknown
// name gives nullptr rather than a default row.
TEST(CommandTable, LookUpIsExactAndCaseSensitive) {
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_NE(FindCommand("getshows"), nullptr);
    EXPECT_EQ(FindCommand("getshows")->name, "getshows");
    EXPECT_EQ(FindCommand("GetShows"), nullptr);
    EXPECT_EQ(FindCommand("getshows "), nullptr);
    EXPECT_EQ(FindCommand("noop"), nullptr);
    EXPECT_EQ(FindCommand(""), nullptr);
}

// Each row is checked in both directions: a listed name must be refused with kNoReply, and any
// other name must not be.
TEST(CommandTable, CommandsWithoutReplyAreRefusedSilently) {
    // These commands answer nothing, so their refusal answers nothing either.
    const std::set<std::string> silent{
        "monitorevents",      "rxfile",          "regfile",        "finalizerev",  "updatestyle",
        "deletestyle",        "updatecategory",  "deletecategory", "assignrevids", "deleterevision",
        "finalizeprojectrev", "deleterevbyguid", "moverevbyguid"};
    for (const TCommand& command : CommandTable()) {
        // The name is converted so it can be looked up in the std::set<std::string>.
        const bool expectSilent = silent.count(std::string(command.name)) != 0;
        EXPECT_EQ(command.refusal == TRefusal::kNoReply, expectSilent) << command.name;
    }
}

// RefusalReason tests false when the command is allowed, and otherwise gives the message that is
// sent back.
TEST(CommandTable, RefusalReasons) {
    const TCommand* login = FindCommand("login");
    const TCommand* getshows = FindCommand("getshows");
    const TCommand* txfile = FindCommand("txfile");
    const TCommand* getusers = FindCommand("getusers");
    ASSERT_TRUE(login && getshows && txfile && getusers);
    // A default-constructed TRightsFlags grants nothing, which is what the unprivileged cases rely
    // on.
    TRightsFlags none;
    TRightsFlags deploy;
    // This account has only the read flag set. That is enough for txfile, whose refusal speaks of
    // publish rights, but not for getusers, which needs admin.
    deploy.read = true;
    TRightsFlags admin;
    admin.admin = true;

    // login is allowed before logging in and with no rights at all, otherwise nobody could ever
    // log in.
    EXPECT_FALSE(RefusalReason(*login, false, none));
    // The login check comes before the rights check: even admin rights get the not-logged-in
    // message while the session is not logged in.
    EXPECT_EQ(RefusalReason(*getshows, false, admin), kNotLoggedInMessage);
    // getshows needs no rights flag once the session is logged in.
    EXPECT_FALSE(RefusalReason(*getshows, true, none));
    EXPECT_FALSE(RefusalReason(*txfile, true, deploy));
    EXPECT_EQ(RefusalReason(*txfile, true, none),
              "This account does not have the required publish rights.");
    EXPECT_EQ(RefusalReason(*getusers, true, deploy),
              "This account does not have the required admin rights.");
    EXPECT_FALSE(RefusalReason(*getusers, true, admin));
}

// Each family's list of name and handler pairs must name an existing row and carry the same
// handler pointer that row dispatches to.
TEST(CommandTable, EveryFamilyHandlerIsBoundToItsRow) {
    for (const auto family :
         {ShowCommandHandlers(), FileTransferCommandHandlers(), AdminCommandHandlers(),
          SyncAdminCommandHandlers(), SyncPeerCommandHandlers()}) {
        for (const TCommandBinding& binding : family) {
            const TCommand* command = FindCommand(binding.name);
            // A missing row stops the test here, because the next line dereferences the row.
            ASSERT_NE(command, nullptr) << binding.name << " has no row";
            EXPECT_EQ(command->handler, binding.handler) << binding.name;
        }
    }
}

}  // namespace
}  // namespace lm
