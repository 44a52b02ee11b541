/*
 * Loads and saves the settings file with Qt's XML stream classes. Load first resets every field
 * and then fills them from the file. Save rebuilds the file from the fields and swaps it in
 * through QSaveFile, so the old file is replaced only after the new one is complete. AddHost and
 * ParseHostPort work on host text only and never touch the file.
 */
#include "manager/core/config.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>

namespace lm {

QString TConfig::SettingsFolder() {
    // A non-empty variable is used verbatim as the folder, with no suffix appended.
    const QByteArray overridden = qgetenv("LM_MANAGER_CONFIG_DIR");
    if (!overridden.isEmpty()) return QString::fromLocal8Bit(overridden);
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           "/norvik-labs/lmPSManager";
}

QString TConfig::Path() const {
    return SettingsFolder() + "/config.dat";
}

void TConfig::Load() {
    userName.clear();
    passwordDigest.clear();
    savePassword = false;
    hosts.clear();
    QFile file(Path());
    if (file.open(QIODevice::ReadOnly)) {
        QXmlStreamReader xml(&file);
        QString element;
        // Elements are matched by name wherever they appear, so a host element outside hosts is
        // read too.
        while (!xml.atEnd()) {
            xml.readNext();
            if (xml.isStartElement()) {
                element = xml.name().toString();
                if (element == "host") {
                    const QString host = xml.readElementText().trimmed();
                    // Empty or blank entries are skipped. Entries beyond kMaxHosts are dropped, so
                    // a file naming twelve hosts yields its first ten.
                    if (!host.isEmpty() && hosts.size() < kMaxHosts) hosts.append(host);
                } else if (element == "username") {
                    userName = xml.readElementText();
                } else if (element == "password") {
                    passwordDigest = xml.readElementText().trimmed();
                } else if (element == "savepassword") {
                    savePassword = xml.readElementText().trimmed() == "1";
                }
            }
        }
        // On an error, values read before the damage are discarded as well.
        if (xml.hasError()) {
            // A damaged file counts as missing: nothing half-read is used.
            userName.clear();
            passwordDigest.clear();
            savePassword = false;
            hosts.clear();
        }
    }
    // A digest in the file is dropped unless savepassword was exactly "1" after trimming.
    if (!savePassword) passwordDigest.clear();
    if (hosts.isEmpty()) hosts.append("localhost");
}

bool TConfig::Save() {
    m_error.clear();
    const QString folder = SettingsFolder();
    if (!QDir().mkpath(folder)) {
        m_error = "Cannot create the settings folder " + folder;
        return false;
    }
    // Makes the folder owner-only; the result of this call is not checked.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QSaveFile file(Path());
    if (!file.open(QIODevice::WriteOnly)) {
        m_error = "Cannot write " + Path() + ": " + file.errorString();
        return false;
    }
    // The digest is a secret: the file is the user's alone before anything is written.
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    QXmlStreamWriter xml(&file);
    xml.setAutoFormatting(true);
    xml.writeStartDocument();
    xml.writeStartElement("config");
    xml.writeTextElement("username", userName);
    // Without savePassword no password element is written at all, so the digest never reaches the
    // disk.
    if (savePassword) xml.writeTextElement("password", passwordDigest);
    xml.writeTextElement("savepassword", savePassword ? "1" : "0");
    xml.writeStartElement("hosts");
    for (const QString& host : hosts) xml.writeTextElement("host", host);
    xml.writeEndElement();
    xml.writeEndElement();
    xml.writeEndDocument();
    // Commit fails if any write failed. Without a commit the previous config.dat stays as it was.
    if (xml.hasError() || !file.commit()) {
        m_error = "Cannot write " + Path() + ": " + file.errorString();
        return false;
    }
    return true;
}

void TConfig::AddHost(const QString& host) {
    const QString trimmed = host.trimmed();
    if (trimmed.isEmpty()) return;
    // Case-insensitive, so "Server" replaces an earlier "server" and keeps only the new spelling,
    // now at the front.
    hosts.removeIf([&](const QString& h) { return h.compare(trimmed, Qt::CaseInsensitive) == 0; });
    hosts.prepend(trimmed);
    while (hosts.size() > kMaxHosts) hosts.removeLast();
}

std::optional<THostPort> ParseHostPort(const QString& text) {
    THostPort out;
    const QString trimmed = text.trimmed();
    // The last colon splits host from port. ":9000" gives an empty host and so nothing; "server:"
    // fails toInt and gives nothing.
    const qsizetype colon = trimmed.lastIndexOf(':');
    out.host = colon < 0 ? trimmed : trimmed.left(colon).trimmed();
    if (colon >= 0) {
        bool ok = false;
        const int port = trimmed.mid(colon + 1).trimmed().toInt(&ok);
        if (!ok || port < 1 || port > 65535) return std::nullopt;
        out.port = static_cast<std::uint16_t>(port);
    }
    if (out.host.isEmpty()) return std::nullopt;
    return out;
}

}  // namespace lm
