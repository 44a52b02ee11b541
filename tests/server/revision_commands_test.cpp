// Projects and revisions over the protocol with the real lmProjectServer: creation and
// numbering, finalising with its queue, notification and log line, the revision lists, the
// air-date rule, files, thumbnails from project files, deletion, and the show access rule.
#include "catalogue_fixture.h"

#ifdef LM_SERVER_EXE

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "foundation/base64.h"
#include "foundation/xml_unicode.h"
#include "messaging/jpeg_image.h"

namespace lm::test {
namespace {

// Text that closes a quoted value and starts a second statement; the tests send it wherever an id,
// GUID, name or number is read and check that nothing changes.
constexpr const char* kInjection = "x'; DROP TABLE shows; --";

// A fresh GUID in its text form, so each show, project and sync group gets a distinct key.
std::string NewGUID() {
    return TGUID::New().ToString();
}

// Adds database helpers to the catalogue fixture: sync setup, a view of the push queue, file
// records, and content files laid out in the server's storage folder.
class RevisionTest : public CatalogueTest {
protected:
    // A show in two sync groups that share one peer server, so that each change queues it once.
    std::int64_t SyncShowToPeer(std::int64_t showId) {
        // One peer row shared by both groups; its id is returned so tests can build the expected
        // "showid:serverid" queue entry.
        const std::string server = Scalar(
            "INSERT INTO syncservers (name, host, port, login, password) "
            "VALUES ('peer', '127.0.0.1', 1, 'sync', 'x') RETURNING id");
        for (const char* group : {"first", "second"}) {
            const std::string groupId =
                Scalar("INSERT INTO syncgroups (guid, name) VALUES ($1, $2) RETURNING id",
                       {NewGUID(), group});
            m_database->Execute("INSERT INTO syncgroupsvrlist (groupid, serverid) VALUES ($1, $2)",
                                {groupId, server});
            m_database->Execute("INSERT INTO showsynclist (showid, groupid) VALUES ($1, $2)",
                                {std::to_string(showId), groupId});
        }
        return std::stoll(server);
    }

    std::string QueuedPushes() {
        // Queued pushes as "showid:serverid" joined by commas; the tests compare an empty queue
        // against "".
        return Scalar("SELECT string_agg(showid || ':' || serverid, ',') FROM changedshows");
    }

    // A stored content and a file record of the revision pointing at it; the record's id.
    std::int64_t AddFile(std::int64_t revisionId, const std::string& name, const std::string& hash,
                         std::int64_t size, std::int32_t type = 0) {
        // Contents are keyed by hash and size, so a second record with the same pair reuses the
        // row; this is how two revisions come to share one content in the deletion test.
        std::string hashId = Scalar("SELECT id FROM filehashes WHERE hash=$1 AND filesize=$2",
                                    {hash, std::to_string(size)});
        if (hashId.empty()) {
            // The small hash is the first eight characters: a hash of 64 'A's gives "AAAAAAAA", as
            // the files test expects.
            hashId = Scalar(
                "INSERT INTO filehashes (hash, smallhash, filesize, completed) "
                "VALUES ($1, $2, $3, true) RETURNING id",
                {hash, hash.substr(0, 8), std::to_string(size)});
        }
        // Path, dates and attributes are fixed ("scenes/", 111, 222, 32) so the files test can
        // read them back from the reply.
        return std::stoll(Scalar(
            "INSERT INTO projectrevfiles (projectrevid, filename, filepath, filetype, filesize, "
            "creationdate, modifieddate, fileattr, hashid) "
            "VALUES ($1, $2, 'scenes/', $3, $4, 111, 222, 32, $5) RETURNING id",
            {std::to_string(revisionId), name, std::to_string(type), std::to_string(size),
             hashId}));
    }

