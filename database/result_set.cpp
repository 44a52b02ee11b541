/*
 * Wraps one libpq result: Assign takes ownership and builds a lower-case column name list, a row
 * cursor selects the current row, and every typed reader goes through Value, which checks the
 * column index, the cursor and NULL before handing out libpq's text. Converters turn that text
 * into numbers, booleans, dates, bytes or GUIDs and fall back to the type's default when the text
 * is absent or does not parse. The result is freed with PQclear when replaced, closed or
 * destroyed.
 */
#include "database/result_set.h"

#include <libpq-fe.h>

#include <charconv>
#include <cstdlib>
#include <map>

namespace lm {

namespace {

// ASCII-only lowering; bytes outside A-Z, including UTF-8 sequences, pass through unchanged.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

template <typename T>
T ParseNumber(const char* text) {
    if (text == nullptr) return 0;
    std::string_view view(text);
    T value{};
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), value);
    // The whole text must be consumed: "12abc", "" or a value past the type's range (3000000000
    // for int32) gives 0, as does NULL.
    if (ec != std::errc{} || end != view.data() + view.size()) return 0;
    return value;
}

}  // namespace

void TResultSet::TResultDeleter::operator()(pg_result* r) const {
    // Runs whenever m_result is reset or destroyed, so each assigned result is cleared once.
    PQclear(r);
}

TResultSet::TResultSet() = default;
TResultSet::~TResultSet() = default;
TResultSet::TResultSet(TResultSet&&) noexcept = default;
TResultSet& TResultSet::operator=(TResultSet&&) noexcept = default;

void TResultSet::Assign(pg_result* result) {
    // Resetting frees the previous result before the names are rebuilt; pointers obtained from
    // Value into it are no longer valid.
    m_result.reset(result);
    m_row = 0;
    m_names.clear();
    if (result == nullptr) return;
    const int count = PQnfields(result);
    std::map<std::string, int> seen;
    for (int i = 0; i < count; ++i) {
        std::string name = Lower(PQfname(result, i));
        // seen counts earlier uses of the lowered name: for id, ID, id the repeats are 0, 1, 2,
        // giving id, id_1, id_2.
        const int repeats = seen[name]++;
        if (repeats > 0) name += "_" + std::to_string(repeats);
        m_names.push_back(std::move(name));
    }
}

int TResultSet::RecordCount() const {
    return m_result ? PQntuples(m_result.get()) : 0;
}

std::string TResultSet::FieldName(int index) const {
    if (index < 0 || index >= FieldCount()) return {};
    return m_names[static_cast<std::size_t>(index)];
}

int TResultSet::FieldIndex(std::string_view name) const {
    const std::string wanted = Lower(name);
    for (std::size_t i = 0; i < m_names.size(); ++i) {
        if (m_names[i] == wanted) return static_cast<int>(i);
    }
    return -1;
}

const char* TResultSet::Value(int field) const {
    // Eof covers both a cursor past the last row and an empty or closed result; a FieldIndex of -1
    // fails the field check.
    if (!m_result || field < 0 || field >= FieldCount() || Eof()) return nullptr;
    if (PQgetisnull(m_result.get(), m_row, field)) return nullptr;
    return PQgetvalue(m_result.get(), m_row, field);
}

bool TResultSet::IsNull(int field) const {
    return Value(field) == nullptr;
}

std::string TResultSet::AsString(int field) const {
    const char* v = Value(field);
    if (v == nullptr) return {};
    // The length is taken from libpq rather than from the terminating zero.
    return std::string(v, static_cast<std::size_t>(PQgetlength(m_result.get(), m_row, field)));
}

std::int32_t TResultSet::AsInteger(int field) const {
    return ParseNumber<std::int32_t>(Value(field));
}

std::int64_t TResultSet::AsInt64(int field) const {
    return ParseNumber<std::int64_t>(Value(field));
}

double TResultSet::AsFloat(int field) const {
    const char* v = Value(field);
    // Unlike the integer readers, strtod takes a leading number and ignores any trailing text.
    return v == nullptr ? 0.0 : std::strtod(v, nullptr);
}

bool TResultSet::AsBoolean(int field) const {
    const std::string v = Lower(AsString(field));
    // Lowered first, so T and TRUE count too; NULL reads as empty text and therefore as false.
    return v == "t" || v == "true" || v == "1";
}

TDateTime TResultSet::AsDateTime(int field) const {
    const char* v = Value(field);
    if (v == nullptr) return {};
    return ParseIsoDateTime(v).value_or(TDateTime{});
}

std::string TResultSet::AsBytes(int field) const {
    const char* v = Value(field);
    if (v == nullptr) return {};
    std::size_t length = 0;
    // The column's text form is decoded by libpq into its own buffer, which is copied and then
    // released with PQfreemem.
    unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &length);
    if (bytes == nullptr) return {};
    std::string out(reinterpret_cast<const char*>(bytes), length);
    PQfreemem(bytes);
    return out;
}

TGUID TResultSet::FieldToGUID(std::string_view name) const {
    // An unknown name gives index -1, which reads as empty text and so as the all-zero GUID.
    const std::string text = AsString(FieldIndex(name));
    if (text.empty()) return {};
    return ParseUuid(text).value_or(TGUID{});
}

std::string TResultSet::FieldToGUIDString(std::string_view name) const {
    return FieldToGUID(name).ToString();
}

}  // namespace lm
