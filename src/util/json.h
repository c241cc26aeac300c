#pragma once
// Writing JSON text by hand where the order of keys matters (Qt's JSON objects sort them).

#include <QByteArray>
#include <QString>

namespace Json {

// Appends `text` as a JSON string literal: quotes, backslashes and control characters escaped,
// everything else as itself in UTF-8. A lone surrogate has no UTF-8 form, so it is written as
// its \u escape, which keeps the text valid UTF-8 and reads back as the same code unit.
void appendString(QByteArray& out, const QString& text);
// The same, as a new literal.
QByteArray string(const QString& text);

}  // namespace Json