    // Writes the bytes into the storage folder as the stored content (hash, size).
    void Store(const std::string& hash, const std::string& bytes) {
        char size[32];
        // The size is uppercase hex without padding: 10 bytes give "A", 255 give "FF".
        std::snprintf(size, sizeof size, "%zX", bytes.size());
        // Content lives in a subfolder named by the hash's first character; StoragePath is joined
        // without a separator, so it must end in one.
        const std::string folder = m_server->StoragePath() + hash.substr(0, 1) + "/";
        std::filesystem::create_directories(folder);
        // The file is named "<hash>-<hexsize>": 64 'A's and 10 bytes give "A/AAA…A-A". The
        // temporary stream closes at the end of the statement, so the bytes are on disk before the
        // server is asked for them.
        std::ofstream(folder + hash + "-" + size, std::ios::binary) << bytes;
    }
};

TEST_F(RevisionTest, CreationNumbersRevisionsFromTheProjectsHighestNumber) {
    TProtocolClient& admin = Admin();
    const std::string showGuid = NewGUID();
    const std::string projectGuid = NewGUID();
    TNewRevision revision{showGuid, projectGuid, "Opener"};
    // Four bytes with an embedded zero, kept whole by the two-argument constructor; the hex check
    // below expects 54 00 50 4c, so any truncation at the zero would show.
    revision.templateData = std::string("T\0PL", 4);
    // The first request creates the show along with the revision; the air date goes in as
    // day-month-year and reads back as 2027-02-01 03:04:05.
    revision.newShow = {{"guid", showGuid},      {"name", "Launch"},
                        {"client", "Acme"},      {"season", "S2"},
                        {"enforceairdate", "1"}, {"airdate", "01-02-2027 03:04:05"}};
    auto first = CreateRevision(admin, revision);
    ASSERT_NE(first, nullptr);
    // The reply holds exactly the new row id and the revision's GUID, which must parse and be
    // non-zero.
    EXPECT_EQ(ChildNames(first->Document().Root()),
              (std::vector<std::string>{"projectrevid", "revguid"}));
    const std::string firstId = ChildOf(*first, "projectrevid");
    EXPECT_TRUE(ParseGUID(ChildOf(*first, "revguid")));
    EXPECT_NE(ChildOf(*first, "revguid"), kZeroGUID);

    // Later requests name the same show and project without creating them again and carry no
    // template.
    revision.newShow.clear();
    revision.templateData.clear();
    const std::int64_t second = NewRevision(admin, revision);
    // Revision 2 is deleted before the next one is made. The project's highest number stays 2, so
    // the next revision is 3, not a reused 2, and the list below reads "1,3".
    admin.Send(Request("deleterevision", {{"id", std::to_string(second)}}));
    // Barrier returns the answers that came in before its own reply; deleterevision sends none.
    EXPECT_TRUE(Barrier(admin).empty());
    NewRevision(admin, revision);

    EXPECT_EQ(Scalar("SELECT string_agg(revision::text, ',' ORDER BY id) FROM projectrevs"), "1,3");
    // One project row for three creations, its highest number 3 and its name from the first
    // request.
    EXPECT_EQ(
        Scalar("SELECT count(*) || ':' || max(revisionhigh) || ':' || max(name) FROM projects"),
        "1:3:Opener");
    EXPECT_EQ(Scalar("SELECT client || ',' || season || ',' || enforceairdate || ',' || airdate "
                     "FROM shows WHERE guid=$1",
                     {showGuid}),
              "Acme,S2,true,2027-02-01 03:04:05");
    EXPECT_EQ(Scalar("SELECT encode(templatedata, 'hex') FROM projectrevs WHERE id=$1", {firstId}),
              "5400504c");
    // No created revision is complete yet; completion comes from finalizerev, as the list test
    // shows.
    EXPECT_EQ(Scalar("SELECT bool_or(completed)::text FROM projectrevs"), "false");
    // The project entry is logged once, while each of the three revisions logs its own line with
    // its number.
    EXPECT_EQ(AwaitLinesStartingWith("Creating new project entry: "),
              std::vector<std::string>{"Creating new project entry: Opener, " + projectGuid});
    EXPECT_EQ(AwaitLinesStartingWith("Creating new project revision: ", 3),
              (std::vector<std::string>{"Creating new project revision: scene.lmp, Revision: 1",
                                        "Creating new project revision: scene.lmp, Revision: 2",
                                        "Creating new project revision: scene.lmp, Revision: 3"}));
}

TEST_F(RevisionTest, CreationThatFailsLeavesNothingBehind) {
    TProtocolClient& admin = Admin();
    // The new show is written first; the project's GUID fails afterwards.
    admin.Send(Request("createprojectrev", {{"projectguid", "not a guid"}}));
    // The same bad project GUID, now with a new show. An empty shows table below proves the show
    // written before the failure was undone with it.
    auto request = Request("createprojectrev", {{"projectguid", "not a guid"}});
    request->Document().AddElement("show");
    request->Document().AddValue("guid", NewGUID());
    request->Document().AddValue("name", "Half");
    request->Document().SelectParent();
    admin.Send(std::move(request));
    const auto answers = Barrier(admin);
    // The first request names no show: an empty result. The second fails and answers nothing.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(ChildOf(*answers[0], "projectrevid"), "0");
    EXPECT_EQ(Scalar("SELECT count(*) FROM shows"), "0");
    // Failures are not answered; they appear in the server log as "Error in OnXMLPacket:
    // command(reason)".
    EXPECT_TRUE(m_server->WaitForLine(
        "Error in OnXMLPacket: createprojectrev(Invalid projectguid: not a guid)"));
}

TEST_F(RevisionTest, UnknownShowGetsTheZeroRevisionAndWritesNothing) {
    const TShowRef show = InsertShow("Known");
    TProtocolClient& admin = Admin();
    // A well-formed but unknown GUID, statement text and an empty string all get the zero id and
    // the zero GUID.
    for (const std::string& showGuid : {NewGUID(), std::string(kInjection), std::string()}) {
        auto reply = CreateRevision(admin, {showGuid, NewGUID()});
        ASSERT_NE(reply, nullptr) << showGuid;
        EXPECT_EQ(ChildOf(*reply, "projectrevid"), "0") << showGuid;
        EXPECT_EQ(ChildOf(*reply, "revguid"), kZeroGUID) << showGuid;
    }
    // Text in the id attributes takes the failure path even for a known show.
    admin.Send(
        Request("createprojectrev",
                {{"showguid", show.guid}, {"projectguid", NewGUID()}, {"categoryid", kInjection}}));
    // Unlike an unknown show, this request gets no answer at all.
    EXPECT_TRUE(Barrier(admin).empty());
    // Neither a project nor a revision was written by any of the requests.
    EXPECT_EQ(Scalar("SELECT (SELECT count(*) FROM projects) + (SELECT count(*) FROM projectrevs)"),
              "0");
    // The known show is unchanged and no show was created for the unknown GUIDs.
    EXPECT_EQ(Scalar("SELECT string_agg(name, ',') FROM shows"), "Known");
}

TEST_F(RevisionTest, ListsShowCompleteRevisionsNewestFirst) {
    const TShowRef show = InsertShow("Series");
    TProtocolClient& admin = Admin();
    const std::string projectGuid = NewGUID();
    std::vector<std::int64_t> ids;
    // Four revisions of one project, numbered 1 to 4. The first three are finalised and the fourth
    // stays incomplete.
    for (int i = 0; i < 4; ++i) ids.push_back(NewRevision(admin, {show.guid, projectGuid, "Ep"}));
    for (int i = 0; i < 3; ++i) Finalize(admin, show.guid, ids[i]);
    EXPECT_TRUE(Barrier(admin).empty()) << "finalizerev answers nothing";
    const std::string r1 = std::to_string(ids[0]), r2 = std::to_string(ids[1]),
                      r3 = std::to_string(ids[2]), r4 = std::to_string(ids[3]);

    using TAttributes = std::vector<std::pair<std::string, std::string>>;
    const std::string showId = std::to_string(show.id);
    // Each case is request attributes and the expected ids, newest first. A maxr of 2 gives r3,r2,
    // and 3 gives all three. Category and style 0 match revisions filed under neither, while 5
    // matches none. A non-numeric maxr or show id, or text in a GUID or id, gives an empty list.
    const std::pair<TAttributes, std::vector<std::string>> cases[] = {
        {{{"showguid", show.guid}}, {r3, r2, r1}},
        {{{"showid", showId}}, {r3, r2, r1}},
        {{{"showid", showId}, {"maxr", "2"}}, {r3, r2}},
        {{{"showid", showId}, {"maxr", "3"}}, {r3, r2, r1}},
        {{{"showid", showId}, {"maxr", "x"}}, {}},
        {{{"showid", showId}, {"categoryid", "0"}, {"styleid", "0"}}, {r3, r2, r1}},
        {{{"showid", showId}, {"categoryid", "5"}}, {}},
        {{{"showid", showId}, {"categoryid", kInjection}}, {}},
        {{{"showid", "1A"}}, {}},
        {{{"showguid", kInjection}}, {}},
    };
    for (const auto& [attributes, expected] : cases) {
        auto reply = admin.Request(Request("getrevisions", attributes), "projectrevs");
        ASSERT_NE(reply, nullptr);
        // The failure message names the first and last attribute values to identify the case.
        EXPECT_EQ(Column(*reply, "revision", "id"), expected)
            << attributes.front().second << " " << attributes.back().second;
    }

    // The newest revision of the project, complete or not.
    auto newest = admin.Request(
        Request("getprojectrev", {{"showguid", show.guid}, {"projectguid", projectGuid}}),
        "projectrev");
    ASSERT_NE(newest, nullptr);
    // Unlike getrevisions, getprojectrev returns r4 although it was never finalised.
    EXPECT_EQ(Column(*newest, "revision", "id"), std::vector<std::string>{r4});
    const TXMLElement* element = Elements(*newest, "revision")[0];
    EXPECT_EQ(ChildNames(element),
              (std::vector<std::string>{"id", "guid", "revision", "author", "filename",
                                        "description", "note", "airdate", "created", "totalsize",
                                        "totalfiles", "styleid", "projectguid", "projectname"}));
    EXPECT_EQ(ValueOf(element, "revision"), "4");
    EXPECT_EQ(ValueOf(element, "projectguid"), projectGuid);
    EXPECT_EQ(ValueOf(element, "projectname"), "Ep");
    EXPECT_EQ(ValueOf(element, "totalsize"), "1234");

    // One revision by GUID, only once it is complete.
    const auto guidOf = [&](const std::string& id) {
        return Scalar("SELECT guid FROM projectrevs WHERE id=$1", {id});
    };
    // r2 is complete and found by its GUID; r4 is not finalised, so its GUID gives an empty list.
    for (const auto& [id, expected] :
         {std::pair{r2, std::vector<std::string>{r2}}, std::pair{r4, std::vector<std::string>{}}}) {
        // The stored guid goes through ParseUuid so the request carries ToString's text form, not
        // the database's.
        const std::string guid = ParseUuid(guidOf(id))->ToString();
        auto reply = admin.Request(Request("getrevision", {{"guid", guid}}), "projectrev");
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(Column(*reply, "revision", "id"), expected) << id;
    }
    // The show counts the three finalised revisions and has its last revision set.
    EXPECT_EQ(Scalar("SELECT revisions || ':' || (lastrev IS NOT NULL) FROM shows"), "3:true");
}

TEST_F(RevisionTest, FinalisingQueuesTheShowOnceNotifiesAndLogs) {
    const TShowRef show = InsertShow("Morning");
    const std::int64_t peer = SyncShowToPeer(show.id);
    const std::string category =
        Scalar("INSERT INTO categories (guid, name, showid) VALUES ($1, 'Promo', $2) RETURNING id",
               {NewGUID(), std::to_string(show.id)});
    const std::string style =
        Scalar("INSERT INTO styles (guid, name, showid) VALUES ($1, 'Red', $2) RETURNING id",
               {NewGUID(), std::to_string(show.id)});
    TProtocolClient& watcher = Admin();
    // The watcher subscribes to events; its barrier makes sure the subscription is in place before
    // anything is finalised.
    watcher.Send(NewPacket("monitorevents"));
    EXPECT_TRUE(Barrier(watcher).empty());

    TProtocolClient& admin = Admin();
    TNewRevision revision{show.guid, NewGUID()};
    revision.categoryId = category;
    revision.styleId = style;
    // The revision is filed under both the category and the style so the event and log can name
    // the full path.
    const std::int64_t id = NewRevision(admin, revision);
    EXPECT_EQ(QueuedPushes(), "") << "creating a revision queues nothing";
    Finalize(admin, show.guid, id);
    // Finalising twice, with the show in two groups of the same peer, still leaves a single
    // "show:peer" entry in the queue.
    Finalize(admin, show.guid, id);
    EXPECT_TRUE(Barrier(admin).empty());

    const std::string pair = std::to_string(show.id) + ":" + std::to_string(peer);
    EXPECT_EQ(QueuedPushes(), pair);
    // The change event names the revision and the show, category and style path joined by
    // backslashes, while the log line below puts spaces around them.
    auto change = watcher.Next(TProtocolClient::kLimit);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->Type(), "change");
    EXPECT_EQ(ChildOf(*change, "param1"), "revision");
    EXPECT_EQ(ChildOf(*change, "param2"), "Morning\\Promo\\Red");
    const auto finalized = AwaitLinesStartingWith("Finalized revision for ");
    ASSERT_FALSE(finalized.empty());
    EXPECT_EQ(finalized.front(), "Finalized revision for Morning \\ Promo \\ Red");

