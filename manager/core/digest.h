// The password digest the manager sends and stores (MD5 over the text's UTF-16LE bytes, 32
// upper-case hexadecimal digits); the empty text gives the empty digest. Thread-safe.
#pragma once

#include <QString>

namespace lm {

QString ManagerPasswordDigest(const QString& password);

}  // namespace lm
