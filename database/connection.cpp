/*
 * Runs statements for one database operation over a pooled PostgreSQL link through libpq. Every
 * path goes through Run, which rejects NUL in text values, executes the statement and turns a
 * failed result into EDatabaseError carrying the SQLSTATE. Execute frees the result after reading
 * the affected-row count. Open hands the result to the single m_results set, closing the previous
 * one first. Insert, Update and Select clear the builder only after their statement succeeds. The
 * destructor closes the results and hands the link back to the pool when there is one.
 */
#include "database/connection.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstring>

#include "database/connection_pool.h"

namespace lm {

namespace {

struct TResultDeleter {
    // Makes sure PQclear runs on every exit, including the throws in Run.
    void operator()(pg_result* r) const { PQclear(r); }
};
using TResultPtr = std::unique_ptr<pg_result, TResultDeleter>;

std::vector<TSqlParam> TextParams(const std::vector<std::string>& values) {
    std::vector<TSqlParam> params;
    params.reserve(values.size());
    for (const std::string& v : values) params.push_back(TSqlParam{v});
    return params;
}

std::int64_t AffectedRows(const pg_result* r) {
    // For commands without a row count PQcmdTuples gives an empty string; from_chars then fails
    // and rows stays 0.
    const char* text = PQcmdTuples(const_cast<pg_result*>(r));
    std::int64_t rows = 0;
    if (text != nullptr) std::from_chars(text, text + std::strlen(text), rows);
    return rows;
}

const char* Field(const pg_result* r, int code) {
    const char* v = PQresultErrorField(r, code);
    // An absent error field becomes an empty string, so it can be compared and turned into a
    // std::string.
    return v != nullptr ? v : "";
}

}  // namespace

TConnection::TConnection(std::shared_ptr<TConnectionPool> pool, TConnectParams params,
                         std::unique_ptr<TPgLink> link)
    : m_pool(std::move(pool)), m_params(std::move(params)), m_link(std::move(link)) {}

TConnection::~TConnection() {
    m_results.Close();
    // Without a pool, the link is destroyed along with the connection.
    if (m_pool) m_pool->Release(m_params, std::move(m_link));
}

pg_result* TConnection::Run(const TStatement& statement) {
    // libpq passes text values as C strings: one with a NUL would reach the server cut short.
    for (const TSqlParam& param : statement.params) {
        // Binary values are passed with their length, so only text values are checked.
        if (!param.binary && param.value.find('\0') != std::string::npos) {
            throw EDatabaseError("a text value holds a NUL character");
        }
    }
    TResultPtr r(m_link->Run(statement.text, statement.params));
    const ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY) {
        // Ownership passes to the caller; otherwise TResultPtr would clear the result.
        return r.release();
    }
    const std::string state = Field(r.get(), PG_DIAG_SQLSTATE);
    // lock_not_available: a row or table lock could not be had.
    if (state == "55P03") throw EDatabaseError(kRecordBusyMessage, state);
    // Any other failure carries the server's message, the SQLSTATE and the violated constraint's
    // name, which is empty when none applies.
    throw EDatabaseError(m_link->ResultMessage(r.get()), state,
                         Field(r.get(), PG_DIAG_CONSTRAINT_NAME));
}

std::int64_t TConnection::Execute(const TStatement& statement) {
    TResultPtr r(Run(statement));
    return AffectedRows(r.get());
}

std::int64_t TConnection::Execute(const std::string& sql, const std::vector<std::string>& params) {
    return Execute(TStatement{sql, TextParams(params)});
}

TResultSet& TConnection::Open(const TStatement& statement) {
    // Closed before Run, so a failing statement leaves no stale rows in m_results.
    m_results.Close();
    m_results.Assign(Run(statement));
    return m_results;
}

TResultSet& TConnection::Open(const std::string& sql, const std::vector<std::string>& params) {
    return Open(TStatement{sql, TextParams(params)});
}

bool TConnection::Insert() {
    const std::int64_t rows = Execute(Builder.InsertSQL());
    // Not reached when Execute throws, which is why a failed statement leaves the builder as it
    // was.
    Builder.Clear();
    return rows > 0;
}

bool TConnection::Update() {
    const std::int64_t rows = Execute(Builder.UpdateSQL());
    Builder.Clear();
    return rows > 0;
}

TResultSet& TConnection::Select() {
    TResultSet& results = Open(Builder.SelectSQL());
    Builder.Clear();
    return results;
}

std::int64_t TConnection::NextVal(const std::string& sequenceName) {
    try {
        // to_regclass gives NULL for a missing sequence and nextval(NULL) is NULL: no error
        // that would abort a surrounding transaction.
        TResultPtr r(Run(TStatement{"SELECT nextval(to_regclass($1))", {TSqlParam{sequenceName}}}));
        // No row, or a NULL value from a missing sequence, gives 0.
        if (PQntuples(r.get()) < 1 || PQgetisnull(r.get(), 0, 0)) return 0;
        std::int64_t value = 0;
        const char* text = PQgetvalue(r.get(), 0, 0);
        std::from_chars(text, text + std::strlen(text), value);
        return value;
    } catch (const EDatabaseError&) {
        // Any other database error, such as a missing privilege, also gives 0 rather than an
        // exception.
        return 0;
    }
}

void TConnection::StartTransaction(TCommitFlush flush) {
    // Both statements in one round trip.
    Execute(flush == TCommitFlush::kDefer ? "BEGIN TRANSACTION ISOLATION LEVEL READ UNCOMMITTED; "
                                            "SET LOCAL synchronous_commit = off"
                                          : "BEGIN TRANSACTION ISOLATION LEVEL READ UNCOMMITTED");
}

void TConnection::Commit() {
    TResultPtr r(Run(TStatement{"COMMIT", {}}));
    // A COMMIT of a failed transaction succeeds but reports ROLLBACK as its command tag, and that
    // tag is the only sign of the lost work.
    if (std::strcmp(PQcmdStatus(r.get()), "ROLLBACK") == 0) {
        throw EDatabaseError("The transaction failed earlier and was rolled back");
    }
}

void TConnection::Rollback() {
    Execute("ROLLBACK");
}

bool TConnection::InTransaction() const {
    return m_link->InTransaction();
}

std::int64_t TConnection::ExecuteWithBinary(const std::string& sql,
                                            const std::string& parameterName,
                                            const std::string& bytes) {
    // Only the first occurrence of the marker is replaced, and the value is bound as the sole
    // parameter $1.
    std::string text = sql;
    const std::string marker = ":" + parameterName;
    const std::size_t at = text.find(marker);
    if (at == std::string::npos) throw EDatabaseError("Parameter " + marker + " not found");
    text.replace(at, marker.size(), "$1");
    return Execute(TStatement{text, {TSqlParam{bytes, true}}});
}

}  // namespace lm
