// The Shows and Sync pages against the real server, with contents uploaded by lmps.
#include <QDateEdit>
#include <QListWidget>
#include <QMenu>
#include <QSpinBox>
#include <tuple>

#include "foundation/base64.h"
#include "foundation/xml_unicode.h"
#include "manager/gui/account_dialogs.h"
#include "manager/gui/record_dialogs.h"
#include "manager_fixture.h"
#include "messaging/jpeg_image.h"

#ifdef LM_LMPS_EXE

namespace lm::test {
namespace {

// ShowsPageTest adds helpers for the Shows page. Upload seeds a show through the lmps command
// line. AnnSees checks the command-line listing. Node finds a categories-tree node by kind and id.
// OpenShow makes a show current and waits until it is loaded.
class ShowsPageTest : public ManagerTest {
protected:
    // "Evening News" with one revision of project "Opening", uploaded by lmps.
    std::int64_t Upload() {
        // sam gets a role with both publish and show-creation rights, which the upload below uses
        // together with --create-show.
        AddUser("sam", {AddRole(kRightPublish | kRightShowCreation)});
        const std::string source = m_work + "source/";
        std::filesystem::create_directories(source);
        // A one-file source folder is enough to make one revision of the "Opening" project.
        std::ofstream(source + "a.txt") << "first file";
        // The upload runs as "sam" with password "secret". A nonzero exit code is reported with
        // its stderr but does not stop the test here, so the id lookup below still runs.
        const TRunResult upload =
            Run({"upload", "Evening News", "Opening", source, "--create-show"}, "secret", "sam");
        EXPECT_EQ(upload.code, 0) << upload.err;
        const std::string id = Scalar("SELECT id FROM shows WHERE name='Evening News'");
        // An empty lookup, where no show was made, returns 0 instead of letting std::stoll throw;
        // 0 then matches no row in later checks.
        return id.empty() ? 0 : std::stoll(id);
    }

    // Runs the "shows" command with Run's default account and does a plain substring search of its
    // output. A name contained in a longer show name would also count as seen.
    bool AnnSees(const std::string& show) {
        const TRunResult shows = Run({"shows"});
        EXPECT_EQ(shows.code, 0) << shows.err;
        return shows.out.find(show) != std::string::npos;
    }

    // The current show's categories-tree node for the record id and kind.
    QTreeWidgetItem* Node(int kind, std::int64_t id) {
        // Walks every node of catTree depth-first, so categories, styles and aliases at any depth
        // are reached. The first node whose kind and id roles both match is returned, or nullptr
        // when none matches.
        for (QTreeWidgetItemIterator it(window->catTree); *it; ++it) {
            if ((*it)->data(0, kKindRole).toInt() == kind &&
                (*it)->data(0, kIdRole).toLongLong() == id) {
                return *it;
            }
        }
        return nullptr;
    }