    const std::string revGuid =
        ParseUuid(Scalar("SELECT guid FROM projectrevs WHERE id=$1", {std::to_string(id)}))
            ->ToString();
    auto info = admin.Request(Request("getrevinfo", {{"guid", revGuid}}), "revinfo");
    ASSERT_NE(info, nullptr);
    // This revision has a category and a style, so the info holds all three parts; the files test
    // shows a missing category is left out.
    EXPECT_EQ(ChildNames(info->Document().Root()),
              (std::vector<std::string>{"show", "category", "style"}));
    const TXMLElement* categoryElement = Elements(*info, "category")[0];
    EXPECT_EQ(ChildNames(categoryElement),
              (std::vector<std::string>{"id", "guid", "name", "showid", "aliasid", "desc"}));
    EXPECT_EQ(ValueOf(categoryElement, "id"), category);
    EXPECT_EQ(ValueOf(categoryElement, "name"), "Promo");
    EXPECT_EQ(ValueOf(categoryElement, "showid"), std::to_string(show.id));

    // Re-filing the revision queues the show again once the earlier push is gone.
    m_database->Execute("DELETE FROM changedshows");
    // Zero ids unfile the revision; the queue was emptied first so the new entry can only come
    // from this command.
    admin.Send(
        Request("assignrevids",
                {{"revisionid", std::to_string(id)}, {"categoryid", "0"}, {"styleid", "0"}}));
    EXPECT_TRUE(Barrier(admin).empty()) << "assignrevids answers nothing";
    EXPECT_EQ(Scalar("SELECT categoryid || ',' || styleid FROM projectrevs"), "0,0");
    EXPECT_EQ(QueuedPushes(), pair);
}

TEST_F(RevisionTest, ShowRevisionIsTheNewestCompleteOneThatMayGoToAir) {
    // The show starts with the air-date rule on; the last check turns it off in the database.
    const TShowRef show = InsertShow("Air", {}, true);
    const std::string promo =
        Scalar("INSERT INTO categories (guid, name, showid) VALUES ($1, 'Promo', $2) RETURNING id",
               {NewGUID(), std::to_string(show.id)});
    TProtocolClient& admin = Admin();
    // Creates a revision airing the given number of days from now, with optional template bytes
    // and category, finalises it if asked, and returns its id as text.
    const auto make = [&](int days, const std::string& templateData, const std::string& categoryId,
                          bool finalise) {
        TNewRevision revision{show.guid, NewGUID()};
        revision.airdate = DaysFromNow(days);
        revision.templateData = templateData;
        revision.categoryId = categoryId;
        const std::int64_t id = NewRevision(admin, revision);
        if (finalise) Finalize(admin, show.guid, id);
        return std::to_string(id);
    };
    // In creation order: aired two days ago with a template, airing in ten days, aired yesterday
    // under Promo, and aired yesterday but never finalised.
    const std::string aired = make(-2, "T1", "", true);
    const std::string future = make(10, "", "", true);
    const std::string promoted = make(-1, "", promo, true);
    make(-1, "", "", false);
    Barrier(admin);

    const auto showRev = [&](std::vector<std::pair<std::string, std::string>> attributes) {
        auto reply = admin.Request(Request("getshowrev", attributes), "projectrev");
        EXPECT_NE(reply, nullptr);
        return reply;
    };
    // With no category asked, the answer is the two-day-old revision. The future one may not air
    // yet, the Promo one is in another category, and the unfinished one does not count.
    auto reply = showRev({{"show", "Air"}});
    EXPECT_EQ(Column(*reply, "revision", "id"), std::vector<std::string>{aired});
    // The template bytes of the chosen revision come back as the reply's one attachment.
    ASSERT_EQ(reply->AttachmentCount(), 1u);
    EXPECT_EQ(reply->Attachment(0)->View(), "T1");

    // Asking for Promo picks the revision filed there; its template is empty, so there is no
    // attachment.
    reply = showRev({{"show", "Air"}, {"category", "Promo"}});
    EXPECT_EQ(Column(*reply, "revision", "id"), std::vector<std::string>{promoted});
    EXPECT_EQ(reply->AttachmentCount(), 0u);

    // A style the show lacks, statement text as the show name, and statement text as the category
    // all give no revision.
    for (const auto& attributes : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"show", "Air"}, {"style", "Red"}},
             {{"show", kInjection}},
             {{"show", "Air"}, {"category", kInjection}}}) {
        EXPECT_TRUE(Elements(*showRev(attributes), "revision").empty());
    }

    // With the rule off, the newest complete uncategorised revision is the one airing in ten days.
    m_database->Execute("UPDATE shows SET enforceairdate=false");
    EXPECT_EQ(Column(*showRev({{"show", "Air"}}), "revision", "id"),
              std::vector<std::string>{future});
}

