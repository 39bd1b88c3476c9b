#include "tls/OpenSslHandles.h"

#include <openssl/err.h>

#include <QStringList>

namespace tls {

QString takeOpenSslErrors()
{
    QStringList reasons;
    while (const unsigned long code = ERR_get_error()) {
        const char *reason = ERR_reason_error_string(code);
        reasons << (reason ? QString::fromLatin1(reason) : QStringLiteral("error %1").arg(code, 0, 16));
    }
    reasons.removeDuplicates();
    return reasons.join(QStringLiteral("; "));
}

} // namespace tls