    void OpenShow(std::int64_t id) {
        Open(kNodeShows, "ShowsTree");
        // Clearing filled first means a later WaitFilled only sees fills that happened after this
        // show was opened.
        filled.clear();
        // The row is selected only when another id is selected; the wait below confirms the
        // current show in both cases.
        if (SelectedId(window->showsTree) != id) {
            ASSERT_TRUE(SelectRow(window->showsTree, id));
        }
        // The current show is loaded asynchronously, so the test waits until CurrentShow reports
        // this id instead of checking at once.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return window->CurrentShow() && window->CurrentShow()->id == id; }, kWaitMs));
    }
};

TEST_F(ShowsPageTest, ShowIsCreatedEditedRefusedAsDuplicateAndDeleted) {
    // The uploaded "Evening News" is needed later for the duplicate-name refusal and for the
    // delete step.
    const std::int64_t uploaded = Upload();
    LogInAdmin();
    Open(kNodeShows, "ShowsTree");
    ASSERT_TRUE(Trigger(window->actionNewShow));
    auto* dialog = Dialog<TfrmEditShow>();
    ASSERT_NE(dialog, nullptr);
    Type(dialog->nameBox, "Late Show");
    Type(dialog->seasonBox, "S1");
    // Only the date part of shows.airdate is compared below, as the text "2027-03-01".
    dialog->startDateBox->setDate(QDate(2027, 3, 1));
    Screenshot(dialog, "dialog-show");
    ASSERT_TRUE(Confirm(dialog));
    // Creation is confirmed through the command-line listing, which does not depend on the
    // window's own view.
    ASSERT_TRUE(QTest::qWaitFor([&] { return AnnSees("Late Show"); }, kWaitMs));
    const std::int64_t late = std::stoll(Scalar("SELECT id FROM shows WHERE name='Late Show'"));
    EXPECT_EQ(Scalar("SELECT airdate::date::text FROM shows WHERE id=$1", {std::to_string(late)}),
              "2027-03-01");

    // The edit changes only the season, so the database check below isolates that one field.
    OpenShow(late);
    ASSERT_TRUE(Trigger(window->actionEditShow));
    auto* edit = Dialog<TfrmEditShow>();
    ASSERT_NE(edit, nullptr);
    Type(edit->seasonBox, "S2");
    ASSERT_TRUE(Confirm(edit));
    EXPECT_EQ(Scalar("SELECT season FROM shows WHERE id=$1", {std::to_string(late)}), "S2");

    // A duplicate name: the server's reason shows and the dialog keeps what was typed.
    ASSERT_TRUE(Trigger(window->actionNewShow));
    auto* duplicate = Dialog<TfrmEditShow>();
    ASSERT_NE(duplicate, nullptr);
    Type(duplicate->nameBox, "Evening News");
    ASSERT_TRUE(Confirm(duplicate));
    // The joined warnings are printed on failure, showing what was reported instead of the
    // expected text.
    EXPECT_TRUE(WaitWarning("Show name already exists")) << warnings.join("; ").toStdString();
    EXPECT_TRUE(duplicate->isVisible());
    EXPECT_EQ(duplicate->nameBox->text(), "Evening News");
    // The refused dialog stays open, so it is closed here before the next action is triggered.
    duplicate->reject();

    // Deleting names the show and its revisions, and asks first.
    OpenShow(uploaded);
    // Upload's one revision must be listed before the delete question can count it.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window->projectsTree->topLevelItemCount() == 1; }, kWaitMs));
    Screenshot(window.get(), "page-shows");
    Menu(window->menuShows, "menu-shows");
    Menu(window->menuRevisions, "menu-revisions");
    // With answer false the next question is declined, so the first delete must leave the show in
    // place. The second attempt, with answer true, goes through.
    answer = false;
    ASSERT_TRUE(Trigger(window->actionDeleteShow));
    ASSERT_FALSE(questions.isEmpty());
    // The question quotes the show name and its revision count, which is 1 here because Upload
    // made a single revision.
    EXPECT_TRUE(questions.last().contains("\"Evening News\" and its 1 revision"))
        << questions.last().toStdString();
    EXPECT_TRUE(questions.last().contains("purged"));
    EXPECT_TRUE(AnnSees("Evening News"));
    answer = true;
    ASSERT_TRUE(Trigger(window->actionDeleteShow));
    // After the accepted delete the show must leave the command listing, then the shows tree. The
    // window must also stop treating it as the current show.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !AnnSees("Evening News"); }, kWaitMs));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return FindRow(window->showsTree, uploaded) == nullptr; }, kWaitMs));
    // Either no show is current or a different one is.
    EXPECT_TRUE(window->CurrentShow() == nullptr || window->CurrentShow()->id != uploaded);
}

TEST_F(ShowsPageTest, CategoriesStylesAliasesAndRevisionsFollowTheTree) {
    const std::int64_t show = Upload();
    // The newest revision id is the one Upload made; later it must end up filed under the new
    // category.
    const std::string revision = Scalar("SELECT max(id) FROM projectrevs");
    LogInAdmin();
    OpenShow(show);
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window->projectsTree->topLevelItemCount() == 1; }, kWaitMs));

    // New Category acts on the current tree node, so the first top-level node is made current
    // first.
    window->catTree->setCurrentItem(window->catTree->topLevelItem(0));
    ASSERT_TRUE(Trigger(window->actionNewCategory));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->CurrentShow() && !window->CurrentShow()->categories.empty(); },
        kWaitMs));
    // The category is copied rather than referenced, so its id stays usable while the page reloads
    // the show.
    const TCategory category = window->CurrentShow()->categories.front();
    EXPECT_EQ(category.name, "New Category 1");
    // Naming in place: the edited text is sent, and the page reloads what the server has.
    QTreeWidgetItem* node = Node(kNodeCategory, category.id);
    ASSERT_NE(node, nullptr);
    // The text is edited with surrounding spaces, and the server must end up storing "Sport"; the
    // spaces are trimmed somewhere between the tree and the database.
    node->setText(0, "  Sport ");
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return Scalar("SELECT name FROM categories WHERE id=$1",
                          {std::to_string(category.id)}) == "Sport";
        },
        kWaitMs));

    // The reload rebuilds the tree, so the category node is looked up again instead of reusing
    // node.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return Node(kNodeCategory, category.id) != nullptr; }, kWaitMs));
    window->catTree->setCurrentItem(window->catTree->topLevelItem(0));
    ASSERT_TRUE(Trigger(window->actionNewStyle));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->CurrentShow() && window->CurrentShow()->styles.size() == 1; },
        kWaitMs));
    const TStyle style = window->CurrentShow()->styles.front();
    // Waiting for an idle bridge lets the tree rebuild finish before its nodes are searched.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Bridge().Busy(); }, kWaitMs));
    QTreeWidgetItem* styleNode = nullptr;
    // The style node is found by kind and by having the first top-level node as parent, not by id.
    // If several match, the last one wins.
    for (QTreeWidgetItemIterator it(window->catTree); *it; ++it) {
        if ((*it)->data(0, kKindRole).toInt() == kNodeStyle &&
            (*it)->parent() == window->catTree->topLevelItem(0)) {
            styleNode = *it;
        }
    }
    ASSERT_NE(styleNode, nullptr);
    window->catTree->setCurrentItem(styleNode);
    // Aliases are listed among the show's styles, so adding one to the selected style grows styles
    // from 1 to 2.
    ASSERT_TRUE(Trigger(window->actionNewAlias));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return window->CurrentShow() && window->CurrentShow()->styles.size() == 2; },
        kWaitMs));
    // The alias sits under its style, whatever order the server lists them in.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Bridge().Busy(); }, kWaitMs));
    // The alias is the entry with a nonzero aliasId. With two entries, when the back one has 0,
    // the front one must be the alias.
    const TStyle alias = window->CurrentShow()->styles.back().aliasId != 0
                             ? window->CurrentShow()->styles.back()
                             : window->CurrentShow()->styles.front();
    QTreeWidgetItem* aliasNode = Node(kNodeAlias, alias.id);
    ASSERT_NE(aliasNode, nullptr);
    ASSERT_NE(aliasNode->parent(), nullptr);
    // The alias node must hang under the node of the style it was made from.
    EXPECT_EQ(aliasNode->parent()->data(0, kIdRole).toLongLong(), style.id);
    Screenshot(window.get(), "page-shows-tree");
    // Screenshots are taken of the four context menus of the categories tree.
    for (auto [menu, name] : {std::pair{window->menuCatRoot, "menu-categories-root"},
                              {window->menuCategory, "menu-category"},
                              {window->menuStyle, "menu-style"},
                              {window->menuAlias, "menu-alias"}}) {
        Menu(menu, name);
    }

    // What the program made is what "getshows" reports.
    auto shows = Admin().Request(NewPacket("getshows"), "shows");
    ASSERT_NE(shows, nullptr);
    const TXMLElement* found = nullptr;
    for (const TXMLElement* e : Elements(*shows, "show")) {
        // The last show element whose id matches is kept.
        if (ValueOf(e, "id") == std::to_string(show)) found = e;
    }
    ASSERT_NE(found, nullptr);
    // Only the first category and the children of styles are checked.
    EXPECT_EQ(ValueOf(found->FindChild("categories")->FindChild("category"), "name"), "Sport");
    std::vector<std::pair<std::string, std::string>> styles;
    for (const TXMLElement* s = found->FindChild("styles")->FirstChild(); s; s = s->NextSibling()) {
        styles.emplace_back(ValueOf(s, "name"), ValueOf(s, "aliasid"));
    }
    // Sorting by name makes the comparison independent of the server's order. The alias carries
    // its style's id in aliasid, and the plain style carries "0".
    std::sort(styles.begin(), styles.end());
    EXPECT_EQ(styles, (std::vector<std::pair<std::string, std::string>>{
                          {"New Alias 1", std::to_string(style.id)}, {"New Style 1", "0"}}));

    // Dropping the revision onto the category files it there.
    window->catTree->setCurrentItem(window->catTree->topLevelItem(0));
    // Making the first top-level node current brings the projects list back to the one revision
    // before it is selected.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window->projectsTree->topLevelItemCount() == 1; }, kWaitMs));
    window->projectsTree->topLevelItem(0)->setSelected(true);
    QTreeWidgetItem* categoryNode = Node(kNodeCategory, category.id);
    ASSERT_NE(categoryNode, nullptr);
    // DropSelectedRevisions is called directly in place of a drag. The row leaves the list
    // immediately, while the database update is awaited separately below.
    window->DropSelectedRevisions(categoryNode);
    EXPECT_EQ(window->projectsTree->topLevelItemCount(), 0);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return Scalar("SELECT categoryid FROM projectrevs WHERE id=$1", {revision}) ==
                   std::to_string(category.id);
        },
        kWaitMs));
    // getrevisions filtered by show and category must return exactly the moved revision.
    auto listed = Admin().Request(
        Request("getrevisions",
                {{"showid", std::to_string(show)}, {"categoryid", std::to_string(category.id)}}),
        "projectrevs");
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(Column(*listed, "revision", "id"), std::vector<std::string>{revision});

    // Focusing the category lists the revision there; deleting it asks and removes it.
    filled.clear();
    window->catTree->setCurrentItem(Node(kNodeCategory, category.id));
    ASSERT_TRUE(WaitFilled("ProjectsTree"));
    ASSERT_EQ(window->projectsTree->topLevelItemCount(), 1);
    window->projectsTree->topLevelItem(0)->setSelected(true);
    ASSERT_TRUE(Trigger(window->actionDeleteRevision));
    // The question is checked here; the wait below shows that the delete went ahead.
    EXPECT_TRUE(questions.last().contains("Are you sure you want to continue"));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Scalar("SELECT count(*) FROM projectrevs WHERE id=$1", {revision}) == "0"; },
        kWaitMs));
}