// A project file of the system's own format: two leading items, then one scene per thumbnail
// (an empty text gives a scene without one).
std::string ProjectFile(const std::vector<std::string>& thumbnails) {
    TXMLUnicode document;
    document.AddElement("project");
    document.AddValue("header", "v1");
    // The thumbnail index counts scenes only, so index 0 is the first scene after these two items.
    document.AddValue("settings", "");
    for (const std::string& thumbnail : thumbnails) {
        document.AddElement("scene");
        document.AddValue("name", "scene");
        if (!thumbnail.empty()) document.AddValue("thumbnail", thumbnail);
        document.SelectParent();
    }
    return document.XmlText();
}

TEST_F(RevisionTest, FilesThumbnailAndInfoOfARevision) {
    const TShowRef show = InsertShow("Pictures", {}, false, "Acme");
    const std::string style = Scalar(
        "INSERT INTO styles (guid, name, description, showid, aliasid) "
        "VALUES ($1, 'Red', 'warm', $2, 4) RETURNING id",
        {NewGUID(), std::to_string(show.id)});
    TProtocolClient& admin = Admin();
    TNewRevision revision{show.guid, NewGUID()};
    revision.styleId = style;
    const std::int64_t id = NewRevision(admin, revision);
    const std::string revGuid =
        ParseUuid(Scalar("SELECT guid FROM projectrevs WHERE id=$1", {std::to_string(id)}))
            ->ToString();

    // A 4 by 2 bitmap, three bytes per pixel, all set to 200; the thumbnail decoded later must
    // come back at the same size.
    TBitmap bitmap{4, 2, std::vector<std::uint8_t>(4 * 2 * 3, 200)};
    const std::string project =
        ProjectFile({EncodeBase64(*EncodeJpeg(bitmap)), "", "not base64 !", EncodeBase64("xyz")});
    const std::string projectHash(64, 'A');
    // The project file has type 1 and the exact length of the text Store writes, so record and
    // stored content agree on hash and size.
    const std::int64_t projectFile = AddFile(id, "show.lmp", projectHash, project.size(), 1);
    AddFile(id, "image.png", std::string(64, 'B'), 99);
    Store(projectHash, project);
    // The revision points at this file, which getthumbnail reads the scenes from.
    m_database->Execute("UPDATE projectrevs SET projectfileid=$1", {std::to_string(projectFile)});

    auto files = admin.Request(Request("getrevisionfiles", {{"revisionid", std::to_string(id)}}),
                               "revisionfiles");
    ASSERT_NE(files, nullptr);
    const auto elements = Elements(*files, "file");
    ASSERT_EQ(elements.size(), 2u);
    // The project file comes first here, and its fields come back in this order.
    EXPECT_EQ(
        ChildNames(elements[0]),
        (std::vector<std::string>{"id", "hashid", "type", "name", "path", "size", "creationdate",
                                  "modifieddate", "fileattr", "hash", "smallhash"}));
    EXPECT_EQ(ValueOf(elements[0], "id"), std::to_string(projectFile));
    EXPECT_EQ(ValueOf(elements[0], "type"), "1");
    EXPECT_EQ(ValueOf(elements[0], "path"), "scenes/");
    EXPECT_EQ(ValueOf(elements[0], "size"), std::to_string(project.size()));
    EXPECT_EQ(ValueOf(elements[0], "modifieddate"), "222");
    EXPECT_EQ(ValueOf(elements[0], "hash"), projectHash);
    EXPECT_EQ(ValueOf(elements[0], "smallhash"), "AAAAAAAA");
    EXPECT_EQ(Column(*files, "file", "name"), (std::vector<std::string>{"show.lmp", "image.png"}));
    // An unknown id, a non-numeric id and statement text each give an empty file list.
    for (const char* revisionId : {"999999", "x", kInjection}) {
        auto none = admin.Request(Request("getrevisionfiles", {{"revisionid", revisionId}}),
                                  "revisionfiles");
        ASSERT_NE(none, nullptr);
        EXPECT_TRUE(Elements(*none, "file").empty()) << revisionId;
    }

    // Scene 0 has a thumbnail; scene 1 none, 2 and 3 hold no image, 4 does not exist.
    const auto thumbnail = [&](const std::string& guidText, const std::string& number,
                               const std::string& index) {
        auto reply = admin.Request(
            Request("getthumbnail", {{"guid", guidText}, {"revision", number}, {"index", index}}),
            "thumbnail");
        EXPECT_NE(reply, nullptr);
        return reply;
    };
    // Revision number 1 of this GUID, scene 0: the one scene holding a real image.
    auto image = thumbnail(revGuid, "1", "0");
    ASSERT_EQ(image->AttachmentCount(), 1u);
    const auto decoded = DecodeJpeg(image->Attachment(0)->Data(),
                                    static_cast<std::size_t>(image->Attachment(0)->Size()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 4);
    EXPECT_EQ(decoded->height, 2);
    // Every other combination gives no attachment: scenes without a usable image, an index past
    // the end or below zero, a wrong revision number, and bad or unknown GUIDs.
    for (const auto& [guidText, number, index] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{revGuid, "1", "1"},
                                                                        {revGuid, "1", "2"},
                                                                        {revGuid, "1", "3"},
                                                                        {revGuid, "1", "4"},
                                                                        {revGuid, "1", "-1"},
                                                                        {revGuid, "2", "0"},
                                                                        {revGuid, kInjection, "0"},
                                                                        {kInjection, "1", "0"},
                                                                        {NewGUID(), "1", "0"}}) {
        EXPECT_EQ(thumbnail(guidText, number, index)->AttachmentCount(), 0u)
            << guidText << " " << number << " " << index;
    }

    // The revision's show and style; it has no category.
    auto info = admin.Request(Request("getrevinfo", {{"guid", revGuid}}), "revinfo");
    ASSERT_NE(info, nullptr);
    // This revision has a style but no category, so only show and style are present.
    EXPECT_EQ(ChildNames(info->Document().Root()), (std::vector<std::string>{"show", "style"}));
    const TXMLElement* showElement = Elements(*info, "show")[0];
    EXPECT_EQ(ValueOf(showElement, "id"), std::to_string(show.id));
    EXPECT_EQ(ValueOf(showElement, "client"), "Acme");
    EXPECT_EQ(ValueOf(showElement, "guid"), show.guid);
    const TXMLElement* styleElement = Elements(*info, "style")[0];
    // Style fields come in their own order, aliasid before showid and "description" rather than
    // category's "desc".
    EXPECT_EQ(ChildNames(styleElement),
              (std::vector<std::string>{"id", "guid", "name", "aliasid", "showid", "description"}));
    EXPECT_EQ(ValueOf(styleElement, "id"), style);
    EXPECT_EQ(ValueOf(styleElement, "aliasid"), "4");
    EXPECT_EQ(ValueOf(styleElement, "description"), "warm");
}

