// TQueryBuilder turns lists of table names, column terms and values into the text of one
// INSERT, UPDATE or SELECT statement plus the values bound to its placeholders.
//
// Values never enter the statement text: every value that is not marked kRaw becomes a
// placeholder $1, $2, ... (numbered in the order in which they appear in the text) and is
// bound by the connection as a parameter. kRaw values, table names, column terms, aliases,
// ORDER BY and suffix texts are written verbatim and must come from our own code only.
//
// Not thread-safe; each TConnection owns one builder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/date_time.h"

namespace lm {

// Option bits of a condition or a value.
enum TQueryOption : unsigned {
    kRaw = 1,       // the value is written verbatim (a column, a number, now(), refcount+1, ...)
    kNotEqual = 2,  // SELECT conditions only: "!=" instead of "="
    kOrNext = 4,    // SELECT conditions only: " OR " (not " AND ") before the next condition
};

// One bound value. Text values are sent in PostgreSQL's text form and converted by the
// server to the column's type; binary values are bytea sent in binary form.
struct TSqlParam {
    std::string value;
    bool binary = false;

    bool operator==(const TSqlParam&) const = default;
};

// A statement ready to run: text with $n placeholders and the n values in order.
struct TStatement {
    std::string text;
    std::vector<TSqlParam> params;
};

class TQueryBuilder final {
public:
    void AddTable(std::string name);
    void AddField(std::string term, std::string alias = {});
    void AddWhere(std::string field, std::string value, unsigned options = 0);
    // The decimal text of the value, bound like any other value.
    void AddWhereInt(std::string field, std::int64_t value);
    // A case-insensitive pattern search: field ILIKE '%' + text + '%'. In the text a "%"
    // becomes "%%" and a backslash "\\" (so that it matches itself).
    void AddSearch(std::string field, std::string text);
    void SetTable(std::string name);
    // Placed after " ORDER BY "; may carry more (for example "id DESC LIMIT 1").
    void SetOrderBy(std::string text);
    void SetLimit(std::int64_t limit);
    // Appends one blank and the text to the suffix written at the very end.
    void AddSuffix(std::string_view text);

    void SetValue(std::string field, std::string value, unsigned options = 0);
    void SetValueInt(std::string field, std::int64_t value, unsigned options = 0);
    void SetValueBool(std::string field, bool value, unsigned options = 0);
    // "yyyy-mm-dd hh:nn:ss".
    void SetValueDate(std::string field, const TDateTime& value);
    // Binary data (bytea), bound in binary form.
    void SetValueBinary(std::string field, std::string bytes);

    // Empties every list and text.
    void Clear();
    bool IsEmpty() const;

    // INSERT INTO t (a,b) VALUES ($1,$2)<suffix>
    TStatement InsertSQL() const;
    // UPDATE t SET a=$1,b=$2 WHERE c=$3 AND d=$4<suffix>  (kNotEqual and kOrNext ignored)
    TStatement UpdateSQL() const;
    // SELECT f AS x,g FROM t,u WHERE a=$1 OR b!=$2 AND (n ILIKE $3 OR m ILIKE $4)
    //   ORDER BY o LIMIT l<suffix>
    // Without fields "*". Search terms without conditions follow " WHERE " without brackets.
    TStatement SelectSQL() const;

private:
    struct TEntry {
        std::string name;
        std::string value;
        unsigned options = 0;
        bool binary = false;
    };

    std::vector<std::string> m_tables;
    std::vector<TEntry> m_fields;  // value = alias
    std::vector<TEntry> m_where;
    std::vector<TEntry> m_search;  // value = the pattern
    std::vector<TEntry> m_values;
    std::string m_table;
    std::string m_orderBy;
    std::string m_limit;
    std::string m_suffix;
};

}  // namespace lm