// Revision details list the revision's files and, beside them, its scenes' thumbnails as the
// server reads them from the project file; a revision without a project file says so.
TEST_F(ShowsPageTest, RevisionDetailsShowFilesAndSceneThumbnails) {
    const std::int64_t show = Upload();
    const std::string source = m_work + "scenes/";
    std::filesystem::create_directories(source);
    {
        TXMLUnicode project;
        project.AddElement("project");
        project.AddValue("header", "v1");
        project.AddValue("settings", "");
        // Two scenes are built, each holding a base64 JPEG thumbnail of a single-shade bitmap,
        // sized 64x36 and 32x18. The tooltips checked below must show these sizes in scene order.
        for (const auto& [width, height, shade] : {std::tuple{64, 36, 40}, std::tuple{32, 18, 200}}) {
            // Three bytes per pixel of one shade: for 64x36 that is 64*36*3 = 6912 bytes.
            const TBitmap bitmap{width, height,
                                 std::vector<std::uint8_t>(std::size_t(width) * height * 3,
                                                           std::uint8_t(shade))};
            project.AddElement("scene");
            project.AddValue("thumbnail", EncodeBase64(*EncodeJpeg(bitmap)));
            // Returning to the project element makes the next scene its sibling rather than a
            // child of this scene.
            project.SelectParent();
        }
        std::ofstream(source + "show.lmp") << project.XmlText();
        // A 2048-byte ordinary file sits beside the project file, so the files list holds one
        // "file" and one "project" entry.
        std::ofstream(source + "clip.bin") << std::string(2048, 'c');
    }
    // A second project, "Titles", goes into the same show with show.lmp named as its project file.
    // The user sam was already created by Upload.
    const TRunResult upload = Run(
        {"upload", "Evening News", "Titles", source, "--project-file", "show.lmp"}, "secret", "sam");
    ASSERT_EQ(upload.code, 0) << upload.err;
    LogInAdmin();
    OpenShow(show);
    // Two top-level rows are expected, one for "Opening" and one for "Titles".
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window->projectsTree->topLevelItemCount() == 2; }, kWaitMs));

    // Finds the projects-tree row whose first column is the project name, makes it current and
    // emits a double-click on it. Returns the TEditDialog that opens, or nullptr when no row
    // matches.
    const auto details = [&](const QString& project) -> QDialog* {
        QTreeWidgetItem* row = nullptr;
        for (int i = 0; i < window->projectsTree->topLevelItemCount(); ++i) {
            if (window->projectsTree->topLevelItem(i)->text(0) == project)
                row = window->projectsTree->topLevelItem(i);
        }
        if (row == nullptr) return nullptr;
        window->projectsTree->setCurrentItem(row);
        emit window->projectsTree->itemDoubleClicked(row, 0);
        return Dialog<TEditDialog>();
    };
    QDialog* titles = details("Titles");
    ASSERT_NE(titles, nullptr);
    auto* files = titles->findChild<QTreeWidget*>("FilesTree");
    auto* scenes = titles->findChild<QListWidget*>("ThumbnailList");
    ASSERT_TRUE(files && scenes);
    // Thumbnails arrive asynchronously, so the test waits for both scenes and an idle bridge.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return scenes->count() == 2 && !window->Bridge().Busy(); }, kWaitMs));
    QTest::qWait(200);  // nothing more arrives after the last scene
    // The count is checked again after the pause, so a late extra entry fails here.
    ASSERT_EQ(scenes->count(), 2);
    EXPECT_EQ(scenes->item(0)->text(), "Scene 1");
    EXPECT_EQ(scenes->item(0)->toolTip(), "64 x 36");
    EXPECT_EQ(scenes->item(1)->toolTip(), "32 x 18");
    EXPECT_FALSE(scenes->item(1)->icon().isNull());
    ASSERT_EQ(files->topLevelItemCount(), 2);
    QStringList types;
    // Each file's name is joined with its fourth column and the list is sorted, so the row order
    // does not matter.
    for (int i = 0; i < 2; ++i) {
        types << files->topLevelItem(i)->text(0) + ":" + files->topLevelItem(i)->text(3);
    }
    types.sort();
    EXPECT_EQ(types, QStringList({"clip.bin:file", "show.lmp:project"}));
    Screenshot(titles, "dialog-revision-details");
    titles->reject();
    // Waiting until the window holds no active dialog lets the next details call pick up the new
    // dialog.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->activeDialog == nullptr; }, kWaitMs));

    // "Opening" was uploaded without a project file, so its list holds a single placeholder item.
    QDialog* opening = details("Opening");
    ASSERT_NE(opening, nullptr);
    auto* none = opening->findChild<QListWidget*>("ThumbnailList");
    ASSERT_NE(none, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return none->count() == 1; }, kWaitMs));
    EXPECT_EQ(none->item(0)->text(), "No thumbnails");
    opening->reject();
}