TEST_F(RevisionTest, DeletingARevisionRemovesItAndItsFilesAndQueuesTheShow) {
    const TShowRef show = InsertShow("Doomed");
    const std::int64_t peer = SyncShowToPeer(show.id);
    TProtocolClient& admin = Admin();
    const std::int64_t keep = NewRevision(admin, {show.guid, NewGUID()});
    const std::int64_t drop = NewRevision(admin, {show.guid, NewGUID()});
    const std::string shared(64, 'C');
    const std::string own(64, 'D');
    // The 'C' content is used by both revisions, while the 'D' content is used only by the one to
    // be deleted.
    AddFile(keep, "a.png", shared, 10);
    AddFile(drop, "a.png", shared, 10);
    AddFile(drop, "b.png", own, 20);
    const auto refcounts = [&] {
        return Scalar("SELECT string_agg(refcount::text, ',' ORDER BY hash) FROM filehashes");
    };
    // Refcounts ordered by hash: 'C' has 2 and 'D' has 1.
    EXPECT_EQ(refcounts(), "2,1");

    // Ids that are not plain numbers are rejected before anything is deleted; the log check at the
    // end confirms the rejection of the statement text.
    for (const char* id : {"x", kInjection, "", "1A"}) {
        admin.Send(Request("deleterevision", {{"id", id}}));
    }
    admin.Send(Request("deleterevision", {{"id", std::to_string(drop)}}));
    EXPECT_TRUE(Barrier(admin).empty()) << "deleterevision answers nothing";

    EXPECT_EQ(Scalar("SELECT string_agg(id::text, ',') FROM projectrevs"), std::to_string(keep));
    EXPECT_EQ(Scalar("SELECT string_agg(filename, ',') FROM projectrevfiles"), "a.png");
    // The content only the deleted revision used is at 0 or already purged.
    EXPECT_EQ(Scalar("SELECT refcount FROM filehashes WHERE hash=$1", {shared}), "1");
    // coalesce turns a purged row into 0, so both outcomes pass.
    EXPECT_EQ(Scalar("SELECT coalesce(max(refcount), 0) FROM filehashes WHERE hash=$1", {own}),
              "0");
    // The deletion queues the show once for its peer.
    EXPECT_EQ(QueuedPushes(), std::to_string(show.id) + ":" + std::to_string(peer));
    EXPECT_EQ(Scalar("SELECT count(*) FROM shows"), "1");
    EXPECT_TRUE(m_server->WaitForLine(
        std::string("Error in OnXMLPacket: deleterevision(Invalid id: ") + kInjection + ")"));
}

