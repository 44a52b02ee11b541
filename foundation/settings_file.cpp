/*
 * Reads, edits and rewrites a file of Name=value lines. LoadFile hands the whole text to Parse,
 * which splits it into lines and stores each pair through Set, so every stored name and value is
 * trimmed and on one line. The map's case-insensitive ordering merges names that differ only in
 * case and also sets the order in which Save writes them. Save rebuilds the text from the map
 * alone, so comments and blank lines do not survive a rewrite.
 */
#include "foundation/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/utils.h"

namespace lm {
namespace {

std::string_view Trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Trims first and then turns any inner CR or LF into a blank, so "a\nb" becomes "a b" and a stored
// value can never split a line when it is saved.
std::string OneLine(std::string_view text) {
    std::string line(Trim(text));
    for (char& c : line) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return line;
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
}

}  // namespace

// Compares the lower-cased ASCII bytes as unsigned; "Port" and "PORT" are neither less than the
// other, so the map treats them as one key. When one name is a prefix of the other, the shorter
// sorts first.
bool TSettingsFile::TNoCaseLess::operator()(const std::string& a, const std::string& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char ca = LowerAscii(a[i]);
        const char cb = LowerAscii(b[i]);
        if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb);
    }
    return a.size() < b.size();
}

std::string TSettingsFile::ConfigDir() {
    const char* dir = std::getenv("LM_CONFIG_DIR");
    // An empty LM_CONFIG_DIR is treated as unset.
    return WithTrailing(dir && *dir ? dir : "/etc/norvik-labs", true, '/');
}

TSettingsFile TSettingsFile::Load(const std::string& name) {
    return LoadFile(ConfigDir() + name + ".conf");
}

TSettingsFile TSettingsFile::LoadFile(const std::string& path) {
    TSettingsFile settings;
    // The path is kept even when the file is missing, so Save can create it later.
    settings.m_path = path;
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        settings.Parse(text.str());
    }
    return settings;
}

void TSettingsFile::Parse(std::string_view text) {
    while (!text.empty()) {
        const size_t end = text.find('\n');
        // Trim also drops the '\r' of a CRLF line ending.
        std::string_view line = Trim(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = Trim(line.substr(0, eq));
        if (name.empty()) continue;
        // The value is everything after the first '=', so "url = a=b" stores name "url" with value
        // "a=b".
        Set(name, line.substr(eq + 1));
    }
}

bool TSettingsFile::Has(std::string_view name) const {
    // The lookup name is not trimmed; only case is ignored.
    return m_values.count(std::string(name)) > 0;
}

std::string TSettingsFile::Get(std::string_view name, std::string_view fallback) const {
    const auto it = m_values.find(std::string(name));
    return it == m_values.end() ? std::string(fallback) : it->second.value;
}

std::int64_t TSettingsFile::GetInt(std::string_view name, std::int64_t fallback) const {
    const std::string text = Get(name);
    std::int64_t value = 0;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // from_chars does not accept a leading '+', so it is skipped here; "+42" gives 42.
    if (first != last && *first == '+') ++first;
    const auto [end, error] = std::from_chars(first, last, value);
    // The whole text must be the number: "12abc", an empty value and a value outside the int64
    // range all give fallback.
    if (text.empty() || error != std::errc() || end != last) return fallback;
    return value;
}

void TSettingsFile::Set(std::string_view name, std::string_view value) {
    const std::string key = OneLine(name);
    auto& entry = m_values[key];
    // A later Set of "PORT" after "Port" changes the value but keeps the spelling "Port".
    if (entry.name.empty()) entry.name = key;
    entry.value = OneLine(value);
}

void TSettingsFile::Remove(std::string_view name) {
    m_values.erase(std::string(name));
}

bool TSettingsFile::Save() const {
    if (m_path.empty()) return false;
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(m_path).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    std::string text;
    // Lines come out in the map's case-insensitive order, not in the order of the original file.
    for (const auto& [key, entry] : m_values) text += entry.name + "=" + entry.value + "\n";
    // Written beside the file and renamed over it, so that a failure leaves the old file whole.
    const std::string temp = m_path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::fchmod(fd, 0600);  // also when the temporary file existed with other rights
    bool ok = true;
    // A short write continues from where it stopped; a write of 0 bytes ends the loop as a
    // failure.
    for (std::string_view rest = text; ok && !rest.empty();) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) rest.remove_prefix(size_t(n));
    }
    // The data is flushed to disk before the rename, so the renamed file is never an empty or
    // partial one.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temp.c_str(), m_path.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

}  // namespace lm