TEST_F(ShowsPageTest, AccessChangeDecidesWhatARestrictedUserSees) {
    const std::int64_t show = Upload();
    // This role has only kRightDeploy. Restricting the show to it must hide the show from the
    // account the "shows" command runs as, which is checked below.
    const std::int64_t other = AddRole(kRightDeploy);
    LogInAdmin();
    OpenShow(show);
    // Before any restriction, the show is listed.
    ASSERT_TRUE(AnnSees("Evening News"));
    ASSERT_TRUE(Trigger(window->actionEditShowAccess));
    auto* dialog = Dialog<TfrmEditShowAccess>();
    ASSERT_NE(dialog, nullptr);
    // Every item on the left is deselected except the one whose UserRole data is the new role's
    // id.
    for (int i = 0; i < dialog->picker->left->count(); ++i) {
        QListWidgetItem* item = dialog->picker->left->item(i);
        item->setSelected(item->data(Qt::UserRole).toLongLong() == other);
    }
    QTest::mouseClick(dialog->picker->assignButton, Qt::LeftButton);
    Screenshot(dialog, "dialog-show-access");
    ASSERT_TRUE(Confirm(dialog));
    // The access tree must list the one assigned role.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window->accessTree->topLevelItemCount() == 1; }, kWaitMs));
    EXPECT_FALSE(AnnSees("Evening News"));
    Menu(window->menuAccess, "menu-access");

    // Removing the last role asks first and says the show opens to everybody.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Bridge().Busy(); }, kWaitMs));
    window->accessTree->topLevelItem(0)->setSelected(true);
    ASSERT_TRUE(Trigger(window->actionRemoveShowAccess));
    // The removal goes ahead after the question, as the emptied access tree below shows.
    EXPECT_TRUE(questions.last().contains("visible to every account"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return window->accessTree->topLevelItemCount() == 0; }, kWaitMs));
    // With no role left, the show is listed again for the restricted account.
    EXPECT_TRUE(AnnSees("Evening News"));
}

}  // namespace
}  // namespace lm::test

#endif  // LM_LMPS_EXE
