// TConfig: the manager's local settings: the user name last used, the password digest (kept
// only when the user asked to save it), and the host history, most recent first.
//
// The file is "config.dat" in the manager's per-user settings folder (see SettingsFolder),
// an XML document with the root `config` and the children `username`, `password` (only when
// saving the password), `savepassword` ("1"/"0") and `hosts` (one `host` each). It holds a
// password digest, so it is written with mode 0600 and atomically (a crash never leaves half
// a file). Not thread-safe: the window thread owns it.
#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>

namespace lm {

class TConfig final {
public:
    static constexpr int kMaxHosts = 10;
    static constexpr std::uint16_t kDefaultPort = 8181;

    // The folder of config.dat: $LM_MANAGER_CONFIG_DIR when set, else the per-user
    // configuration folder ($XDG_CONFIG_HOME or ~/.config) + "/norvik-labs/lmPSManager".
    static QString SettingsFolder();
    QString Path() const;

    // Reads the file; a missing or malformed file leaves the defaults. The host list is then
    // never empty: "localhost" when the file named none.
    void Load();
    // Writes the file (mode 0600, atomically). False, with ErrorText(), when it failed.
    [[nodiscard]] bool Save();
    const QString& ErrorText() const { return m_error; }

    // Moves (or inserts) the host, trimmed, to the front; entries equal without regard to case
    // are dropped; the list keeps at most kMaxHosts entries. Empty text changes nothing.
    void AddHost(const QString& host);

    QString userName;
    QString passwordDigest;
    bool savePassword = false;
    QStringList hosts;

private:
    QString m_error;
};

struct THostPort {
    QString host;
    std::uint16_t port = TConfig::kDefaultPort;
};

// "server:9000" -> server, 9000; "server" -> server, 8181; "a:b:9000" -> a:b, 9000. The host is
// trimmed. Nothing when the host is empty or the port is not a number in 1-65535.
std::optional<THostPort> ParseHostPort(const QString& text);

}  // namespace lm
