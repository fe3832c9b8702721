// File names as the file system has them, kept in a QString and back without loss. A Linux name
// is any bytes; Qt's own conversion turns bytes that are not UTF-8 into U+FFFD, after which the
// file cannot be found again. Here valid UTF-8 decodes as usual and each stray byte b becomes the
// lone low surrogate U+DC00 + b, which no valid UTF-8 decodes to.
#pragma once

#include <QByteArray>
#include <QString>

namespace platform {

[[nodiscard]] QString decodeFileName(const QByteArray& native);
[[nodiscard]] QByteArray encodeFileName(const QString& name);
// The name for a person to read: stray bytes shown as U+FFFD.
[[nodiscard]] QString displayFileName(const QString& name);

}  // namespace platform
