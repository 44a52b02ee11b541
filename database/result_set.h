// TResultSet: the rows of one statement with a cursor and typed column access. All values
// arrive in PostgreSQL's text form and are converted on reading.
//
// Columns are found by name without regard to case. When a name repeats in one result
// (SELECT shows.*, categories.*), its second occurrence is named name_1, the third name_2,
// and so on. Reading a column that does not exist, or reading past the last row, gives the
// type's default (empty text, 0, false, the zero date, the all-zero GUID).
//
// Not thread-safe; owned by the TConnection that opened it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/date_time.h"
#include "foundation/guid.h"

struct pg_result;

namespace lm {

class TResultSet final {
public:
    TResultSet();
    ~TResultSet();
    TResultSet(TResultSet&&) noexcept;
    TResultSet& operator=(TResultSet&&) noexcept;

    // Takes ownership of a result (nullptr closes) and moves to the first row.
    void Assign(pg_result* result);
    void Close() { Assign(nullptr); }

    // True when there is no current row: right after opening it means no rows.
    bool Eof() const { return m_row >= RecordCount(); }
    void Next() { ++m_row; }
    void First() { m_row = 0; }
    int RecordCount() const;

    int FieldCount() const { return static_cast<int>(m_names.size()); }
    // The column's name as explained above; empty for an index out of range.
    std::string FieldName(int index) const;
    // -1 when there is no such column.
    int FieldIndex(std::string_view name) const;

    bool IsNull(int field) const;
    bool IsNull(std::string_view name) const { return IsNull(FieldIndex(name)); }
    std::string AsString(int field) const;
    std::string AsString(std::string_view name) const { return AsString(FieldIndex(name)); }
    // A number that does not parse (or is out of range) reads as 0.
    std::int32_t AsInteger(int field) const;
    std::int32_t AsInteger(std::string_view name) const { return AsInteger(FieldIndex(name)); }
    std::int64_t AsInt64(int field) const;
    std::int64_t AsInt64(std::string_view name) const { return AsInt64(FieldIndex(name)); }
    double AsFloat(int field) const;
    double AsFloat(std::string_view name) const { return AsFloat(FieldIndex(name)); }
    // PostgreSQL's "t" (also "true" and "1") is true.
    bool AsBoolean(int field) const;
    bool AsBoolean(std::string_view name) const { return AsBoolean(FieldIndex(name)); }
    TDateTime AsDateTime(int field) const;
    TDateTime AsDateTime(std::string_view name) const { return AsDateTime(FieldIndex(name)); }
    // The bytes of a bytea column.
    std::string AsBytes(int field) const;
    std::string AsBytes(std::string_view name) const { return AsBytes(FieldIndex(name)); }

    // A uuid column (or GUID text); NULL, empty or unreadable gives the all-zero GUID.
    TGUID FieldToGUID(std::string_view name) const;
    // The same in the braced upper-case form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
    std::string FieldToGUIDString(std::string_view name) const;

private:
    // The text of the current row's column, nullptr when NULL or out of range.
    const char* Value(int field) const;

    struct TResultDeleter {
        void operator()(pg_result* r) const;
    };
    std::unique_ptr<pg_result, TResultDeleter> m_result;
    std::vector<std::string> m_names;  // lower case, repeats suffixed
    int m_row = 0;
};

}  // namespace lm
