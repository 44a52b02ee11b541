/*
 * Collects table names, column terms, conditions, search terms and values in lists, and renders
 * them on demand as the text of one INSERT, UPDATE or SELECT plus its bound values. The three
 * renderers walk the lists in a fixed order and pass every value through AppendValue, which
 * decides between verbatim text and a numbered placeholder, so placeholder numbers follow text
 * order. Rendering is const and can be repeated; the lists persist until Clear.
 */
#include "database/query_builder.h"

#include <cstdio>
#include <utility>

namespace lm {

namespace {

// Writes the value of an entry: verbatim when kRaw, else the next placeholder.
void AppendValue(std::string& text, std::vector<TSqlParam>& params, const std::string& value,
                 unsigned options, bool binary) {
    // A kRaw value takes no placeholder number, so later placeholders stay dense: SET
    // a=$1,b=now(),c=$2.
    if ((options & kRaw) != 0) {
        text += value;
        return;
    }
    // The number is the list size after the push, so the first bound value is $1 and the n-th is
    // $n; this is why each renderer must append values in the same order as the text.
    params.push_back(TSqlParam{value, binary});
    text += '$';
    text += std::to_string(params.size());
}

// Wraps the text in "%" on both sides for a substring match; for example x\y becomes %x\\y%. The
// result is bound as a parameter and never written into the text.
std::string SearchPattern(std::string_view text) {
    std::string pattern = "%";
    for (char c : text) {
        if (c == '%') {
            pattern += "%%";
        } else if (c == '\\') {
            pattern += "\\\\";
        } else {
            pattern += c;
        }
    }
    pattern += '%';
    return pattern;
}

// Zero-padded fixed-width fields give the 19-character form the header promises; snprintf bounds
// the write to the buffer.
std::string FormatSqlDate(const TDateTime& t) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return buffer;
}

}  // namespace

void TQueryBuilder::AddTable(std::string name) {
    m_tables.push_back(std::move(name));
}

void TQueryBuilder::AddField(std::string term, std::string alias) {
    m_fields.push_back(TEntry{std::move(term), std::move(alias)});
}

void TQueryBuilder::AddWhere(std::string field, std::string value, unsigned options) {
    m_where.push_back(TEntry{std::move(field), std::move(value), options});
}

void TQueryBuilder::AddWhereInt(std::string field, std::int64_t value) {
    // The number is bound as text like any other value, for the server to convert to the column's
    // type.
    AddWhere(std::move(field), std::to_string(value));
}

void TQueryBuilder::AddSearch(std::string field, std::string text) {
    // The pattern is built once here, so SelectSQL binds it as it is.
    m_search.push_back(TEntry{std::move(field), SearchPattern(text)});
}

void TQueryBuilder::SetTable(std::string name) {
    m_table = std::move(name);
}

void TQueryBuilder::SetOrderBy(std::string text) {
    m_orderBy = std::move(text);
}

void TQueryBuilder::SetLimit(std::int64_t limit) {
    // Kept as decimal text and written verbatim after LIMIT rather than bound.
    m_limit = std::to_string(limit);
}

void TQueryBuilder::AddSuffix(std::string_view text) {
    // Each call adds its own leading blank, so two calls give " A B" after the statement.
    m_suffix += ' ';
    m_suffix += text;
}

void TQueryBuilder::SetValue(std::string field, std::string value, unsigned options) {
    m_values.push_back(TEntry{std::move(field), std::move(value), options});
}

void TQueryBuilder::SetValueInt(std::string field, std::int64_t value, unsigned options) {
    SetValue(std::move(field), std::to_string(value), options);
}

void TQueryBuilder::SetValueBool(std::string field, bool value, unsigned options) {
    // Bound as the text true or false, or written as that SQL literal when kRaw is given.
    SetValue(std::move(field), value ? "true" : "false", options);
}

void TQueryBuilder::SetValueDate(std::string field, const TDateTime& value) {
    SetValue(std::move(field), FormatSqlDate(value));
}

void TQueryBuilder::SetValueBinary(std::string field, std::string bytes) {
    // Options are always zero here, so binary data always takes a placeholder and is never written
    // verbatim.
    m_values.push_back(TEntry{std::move(field), std::move(bytes), 0, true});
}

// Replaces the whole object with a fresh one, so every list, text and option is reset at once.
void TQueryBuilder::Clear() {
    *this = TQueryBuilder{};
}