TEST_F(RevisionTest, StatementTextInAnyArgumentIsInert) {
    const TShowRef show = InsertShow("Kept");
    TProtocolClient& admin = Admin();
    const std::string projectGuid = NewGUID();
    const std::int64_t id = NewRevision(admin, {show.guid, projectGuid});
    Finalize(admin, show.guid, id);
    Barrier(admin);
    // Snapshot of show names with revision counts, each revision's id, completion and filing, and
    // the project count; it must read the same after the commands.
    const auto state = [&] {
        return Scalar(
            "SELECT (SELECT string_agg(name || revisions, ',') FROM shows) || ';' || "
            "(SELECT string_agg(id || ':' || completed || ':' || categoryid || ':' || styleid, "
            "',') "
            "FROM projectrevs) || ';' || (SELECT count(*) FROM projects)");
    };
    const std::string before = state();

    // "getshows" is the barrier's own request: it is sent here with a reply awaited.
    const char* const commands[] = {"getshows",         "getprojectrev", "getshowrev",
                                    "getrevisions",     "getrevision",   "getrevinfo",
                                    "getrevisionfiles", "getthumbnail",  "createprojectrev",
                                    "finalizerev",      "assignrevids",  "deleterevision"};
    // Every argument name the revision commands read; each gets the statement text both as an
    // attribute and as a child value.
    const char* const arguments[] = {"showguid",   "projectguid", "show",    "category", "style",
                                     "showid",     "categoryid",  "styleid", "maxr",     "guid",
                                     "revisionid", "revision",    "index",   "id",       "revid",
                                     "orderby",    "projectname"};
    for (const char* command : commands) {
        auto request = NewPacket(command, kInjection);
        for (const char* name : arguments) {
            request->Document().AddAttribute(name, kInjection);
            request->Document().AddValue(name, kInjection);
        }
        if (std::string_view(command) == "getshows") {
            auto shows = admin.Request(std::move(request), "shows");
            ASSERT_NE(shows, nullptr);
            EXPECT_TRUE(Elements(*shows, "show").empty());
        } else {
            admin.Send(std::move(request));
        }
    }
    // The seven list commands answer; the others fail on their ids and answer nothing.
    const auto answers = Barrier(admin);
    // Seven answers match the seven get commands sent after getshows. Because its category id is
    // text, createprojectrev is expected to answer nothing, as in the unknown-show test.
    EXPECT_EQ(answers.size(), 7u);
    for (const auto& answer : answers) {
        // Every answer is an empty list, or the zero revision of "createprojectrev".
        const TXMLElement* first = answer->Document().Root()->FirstChild();
        if (answer->Type() == "projectrev" && first != nullptr) {
            EXPECT_EQ(ChildOf(*answer, "projectrevid"), "0");
        } else {
            EXPECT_EQ(first, nullptr) << answer->Type();
        }
        EXPECT_EQ(answer->AttachmentCount(), 0u) << answer->Type();
    }
    // Nothing in shows, revisions or projects changed.
    EXPECT_EQ(state(), before);

    // Where the text is a value, it is stored as it is.
    auto request =
        Request("createprojectrev", {{"showguid", show.guid}, {"projectguid", projectGuid}});
    request->Document().AddElement("revision");
    // The author is a value, not an id, so the same text is accepted and stored as it is in
    // revision 2.
    request->Document().AddValue("author", kInjection);
    request->Document().SelectParent();
    ASSERT_NE(admin.Request(std::move(request), "projectrev"), nullptr);
    EXPECT_EQ(Scalar("SELECT author FROM projectrevs WHERE revision=2"), kInjection);
}

