// Accounts for the account store's tests, and a look into the settings file as bytes.
#pragma once

#include <QFile>
#include <cctype>
#include <cstring>
#include <memory>

#include "RavoAPI/Models.h"

namespace lumacap_test {

inline std::shared_ptr<ravo::Account> signedInAccount() {
    auto account = std::make_shared<ravo::Account>();
    account->id = "5a1f00c0ffee";
    account->username = "ann_user";
    account->authentication_token = "tok-SECRET-0001";
    account->firebase_jwt = "jwt-SECRET-0002";
    account->firebase_jwt_v2 = "jwt2-SECRET-0003";
    account->auth_token = "auth-SECRET-0004";
    account->followers_count = 12;
    return account;
}

// The bytes of an INI file with Qt's escapes undone ("\0", "\xHH..." read greedily, "\n"...),
// so that a map stored as a binary value can be searched.
inline QByteArray unescapedIni(const QByteArray& raw) {
    QByteArray out;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            out += raw[i];
            continue;
        }
        const char c = raw[++i];
        if (c == 'x') {
            unsigned value = 0;
            while (i + 1 < raw.size() && isxdigit(static_cast<unsigned char>(raw[i + 1])))
                value = value * 16 + QByteArray(1, raw[++i]).toUInt(nullptr, 16);
            out += static_cast<char>(value);
        } else if (c >= '0' && c <= '7') {
            out += static_cast<char>(c - '0');
        } else {
            const char* const from = "abfnrtv";
            const char* const to = "\a\b\f\n\r\t\v";
            const char* at = strchr(from, c);
            out += at ? to[at - from] : c;
        }
    }
    return out;
}

// Whether `text` is in the file as UTF-8 or as the UTF-16 that a stored map holds.
inline bool fileHolds(const QString& path, const QString& text) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray bytes = unescapedIni(file.readAll());
    QByteArray utf16;
    for (QChar c : text) utf16 += QByteArray(1, static_cast<char>(c.unicode() >> 8)) + static_cast<char>(c.unicode());
    return bytes.contains(text.toUtf8()) || bytes.contains(utf16);
}

}  // namespace lumacap_test
