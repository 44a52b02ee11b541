// The machine-wide settings of a program: an INI-style file <ConfigDir>/<name>.conf of
// "Name=value" lines. ConfigDir is the environment variable LM_CONFIG_DIR, by default
// /etc/norvik-labs. Blank lines and lines starting with '#' or ';' are ignored; names are
// case-insensitive; blanks around names and values are trimmed; a later line wins over an
// earlier one with the same name. The file may hold a database password, so Save writes it
// with mode 0600. Not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace lm {

class TSettingsFile final {
public:
    // The folder of settings files, ending with '/'.
    static std::string ConfigDir();
    // Reads <ConfigDir>/<name>.conf; a missing or unreadable file gives an empty set.
    static TSettingsFile Load(const std::string& name);
    // Reads the file at path (an empty set when it is missing).
    static TSettingsFile LoadFile(const std::string& path);
    // Parses the text of a settings file.
    void Parse(std::string_view text);

    bool Has(std::string_view name) const;
    // The value, or fallback when the name is absent.
    std::string Get(std::string_view name, std::string_view fallback = {}) const;
    // The value as a signed decimal, or fallback when absent or not a number.
    std::int64_t GetInt(std::string_view name, std::int64_t fallback) const;
    // Sets a value (names and values may not contain line breaks; those are replaced by blanks).
    void Set(std::string_view name, std::string_view value);
    void Remove(std::string_view name);

    // Writes every value back to Path(), creating the folder; mode 0600. False on failure.
    bool Save() const;
    const std::string& Path() const { return m_path; }

private:
    struct TNoCaseLess {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    struct TEntry {
        std::string name;  // as first written
        std::string value;
    };

    std::string m_path;
    std::map<std::string, TEntry, TNoCaseLess> m_values;
};

}  // namespace lm