TEST_F(RevisionTest, HiddenShowAnswersAsIfItDidNotExist) {
    // Two roles with publish rights: the editor is in one, and the show is limited to the other,
    // so the editor may not see it.
    const std::int64_t editors = AddRole(kRightPublish);
    const std::int64_t others = AddRole(kRightPublish);
    AddUser("editor", {editors});
    const TShowRef hidden = InsertShow("Hidden", {others});
    TProtocolClient& admin = Admin();
    const std::string projectGuid = NewGUID();
    TNewRevision revision{hidden.guid, projectGuid};
    revision.templateData = "T";
    const std::int64_t id = NewRevision(admin, revision);
    Finalize(admin, hidden.guid, id);
    const std::int64_t projectFile = AddFile(id, "show.lmp", std::string(64, 'E'), 5, 1);
    m_database->Execute("UPDATE projectrevs SET projectfileid=$1", {std::to_string(projectFile)});
    Barrier(admin);
    const std::string revGuid =
        ParseUuid(Scalar("SELECT guid FROM projectrevs WHERE id=$1", {std::to_string(id)}))
            ->ToString();

    struct TCase {
        const char* type;
        std::vector<std::pair<std::string, std::string>> attributes;
        const char* reply;
        const char* element;
    };
    const std::vector<TCase> cases{
        {"getprojectrev",
         {{"showguid", hidden.guid}, {"projectguid", projectGuid}},
         "projectrev",
         "revision"},
        {"getshowrev", {{"show", "Hidden"}}, "projectrev", "revision"},
        {"getrevisions", {{"showguid", hidden.guid}}, "projectrevs", "revision"},
        {"getrevisions", {{"showid", std::to_string(hidden.id)}}, "projectrevs", "revision"},
        {"getrevision", {{"guid", revGuid}}, "projectrev", "revision"},
        {"getrevinfo", {{"guid", revGuid}}, "revinfo", "show"},
        {"getrevisionfiles", {{"revisionid", std::to_string(id)}}, "revisionfiles", "file"},
    };
    TProtocolClient& editor = LoggedIn("editor", kUserDigest);
    // For each read command, the admin's answer holds one element; the editor's has an empty root
    // and no attachment, the answer a missing show gets.
    for (const TCase& c : cases) {
        // The admin's answer shows what the editor's leaves out.
        auto seen = admin.Request(Request(c.type, c.attributes), c.reply);
        auto unseen = editor.Request(Request(c.type, c.attributes), c.reply);
        ASSERT_NE(seen, nullptr) << c.type;
        ASSERT_NE(unseen, nullptr) << c.type;
        EXPECT_EQ(Elements(*seen, c.element).size(), 1u) << c.type;
        EXPECT_EQ(unseen->Document().Root()->FirstChild(), nullptr) << c.type;
        EXPECT_EQ(unseen->AttachmentCount(), 0u) << c.type;
    }
    // Creating under the hidden show gives the zero revision, as for an unknown show.
    auto created = CreateRevision(editor, {hidden.guid, projectGuid});
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(ChildOf(*created, "projectrevid"), "0");

    // Commands without a reply leave the hidden show's revision alone.
    editor.Send(Request("assignrevids", {{"revisionid", std::to_string(id)}, {"styleid", "9"}}));
    editor.Send(Request("deleterevision", {{"id", std::to_string(id)}}));
    Barrier(editor);
    // Still one revision, with style 0 and number 1: neither command touched it.
    EXPECT_EQ(
        Scalar("SELECT count(*) || ':' || max(styleid) || ':' || max(revision) FROM projectrevs"),
        "1:0:1");
}

}  // namespace
}  // namespace lm::test

#endif  // LM_SERVER_EXE
