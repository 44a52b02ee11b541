// A started server with the catalogue's set-up steps: shows and their access lists through SQL,
// revisions through the protocol, and readers of the list replies.
#pragma once

#ifdef LM_SERVER_EXE

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/date_time.h"
#include "foundation/guid.h"
#include "foundation/streams.h"
#include "server_fixture.h"

namespace lm::test {

// The elements named `element` directly below the packet's root.
inline std::vector<const TXMLElement*> Elements(const TXMLPacket& packet,
                                                std::string_view element) {
    std::vector<const TXMLElement*> found;
    const TXMLElement* root = packet.Document().Root();
    if (root == nullptr) return found;
    for (const TXMLElement* child = root->FirstChild(); child != nullptr;
         child = child->NextSibling()) {
        if (child->Name() == element) found.push_back(child);
    }
    return found;
}

// The text of an element's child, empty when it has none.
inline std::string ValueOf(const TXMLElement* element, std::string_view child) {
    const TXMLElement* value = element == nullptr ? nullptr : element->FindChild(child);
    return value == nullptr ? std::string() : std::string(value->Text().Text());
}

// One child's text from each of the elements, in order.
inline std::vector<std::string> Column(const TXMLPacket& packet, std::string_view element,
                                       std::string_view child) {
    std::vector<std::string> values;
    for (const TXMLElement* e : Elements(packet, element)) values.push_back(ValueOf(e, child));
    return values;
}

// The names of the child elements of an element, in order.
inline std::vector<std::string> ChildNames(const TXMLElement* element) {
    std::vector<std::string> names;
    for (const TXMLElement* child = element->FirstChild(); child != nullptr;
         child = child->NextSibling()) {
        names.emplace_back(child->Name());
    }
    return names;
}

inline std::string DaysFromNow(int days) {
    return FormatDateTime(
        TDateTime::FromUnixMillis(TDateTime::Now().ToUnixMillis() + std::int64_t(days) * 86400000));
}

inline const std::string kZeroGUID = TGUID().ToString();

// A revision to create with "createprojectrev".
struct TNewRevision {
    TNewRevision(std::string show, std::string project, std::string name = "Project")
        : showGuid(std::move(show)),
          projectGuid(std::move(project)),
          projectName(std::move(name)) {}

    std::string showGuid;
    std::string projectGuid;
    std::string projectName;
    std::string filename = "scene.lmp";
    std::string categoryId;  // attribute left out when empty
    std::string styleId;
    std::string airdate;  // "dd-mm-yyyy hh:nn:ss"; left out when empty
    std::string templateData;
    // A new show: children of the `show` element (guid, name, ...).
    std::vector<std::pair<std::string, std::string>> newShow;
};

class CatalogueTest : public ServerTest {
protected:
    struct TShowRef {
        std::int64_t id = 0;
        std::string guid;
    };

    // A show inserted directly; the access list names the roles given.
    TShowRef InsertShow(const std::string& name, const std::vector<std::int64_t>& access = {},
                        bool enforceAirdate = false, const std::string& client = "",
                        const std::string& description = "", const std::string& note = "",
                        const std::string& season = "") {
        TShowRef show;
        show.guid = TGUID::New().ToString();
        TResultSet& row = m_database->Open(
            "INSERT INTO shows (guid, name, client, description, note, season, enforceairdate) "
            "VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
            {show.guid, name, client, description, note, season,
             enforceAirdate ? "true" : "false"});
        show.id = row.AsInt64(0);
        for (std::int64_t role : access) {
            m_database->Execute("INSERT INTO showaccess (showid, roleid) VALUES ($1, $2)",
                                {std::to_string(show.id), std::to_string(role)});
        }
        return show;
    }

    // The first column of the statement's first row ("" when there is none).
    std::string Scalar(const std::string& sql, const std::vector<std::string>& params = {}) {
        TResultSet& row = m_database->Open(sql, params);
        return row.Eof() ? std::string() : row.AsString(0);
    }

    TProtocolClient& LoggedIn(const std::string& login, const std::string& digest) {
        TProtocolClient& client = NewClient();
        auto reply = client.Login(login, digest);
        EXPECT_TRUE(reply && ChildOf(*reply, "success") == "1") << login;
        return client;
    }
    TProtocolClient& Admin() { return LoggedIn(kAdminLogin, kAdminDigest); }

    // A request with attributes on its root.
    static std::unique_ptr<TXMLPacket> Request(
        std::string_view type, const std::vector<std::pair<std::string, std::string>>& attributes,
        std::string_view subtype = {}) {
        auto request = NewPacket(type, subtype);
        for (const auto& [name, value] : attributes) request->Document().AddAttribute(name, value);
        return request;
    }

    std::unique_ptr<TXMLPacket> CreateRevision(TProtocolClient& client,
                                               const TNewRevision& revision) {
        std::vector<std::pair<std::string, std::string>> attributes{
            {"showguid", revision.showGuid}, {"projectguid", revision.projectGuid}};
        if (!revision.categoryId.empty())
            attributes.emplace_back("categoryid", revision.categoryId);
        if (!revision.styleId.empty()) attributes.emplace_back("styleid", revision.styleId);
        auto request = Request("createprojectrev", attributes);
        TXMLUnicode& document = request->Document();
        document.AddValue("projectname", revision.projectName);
        if (!revision.newShow.empty()) {
            document.AddElement("show");
            for (const auto& [name, value] : revision.newShow) document.AddValue(name, value);
            document.SelectParent();
        }
        document.AddElement("revision");
        document.AddValue("author", "Ann");
        document.AddValue("filename", revision.filename);
        document.AddValue("description", "first cut");
        if (!revision.airdate.empty()) document.AddValue("airdate", revision.airdate);
        document.AddInt64("totalsize", 1234);
        document.AddInteger("totalfiles", 2);
        document.SelectParent();
        if (!revision.templateData.empty()) {
            request->AddAttachment(std::make_unique<TMemoryStream>(revision.templateData));
        }
        return client.Request(std::move(request), "projectrev");
    }

    // Creates a revision and returns its id (0 when it failed).
    std::int64_t NewRevision(TProtocolClient& client, const TNewRevision& revision) {
        auto reply = CreateRevision(client, revision);
        EXPECT_NE(reply, nullptr);
        return reply ? std::stoll(ChildOf(*reply, "projectrevid")) : 0;
    }

    // Waits until every request sent before on this connection has been handled: requests run
    // in order, so the answer to a later request comes after them. Returns the packets that
    // arrived meanwhile (the answers of requests that were only sent). The barrier's request is
    // a "getshows" that lists nothing: the requests before it must not be such a request.
    std::vector<std::unique_ptr<TXMLPacket>> Barrier(TProtocolClient& client) {
        client.Send(NewPacket("getshows", "no-show-is-named-like-this"));
        std::vector<std::unique_ptr<TXMLPacket>> before;
        while (auto packet = client.Next(TProtocolClient::kLimit)) {
            if (packet->Type() == "shows" && Elements(*packet, "show").empty()) return before;
            before.push_back(std::move(packet));
        }
        ADD_FAILURE() << "the barrier's reply did not come";
        return before;
    }

    void Finalize(TProtocolClient& client, const std::string& showGuid, std::int64_t revisionId) {
        auto request = NewPacket("finalizerev");
        request->Document().AddValue("showguid", showGuid);
        request->Document().AddInt64("revid", revisionId);
        client.Send(std::move(request));
    }
};

}  // namespace lm::test

#endif  // LM_SERVER_EXE
