/*
 * Wraps one libpq connection. Open builds null-terminated keyword/value arrays and connects. Run
 * sends a statement directly when it has no parameters, and otherwise through a per-link cache of
 * prepared statements keyed by the SQL text and each parameter's format. LooksAlive, Ping and
 * Reset supply the pool's cheap check, its round trip and its rollback on return. OneLine and
 * ResultMessage turn driver errors into single-line text, and every result Run returns is non-null
 * and must be freed with PQclear by the caller.
 */
#include "database/pg_link.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cstring>

namespace lm {

namespace {

// More distinct statements than this on one link are not all kept: the cache starts over.
constexpr std::size_t kMaxPrepared = 256;
// Parameters flagged binary are declared with this type; the others stay 0, so the server infers
// their type.
constexpr unsigned kByteaOid = 17;

// Joins the lines of a driver message into one and trims it.
std::string OneLine(const char* text) {
    // Example: "FATAL:  bad\n  login\n" becomes "FATAL: bad login". A null text gives an empty
    // string.
    std::string out;
    bool blank = false;
    for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
        const bool space = *p == '\n' || *p == '\t' || *p == '\r' || *p == ' ';
        if (space) {
            // A gap is marked only once some text has been written, and a space is added only
            // before the next character, so leading and trailing whitespace disappear.
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += *p;
    }
    return out;
}

}  // namespace

std::unique_ptr<TPgLink> TPgLink::Open(const TConnectParams& params, std::string* error) {
    const std::string port = std::to_string(params.port);
    std::vector<const char*> keys = {"host",
                                     "port",
                                     "user",
                                     "password",
                                     "connect_timeout",
                                     "client_encoding",
                                     "application_name",
                                     "options"};
    std::vector<const char*> values = {
        params.host.c_str(), port.c_str(), params.user.c_str(), params.password.c_str(), "5",
        "UTF8", "lmProjectServer",
        // Times in packets are UTC, whatever zone the database server runs in.
        "-c client_min_messages=warning -c TimeZone=UTC"};
    // With no database named, no dbname pair is sent and libpq's default applies.
    if (!params.database.empty()) {
        keys.push_back("dbname");
        values.push_back(params.database.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The last argument, 0, makes libpq take every value literally rather than parse it as a
    // connection string.
    pg_conn* conn = PQconnectdbParams(keys.data(), values.data(), 0);
    if (conn == nullptr) {
        if (error != nullptr) *error = "out of memory";
        return nullptr;
    }
    if (PQstatus(conn) != CONNECTION_OK) {
        // The message is read before PQfinish frees the connection that owns it.
        if (error != nullptr) *error = OneLine(PQerrorMessage(conn));
        PQfinish(conn);
        return nullptr;
    }
    std::unique_ptr<TPgLink> link(new TPgLink(conn));
    link->lastUsed = std::chrono::steady_clock::now();
    return link;
}

TPgLink::~TPgLink() {
    PQfinish(m_conn);
}

std::string TPgLink::ErrorMessage() const {
    return OneLine(PQerrorMessage(m_conn));
}

std::string TPgLink::ResultMessage(const pg_result* result) const {
    const char* primary =
        result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    // Prefers the server's primary message, then the result's one-line message, then the
    // connection's message, for example when `result` is null.
    if (primary != nullptr && *primary != '\0') return primary;
    std::string message = result != nullptr ? OneLine(PQresultErrorMessage(result)) : "";
    return message.empty() ? ErrorMessage() : message;
}

bool TPgLink::InTransaction() const {
    const PGTransactionStatusType status = PQtransactionStatus(m_conn);
    // A failed transaction also counts, so Reset rolls it back as well.
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

bool TPgLink::IsIdle() const {
    return PQstatus(m_conn) == CONNECTION_OK && PQtransactionStatus(m_conn) == PQTRANS_IDLE;
}

bool TPgLink::LooksAlive() const {
    if (!IsIdle()) return false;
    pollfd fd{PQsocket(m_conn), POLLIN, 0};
    // A poll with zero timeout on an idle link passes only when nothing is waiting; any data, or a
    // closed socket, fails the check, as does a negative socket.
    return fd.fd >= 0 && poll(&fd, 1, 0) == 0;
}

bool TPgLink::Ping() {
    // An empty query is answered with EMPTY_QUERY, making it a minimal round trip; PQclear accepts
    // null.
    pg_result* r = PQexec(m_conn, "");
    const bool ok = r != nullptr && PQresultStatus(r) == PGRES_EMPTY_QUERY;
    PQclear(r);
    return ok && IsIdle();
}

bool TPgLink::Reset() {
    if (PQstatus(m_conn) != CONNECTION_OK) return false;
    // The ROLLBACK result is discarded; IsIdle alone decides whether the link can be reused.
    if (InTransaction()) PQclear(PQexec(m_conn, "ROLLBACK"));
    return IsIdle();
}

std::string TPgLink::Prepare(const std::string& key, const std::string& text,
                             const std::vector<TSqlParam>& params, pg_result** failure) {
    if (auto it = m_prepared.find(key); it != m_prepared.end()) return it->second;
    // When the cache is full, the server-side statements and the map are dropped together, so the
    // two stay consistent.
    if (m_prepared.size() >= kMaxPrepared) {
        PQclear(PQexec(m_conn, "DEALLOCATE ALL"));
        m_prepared.clear();
    }
    std::vector<unsigned> types(params.size(), 0);
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].binary) types[i] = kByteaOid;
    }
    // m_nextName only grows, so a name is never reused on this link, even after DEALLOCATE ALL.
    std::string name = "lm" + std::to_string(++m_nextName);
    pg_result* r = PQprepare(m_conn, name.c_str(), text.c_str(), static_cast<int>(params.size()),
                             types.data());
    if (r == nullptr || PQresultStatus(r) != PGRES_COMMAND_OK) {
        *failure = r;
        return {};
    }
    PQclear(r);
    m_prepared.emplace(key, name);
    return name;
}

pg_result* TPgLink::Run(const std::string& text, const std::vector<TSqlParam>& params) {
    lastUsed = std::chrono::steady_clock::now();
    pg_result* result = nullptr;
    if (params.empty()) {
        result = PQexec(m_conn, text.c_str());
    } else {
        // Binary parameters are part of the key: the prepared types differ.
        std::string key = text;
        // Example: the same SQL sent once with a text first parameter and once with a binary one
        // gets two keys and two prepared statements.
        for (const TSqlParam& p : params) key += p.binary ? '\1' : '\0';
        pg_result* failure = nullptr;
        const std::string name = Prepare(key, text, params, &failure);
        if (name.empty()) {
            result = failure;
        } else {
            std::vector<const char*> values(params.size());
            std::vector<int> lengths(params.size());
            std::vector<int> formats(params.size());
            for (std::size_t i = 0; i < params.size(); ++i) {
                values[i] = params[i].value.c_str();
                // Lengths let binary values contain zero bytes; text values end at the c_str
                // terminator.
                lengths[i] = static_cast<int>(params[i].value.size());
                formats[i] = params[i].binary ? 1 : 0;
            }
            result = PQexecPrepared(m_conn, name.c_str(), static_cast<int>(params.size()),
                                    values.data(), lengths.data(), formats.data(), 0);
            const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
            if (status == PGRES_FATAL_ERROR) {
                // A changed table can invalidate the plan; prepare afresh next time.
                const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : "";
                // A missing code or either of these codes removes the key, so the next call
                // prepares the statement again; other errors keep the cached statement.
                if (state == nullptr || std::strcmp(state, "0A000") == 0 ||
                    std::strcmp(state, "26000") == 0) {
                    m_prepared.erase(key);
                }
            }
        }
    }
    // A null result is replaced by an empty fatal result, so callers can always read a status.
    if (result == nullptr) result = PQmakeEmptyPGresult(m_conn, PGRES_FATAL_ERROR);
    return result;
}

}  // namespace lm
