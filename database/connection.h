// TConnection: one database operation's connection (a command handler, one step of a sync
// run, one purge pass). It holds a pooled physical connection, one reusable result set and
// its own TQueryBuilder; freeing it hands the physical connection back to the pool (an
// uncommitted transaction is rolled back first).
//
// Statements refused by the server raise EDatabaseError carrying the server's message (a
// locked record gives kRecordBusyMessage). Values always travel as bound parameters; a text
// value holding NUL raises EDatabaseError rather than reaching the server cut short.
// A TConnection and its builder belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "database/database_error.h"
#include "database/pg_link.h"
#include "database/query_builder.h"
#include "database/result_set.h"

namespace lm {

class TConnectionPool;

class TConnection final {
public:
    // Takes the link; `pool` (may be null: the link is then closed when freed) gets it back.
    TConnection(std::shared_ptr<TConnectionPool> pool, TConnectParams params,
                std::unique_ptr<TPgLink> link);
    ~TConnection();
    TConnection(const TConnection&) = delete;
    TConnection& operator=(const TConnection&) = delete;

    // The statement builder; cleared after every Insert, Update and Select that completes
    // (a statement that fails leaves it as it was).
    TQueryBuilder Builder;

    // Builds and runs the builder's INSERT / UPDATE; true when at least one row was affected.
    bool Insert();
    bool Update();
    // Builds and opens the builder's SELECT on the shared result set, positioned on the
    // first row (Eof() right away means no rows). Valid until the next Select or Open.
    TResultSet& Select();

    // Runs a statement that returns no rows; the number of rows affected. Without
    // parameters the text may hold several commands.
    std::int64_t Execute(const std::string& sql, const std::vector<std::string>& params = {});
    std::int64_t Execute(const TStatement& statement);
    // Opens a statement that returns rows on the shared result set.
    TResultSet& Open(const std::string& sql, const std::vector<std::string>& params = {});
    TResultSet& Open(const TStatement& statement);

    // The next value of the sequence; 0 when it does not exist or anything fails (no
    // error is raised and an open transaction is not disturbed by a missing sequence).
    std::int64_t NextVal(const std::string& sequenceName);

    // kDefer lets the transaction's commit return before it reaches the disk. PostgreSQL
    // writes its log in order, so the next ordinary commit on any connection makes it durable
    // too, and its log writer flushes it within a fraction of a second anyway; a crash before
    // then loses it whole, never part of it. For the many small transactions of one upload,
    // which a final ordinary commit (the revision's) follows.
    enum class TCommitFlush { kWait, kDefer };

    // Starts a transaction at the read-uncommitted level (PostgreSQL runs it read committed).
    void StartTransaction(TCommitFlush flush = TCommitFlush::kWait);
    // Raises EDatabaseError when the server rolled the transaction back instead (it had
    // failed earlier), so that lost work is never reported as stored.
    void Commit();
    void Rollback();
    bool InTransaction() const;

    // Runs a statement of our own in which ":" + parameterName stands for one binary value,
    // bound as bytea in binary form. The number of rows affected.
    std::int64_t ExecuteWithBinary(const std::string& sql, const std::string& parameterName,
                                   const std::string& bytes);

    // The shared result set of the last Select or Open.
    TResultSet& Results() { return m_results; }

private:
    // Runs the statement and returns its result (the caller owns it); raises
    // EDatabaseError unless the result is a success.
    pg_result* Run(const TStatement& statement);

    std::shared_ptr<TConnectionPool> m_pool;
    TConnectParams m_params;
    std::unique_ptr<TPgLink> m_link;
    TResultSet m_results;
};

}  // namespace lm