bool TQueryBuilder::IsEmpty() const {
    return m_tables.empty() && m_fields.empty() && m_where.empty() && m_search.empty() &&
           m_values.empty() && m_table.empty() && m_orderBy.empty() && m_limit.empty() &&
           m_suffix.empty();
}

TStatement TQueryBuilder::InsertSQL() const {
    TStatement s;
    s.text = "INSERT INTO " + m_table + " (";
    // Names and values come from the same list by the same index, so the i-th column pairs with
    // the i-th placeholder below.
    for (std::size_t i = 0; i < m_values.size(); ++i) {
        if (i > 0) s.text += ',';
        s.text += m_values[i].name;
    }
    s.text += ") VALUES (";
    for (std::size_t i = 0; i < m_values.size(); ++i) {
        if (i > 0) s.text += ',';
        AppendValue(s.text, s.params, m_values[i].value, m_values[i].options, m_values[i].binary);
    }
    s.text += ')';
    s.text += m_suffix;
    return s;
}

TStatement TQueryBuilder::UpdateSQL() const {
    TStatement s;
    s.text = "UPDATE " + m_table + " SET ";
    for (std::size_t i = 0; i < m_values.size(); ++i) {
        if (i > 0) s.text += ',';
        s.text += m_values[i].name;
        s.text += '=';
        AppendValue(s.text, s.params, m_values[i].value, m_values[i].options, m_values[i].binary);
    }
    // Conditions follow the SET values, so with two values the first condition binds $3; kNotEqual
    // and kOrNext are not read here, only kRaw.
    for (std::size_t i = 0; i < m_where.size(); ++i) {
        s.text += i == 0 ? " WHERE " : " AND ";
        s.text += m_where[i].name;
        s.text += '=';
        AppendValue(s.text, s.params, m_where[i].value, m_where[i].options, false);
    }
    s.text += m_suffix;
    return s;
}

TStatement TQueryBuilder::SelectSQL() const {
    TStatement s;
    s.text = "SELECT ";
    // Without fields the list is "*" and the loop below adds nothing.
    if (m_fields.empty()) s.text += '*';
    for (std::size_t i = 0; i < m_fields.size(); ++i) {
        if (i > 0) s.text += ',';
        s.text += m_fields[i].name;
        if (!m_fields[i].value.empty()) s.text += " AS " + m_fields[i].value;
    }
    s.text += " FROM ";
    for (std::size_t i = 0; i < m_tables.size(); ++i) {
        if (i > 0) s.text += ',';
        s.text += m_tables[i];
    }
    for (std::size_t i = 0; i < m_where.size(); ++i) {
        if (i == 0) {
            s.text += " WHERE ";
        } else {
            // The joiner before condition i comes from the flag on condition i-1: kOrNext on a and
            // none on b gives a=$1 OR b=$2. No brackets are added, so SQL's usual precedence, AND
            // before OR, decides how longer chains group.
            s.text += (m_where[i - 1].options & kOrNext) != 0 ? " OR " : " AND ";
        }
        s.text += m_where[i].name;
        s.text += (m_where[i].options & kNotEqual) != 0 ? "!=" : "=";
        AppendValue(s.text, s.params, m_where[i].value, m_where[i].options, false);
    }
    if (!m_search.empty()) {
        // With conditions the search terms form one bracketed group joined by AND.
        const bool grouped = !m_where.empty();
        // Search terms are ORed among themselves; with conditions present they are bracketed so
        // the ORs do not mix with the chain above, as in WHERE a=$1 AND (n ILIKE $2 OR m ILIKE
        // $3).
        s.text += grouped ? " AND (" : " WHERE ";
        for (std::size_t i = 0; i < m_search.size(); ++i) {
            if (i > 0) s.text += " OR ";
            s.text += m_search[i].name + " ILIKE ";
            // Options 0: search patterns are always bound, never raw.
            AppendValue(s.text, s.params, m_search[i].value, 0, false);
        }
        if (grouped) s.text += ')';
    }
    if (!m_orderBy.empty()) s.text += " ORDER BY " + m_orderBy;
    if (!m_limit.empty()) s.text += " LIMIT " + m_limit;
    // The suffix is always last, after LIMIT, and starts with the blank AddSuffix put in.
    s.text += m_suffix;
    return s;
}

}  // namespace lm
