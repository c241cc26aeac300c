#pragma once
// Transfer errors in tests: compared by code, printed by name when a comparison fails.

#include <QtTest>
#include <optional>

#include "protocol/wire.h"

using Code = TransferError::Code;
Q_DECLARE_METATYPE(TransferError::Code)

namespace QTest {
template <>
inline char* toString(const TransferError& error) {
    const QByteArray text =
        QByteArray(TransferError::codeName(error.code())) +
        (error.detail().isEmpty() ? QByteArray() : " (" + error.detail().toUtf8() + ")");
    return qstrdup(text.constData());
}
template <>
inline char* toString(const TransferError::Code& code) {
    return qstrdup(TransferError::codeName(code));
}
template <>
inline char* toString(const std::optional<TransferError>& error) {
    return error ? toString(*error) : qstrdup("none");
}
template <>
inline char* toString(const std::optional<TransferError::Code>& code) {
    return code ? toString(*code) : qstrdup("none");
}
}  // namespace QTest

// The code of an optional error; none when there is no error.
inline std::optional<TransferError::Code> codeOf(const std::optional<TransferError>& error) {
    if (!error) return std::nullopt;
    return error->code();
}

// The error as "code (detail)", for failure messages.
inline QString describe(const std::optional<TransferError>& error) {
    if (!error) return QString();
    char* text = QTest::toString(*error);
    const QString out = QString::fromUtf8(text);
    delete[] text;
    return out;
}
