/*
 * Converts a QString password to UTF-8, digests it with PasswordDigest and returns QString text.
 */
#include "manager/core/digest.h"

#include "foundation/login_proof.h"
#include "manager/core/records.h"

namespace lm {

QString ManagerPasswordDigest(const QString& password) {
    if (password.isEmpty()) return {};
    return ToQString(PasswordDigest(ToStd(password)));
}

}  // namespace lm
