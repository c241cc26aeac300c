/*
 * Builds JSON string literals in one pass over the UTF-16 units of the text. Stretches that need
 * no escape are converted to UTF-8 as a whole, and escapes are written between them.
 */
#include "util/json.h"

namespace Json {

namespace {

void appendHex4(QByteArray& out, char16_t unit) {
    static const char kHex[] = "0123456789abcdef";
    out += "\\u";
    out += kHex[(unit >> 12) & 0xF];
    out += kHex[(unit >> 8) & 0xF];
    out += kHex[(unit >> 4) & 0xF];
    out += kHex[unit & 0xF];
}

}  // namespace

void appendString(QByteArray& out, const QString& s) {
    out += '"';
    const qsizetype n = s.size();
    qsizetype runStart = 0;  // start of a run copied as UTF-8
    // Copies the pending run up to, but not including, `upTo`; an empty run adds nothing.
    auto flush = [&](qsizetype upTo) {
        if (upTo > runStart) out += QStringView(s).mid(runStart, upTo - runStart).toUtf8();
    };
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t u = s.at(i).unicode();
        const char* esc = nullptr;
        bool hex = false;
        switch (u) {
            case '"':
                esc = "\\\"";
                break;
            case '\\':
                esc = "\\\\";
                break;
            case '\b':
                esc = "\\b";
                break;
            case '\f':
                esc = "\\f";
                break;
            case '\n':
                esc = "\\n";
                break;
            case '\r':
                esc = "\\r";
                break;
            case '\t':
                esc = "\\t";
                break;
            default:
                if (u < 0x20) {
                    hex = true;
                } else if (QChar::isHighSurrogate(u)) {
                    if (i + 1 < n && QChar::isLowSurrogate(s.at(i + 1).unicode())) {
                        // Skipping the low half keeps the pair in one run. Converted separately,
                        // the halves would not form a valid character.
                        ++i;  // a proper pair, copied with its run
                        continue;
                    }
                    hex = true;
                } else if (QChar::isLowSurrogate(u)) {
                    hex = true;
                }
        }
        if (!esc && !hex) continue;
        flush(i);
        if (esc)
            out += esc;
        else
            appendHex4(out, u);
        // The escaped unit itself is left out of the next run.
        runStart = i + 1;
    }
    // Writes the tail after the last escape, or the whole text if there was none.
    flush(n);
    out += '"';
}

QByteArray string(const QString& text) {
    QByteArray out;
    appendString(out, text);
    return out;
}

}  // namespace Json
