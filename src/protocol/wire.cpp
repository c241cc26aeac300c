/*
 * Converts transfer headers, reply lines, resume offers, plans and failure reasons to bytes and
 * back. FileHeader::frame writes a header as magic, length and JSON; FrameReader gathers chunks
 * until that length has arrived, then FileHeader::fromBytes checks encoding and grammar before
 * fromJson applies defaults and type rules. What follows the header waits in the reader until
 * takeRest. ReplyLineReader splits reply bytes into lines, and switches to counting bytes after a
 * line that Ext::offerLength recognises. Writers and parsers in Ext share their spelling, so a
 * change to one side has to be made in the other too.
 */
#include "protocol/wire.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QStringDecoder>
#include <QVariant>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "util/json.h"

namespace {

// ---- Reading ------------------------------------------------------------------------------

// A number field: any JSON number, integer part kept (toward zero); absent or null gives
// `fallback`; any other type fails. Integer literals that fit 64 bits are held exactly by the
// JSON reader; everything else arrives as a double and is truncated, saturating at the ends of
// the 64-bit range.
bool readNumber(const QJsonValue& value, qint64 fallback, qint64* out) {
    if (value.isUndefined() || value.isNull()) {
        *out = fallback;
        return true;
    }
    if (!value.isDouble()) return false;
    const QVariant variant = value.toVariant();
    // toVariant yields LongLong when the value is held as an integer. Taking it directly matters
    // above 2^53, where a trip through double would round: 9007199254740993 would come out as
    // 9007199254740992.
    if (variant.metaType().id() == QMetaType::LongLong) {
        *out = variant.toLongLong();
        return true;
    }
    const double d = std::trunc(value.toDouble());
    constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exact as a double
    if (std::isnan(d)) return false;
    // The upper test is >= because the largest qint64, 2^63 - 1, has no exact double, and casting
    // 2^63 itself would be undefined. The lower test is a plain <, as -2^63 is exact and fits.
    if (d >= kTwo63) {
        *out = std::numeric_limits<qint64>::max();
    } else if (d < -kTwo63) {
        *out = std::numeric_limits<qint64>::min();
    } else {
        *out = static_cast<qint64>(d);
    }
    return true;
}

// A string field: a string, or absent/null (nullopt). Any other type fails.
bool readString(const QJsonValue& value, std::optional<QString>* out) {
    if (value.isUndefined() || value.isNull()) {
        out->reset();
        return true;
    }
    if (!value.isString()) return false;
    *out = value.toString();
    return true;
}

// Same rules as the overload above, but absent and null both become `fallback`. An empty string
// that is present stays empty, and `out` is left untouched on failure.
bool readString(const QJsonValue& value, const QString& fallback, QString* out) {
    std::optional<QString> s;
    if (!readString(value, &s)) return false;
    *out = s.value_or(fallback);
    return true;
}

// A flag: true only for the literal true.
bool readFlag(const QJsonValue& value) {
    // Unlike the readers above this cannot fail: 1, "true", null and an absent field all read as
    // false.
    return value.isBool() && value.toBool();
}

// Strict JSON grammar check (RFC 8259) over text already known to be valid UTF-8. The JSON
// reader used afterwards is lenient in places (raw control characters in strings, unknown
// escapes, ".5", "1.", a leading byte order mark); those texts are not JSON and are refused
// here. Iterative, so deep nesting cannot exhaust the stack.
class StrictJson {
public:
    StrictJson(const char* begin, const char* end) : p(begin), e(end) {}

    // The outer loop takes one value per round, the inner loop what may follow it. For {"a":[1]}
    // the brace is pushed and member() eats the key, the bracket is pushed, 1 is a scalar, then ]
    // and } pop the stack until it is empty at the end of the text.
    bool valid() {
        std::vector<char> stack;  // '{' or '['
        skipWs();
        for (;;) {
            // Expecting a value.
            if (p == e) return false;
            const char c = *p;
            if (c == '{' || c == '[') {
                ++p;
                skipWs();
                const char close = c == '{' ? '}' : ']';
                // An empty container is a finished value, so it is never pushed and goes straight
                // to the after-value loop. Only here may a closing bracket stand where an element
                // could start.
                if (p != e && *p == close) {
                    ++p;
                } else {
                    stack.push_back(c);
                    // An object's first key has to be consumed before the outer loop goes on,
                    // because that loop expects `p` at a value. Keys after a comma are handled the
                    // same way further down.
                    if (c == '{' && !member()) return false;
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // After a value: close containers or move to the next element.
            for (;;) {
                skipWs();
                // With no container open the top-level value is complete, so only white space may
                // have followed it. This refuses a text such as {} {}.
                if (stack.empty()) return p == e;
                if (p == e) return false;
                const char top = stack.back();
                // After a comma another element is required. The trailing comma in [1,] fails
                // because scalar() cannot read the bracket, and the one in {"a":1,} because
                // member() finds no quote.
                if (*p == ',') {
                    ++p;
                    skipWs();
                    if (top == '{' && !member()) return false;
                    break;
                }
                if (*p == (top == '{' ? '}' : ']')) {
                    ++p;
                    stack.pop_back();
                    // The container just closed is itself a value in its parent, so the inner loop
                    // runs again with the parent on top of the stack.
                    continue;
                }
                return false;
            }
        }
    }

private:
    void skipWs() {
        while (p != e && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
    }
    // A key and its colon; leaves `p` at the value.
    bool member() {
        if (p == e || *p != '"' || !string()) return false;
        skipWs();
        if (p == e || *p != ':') return false;
        ++p;
        skipWs();
        return true;
    }
    // Needs `p` before the end, which valid() has checked. Any character that starts no other
    // scalar goes to number(), which refuses it unless it is a minus sign or a digit.
    bool scalar() {
        switch (*p) {
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }
    // Does not look at what follows the word. In truex the word matches, and the x is then refused
    // by the after-value loop of valid().
    bool literal(const char* word) {
        for (; *word; ++word, ++p) {
            if (p == e || *p != *word) return false;
        }
        return true;
    }
    static bool isDigit(char c) { return c >= '0' && c <= '9'; }
    static bool isHex(char c) {
        return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    bool digits() {
        if (p == e || !isDigit(*p)) return false;
        while (p != e && isDigit(*p)) ++p;
        return true;
    }
    bool number() {
        if (p != e && *p == '-') ++p;
        if (p == e) return false;
        // A leading zero stands alone, so no further digits are taken here. In 01 the number ends
        // after the 0, and the 1 fails in valid() as neither comma nor closing bracket.
        if (*p == '0') {
            ++p;
        } else if (!digits()) {
            return false;
        }
        if (p != e && *p == '.') {
            ++p;
            // At least one digit is required after the point, and likewise after the exponent sign
            // below, so 1. and 1e+ both fail.
            if (!digits()) return false;
        }
        if (p != e && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p != e && (*p == '+' || *p == '-')) ++p;
            if (!digits()) return false;
        }
        return true;
    }
    // Called with `p` on the opening quote; on success `p` is just past the closing one. Serves
    // both keys and string values.
    bool string() {
        ++p;  // opening quote
        while (p != e) {
            // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative where char is
            // signed and fail the control character test below.
            const unsigned char c = static_cast<unsigned char>(*p++);
            if (c == '"') return true;
            if (c < 0x20) return false;
            if (c != '\\') continue;
            if (p == e) return false;
            const char esc = *p++;
            switch (esc) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't':
                    break;
                case 'u':
                    // Only the four hex digits are checked, not whether surrogates come in pairs.
                    // A lone one passes here, and Ext::validText refuses it where the header
                    // carries a text.
                    for (int i = 0; i < 4; ++i, ++p) {
                        if (p == e || !isHex(*p)) return false;
                    }
                    break;
                default:
                    return false;
            }
        }
        // The text ended before the closing quote.
        return false;
    }

    // The read position and the end of the text, neither owned: the bytes have to outlive the
    // checker. Each helper tests against `e` before reading, since the text need not end in a null
    // byte.
    const char* p;
    const char* e;
};

// ---- Writing ------------------------------------------------------------------------------

void appendKey(QByteArray& out, const char* key) {
    // The key is written without escaping, so it must be a plain literal with no quotes,
    // backslashes or control characters.
    out += '"';
    out += key;
    out += "\":";
}

// Mirrors FileEntry::toJson: the same keys, with "d" written only for a directory and "m" only
// when a time is known. A field added to one belongs in the other and in FileEntry::fromJson.
void appendEntry(QByteArray& out, const FileEntry& entry) {
    out += '{';
    appendKey(out, "p");
    Json::appendString(out, entry.path);
    out += ',';
    appendKey(out, "s");
    out += QByteArray::number(entry.size);
    if (entry.isDir) {
        out += ',';
        appendKey(out, "d");
        out += "true";
    }
    if (entry.mtime) {
        out += ',';
        appendKey(out, "m");
        out += QByteArray::number(*entry.mtime);
    }
    out += '}';
}

// An extension's number: taken when it is one, else absent (a base-protocol reader ignores it).
std::optional<qint64> optionalNumber(const QJsonValue& value) {
    qint64 n = 0;
    // The type test comes first because readNumber would turn an absent or null value into its
    // fallback, which here has to stay distinct from a real 0. "m":"x" therefore gives no time,
    // while "s":"x" refuses the entire entry.
    if (!value.isDouble() || !readNumber(value, 0, &n)) return std::nullopt;
    return n;
}

}  // namespace

// ---- FileEntry ------------------------------------------------------------------------------

QJsonObject FileEntry::toJson() const {
    // QJsonObject keeps its keys sorted, so the order of these inserts does not show in the
    // output. Where the order of fields counts, appendEntry and FileHeader::toBytes write the text
    // directly.
    QJsonObject o;
    o.insert(QStringLiteral("p"), path);
    o.insert(QStringLiteral("s"), QJsonValue(size));
    if (isDir) o.insert(QStringLiteral("d"), true);
    if (mtime) o.insert(QStringLiteral("m"), QJsonValue(*mtime));
    return o;
}

std::optional<FileEntry> FileEntry::fromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    FileEntry entry;
    const QJsonValue p = o.value(QLatin1String("p"));
    // The path is the one required field, so null is refused here as well. A missing size reads as
    // 0, a missing "d" as a file.
    if (!p.isString()) return std::nullopt;
    entry.path = p.toString();
    if (!readNumber(o.value(QLatin1String("s")), 0, &entry.size)) return std::nullopt;
    entry.isDir = readFlag(o.value(QLatin1String("d")));
    entry.mtime = optionalNumber(o.value(QLatin1String("m")));
    return entry;
}

// ---- FileHeader -----------------------------------------------------------------------------

int FileHeader::fileCount() const {
    // Without a list the header describes a single file. With one, directories are left out, so a
    // list holding only directories, or nothing, gives 0.
    if (!files) return 1;
    int count = 0;
    for (const FileEntry& entry : *files) {
        if (!entry.isDir) ++count;
    }
    return count;
}

QJsonObject FileHeader::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("v"), QJsonValue(version));
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("size"), QJsonValue(size));
    o.insert(QStringLiteral("from"), from);
    // A list that is present but empty is still written, as "files":[], because fromJson and
    // fileCount tell it apart from no list at all.
    if (files) {
        QJsonArray array;
        for (const FileEntry& entry : *files) array.append(entry.toJson());
        o.insert(QStringLiteral("files"), array);
    }
    if (batch) o.insert(QStringLiteral("batch"), true);
    if (cert) o.insert(QStringLiteral("cert"), *cert);
    if (sig) o.insert(QStringLiteral("sig"), *sig);
    if (mtime) o.insert(QStringLiteral("m"), QJsonValue(*mtime));
    if (!features.isEmpty()) o.insert(QStringLiteral("x"), QJsonArray::fromStringList(features));
    if (text) o.insert(QStringLiteral("t"), *text);
    return o;
}

// Writes the text by hand in a fixed order: v, name, size, from, then the optional fields. The
// four leading fields are always present, so each optional one can put its comma first without
// checking what came before. Has to carry the same fields as toJson.
QByteArray FileHeader::toBytes() const {
    QByteArray out;
    out += '{';
    appendKey(out, "v");
    out += QByteArray::number(version);
    out += ',';
    appendKey(out, "name");
    Json::appendString(out, name);
    out += ',';
    appendKey(out, "size");
    out += QByteArray::number(size);
    out += ',';
    appendKey(out, "from");
    Json::appendString(out, from);
    if (files) {
        out += ',';
        appendKey(out, "files");
        out += '[';
        for (qsizetype i = 0; i < files->size(); ++i) {
            if (i > 0) out += ',';
            appendEntry(out, files->at(i));
        }
        out += ']';
    }
    if (batch) {
        out += ',';
        appendKey(out, "batch");
        out += "true";
    }
    if (cert) {
        out += ',';
        appendKey(out, "cert");
        Json::appendString(out, *cert);
    }
    if (sig) {
        out += ',';
        appendKey(out, "sig");
        Json::appendString(out, *sig);
    }
    if (mtime) {
        out += ',';
        appendKey(out, "m");
        out += QByteArray::number(*mtime);
    }
    if (!features.isEmpty()) {
        out += ',';
        appendKey(out, "x");
        out += '[';
        for (qsizetype i = 0; i < features.size(); ++i) {
            if (i > 0) out += ',';
            Json::appendString(out, features.at(i));
        }
        out += ']';
    }
    if (text) {
        out += ',';
        appendKey(out, "t");
        Json::appendString(out, *text);
    }
    out += '}';
    return out;
}

// Layout: four bytes of magic, the length as four bytes with the highest first, then the JSON. A
// text of 300 bytes gets the length 00 00 01 2C and makes a frame of 308 bytes. The length counts
// the JSON alone, which is how FrameReader::feed reads it.
QByteArray FileHeader::frame() const {
    const QByteArray text = toBytes();
    QByteArray out;
    out.reserve(8 + text.size());
    out.append(Wire::kMagic, 4);
    char length[4];
    qToBigEndian<quint32>(static_cast<quint32>(text.size()), length);
    out.append(length, 4);
    out += text;
    return out;
}

std::optional<FileHeader> FileHeader::fromJson(const QJsonObject& o) {
    FileHeader h;
    // Absent fields take defaults: version 1, name "file", size 0, sender "?". A field present
    // with the wrong type refuses the whole header instead.
    if (!readNumber(o.value(QLatin1String("v")), 1, &h.version)) return std::nullopt;
    if (!readString(o.value(QLatin1String("name")), QStringLiteral("file"), &h.name))
        return std::nullopt;
    if (!readNumber(o.value(QLatin1String("size")), 0, &h.size)) return std::nullopt;
    if (!readString(o.value(QLatin1String("from")), QStringLiteral("?"), &h.from))
        return std::nullopt;
    const QJsonValue files = o.value(QLatin1String("files"));
    if (files.isArray()) {
        QList<FileEntry> entries;
        const QJsonArray array = files.toArray();
        entries.reserve(array.size());
        for (const QJsonValue& element : array) {
            std::optional<FileEntry> entry = FileEntry::fromJson(element);
            // One bad entry refuses the whole header; skipping it would leave a list that no
            // longer matches what the sender described.
            if (!entry) return std::nullopt;
            entries.append(std::move(*entry));
        }
        h.files = std::move(entries);
    } else if (!files.isUndefined() && !files.isNull()) {
        // Only absent or null means no list; a string, number or object under "files" is an error.
        return std::nullopt;
    }
    h.batch = readFlag(o.value(QLatin1String("batch")));
    if (!readString(o.value(QLatin1String("cert")), &h.cert)) return std::nullopt;
    if (!readString(o.value(QLatin1String("sig")), &h.sig)) return std::nullopt;
    h.mtime = optionalNumber(o.value(QLatin1String("m")));
    // Words of a copy of this app; anything else under "x" reads as none.
    const QJsonValue x = o.value(QLatin1String("x"));
    if (x.isArray())
        for (const QJsonValue& word : x.toArray())
            if (word.isString()) h.features.append(word.toString());
    // A text stands for the whole transfer: nothing else may come with it.
    if (!readString(o.value(QLatin1String("t")), &h.text)) return std::nullopt;
    // Even an empty "files" array conflicts with a text, since `h.files` is then set. An empty
    // text fails in validText, so a header with "t":"" is refused and not taken as one without a
    // text.
    if (h.text && (!Ext::validText(*h.text) || h.size != 0 || h.files || h.batch))
        return std::nullopt;
    return h;
}

std::optional<FileHeader> FileHeader::fromBytes(const QByteArray& text) {
    // Strict UTF-8: an invalid byte, an overlong form or an encoded surrogate is refused.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder works lazily, so storing the result in a QString is what runs the conversion;
    // hasError() means nothing before that. Being stateless, it reports a sequence cut off at the
    // end as an error instead of waiting for more bytes.
    const QString decoded = utf8(text);
    Q_UNUSED(decoded);
    if (utf8.hasError()) return std::nullopt;
    // Has to come before the Qt parser, whose acceptance alone does not prove the text is strict
    // JSON, and after the UTF-8 check, which StrictJson relies on.
    if (!StrictJson(text.constData(), text.constData() + text.size()).valid()) return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return fromJson(doc.object());
}

// ---- FrameReader ----------------------------------------------------------------------------

FrameReader::Status FrameReader::feed(const QByteArray& chunk) {
    // Once done, further bytes belong to whatever follows the header and are kept for takeRest.
    // After a failure they are dropped, and the status stays as it is for good.
    switch (m_status) {
        case Status::done:
            m_buffer += chunk;
            return m_status;
        case Status::badMagic:
        case Status::badHeader:
            return m_status;
        case Status::needMore:
            break;
    }
    append(chunk);
    // A negative m_headerLength means the eight leading bytes have not been read yet. They are
    // interpreted once; later calls go straight to waiting for the rest of the frame.
    if (m_headerLength < 0) {
        if (m_buffer.size() < 8) return m_status;
        if (!m_buffer.startsWith(QByteArrayView(Wire::kMagic, 4))) {
            m_buffer = QByteArray();
            return m_status = Status::badMagic;
        }
        const quint32 length = qFromBigEndian<quint32>(m_buffer.constData() + 4);
        // Checked before anything is sized by it, so an oversized length ends the read at once
        // instead of having the buffer fill up to it.
        if (length == 0 || length > Wire::kMaxHeaderLength) {
            m_buffer = QByteArray();
            return m_status = Status::badHeader;
        }
        m_headerLength = length;
    }
    const qsizetype frameSize = 8 + m_headerLength;
    // Not an else branch of the step above: a chunk that brings the whole frame is finished within
    // this one call.
    if (m_buffer.size() < frameSize) return m_status;
    // Read in place: the text is not copied once more.
    m_header = FileHeader::fromBytes(
        QByteArray::fromRawData(m_buffer.constData() + 8, qsizetype(m_headerLength)));
    if (!m_header) {
        m_buffer = QByteArray();
        return m_status = Status::badHeader;
    }
    // The text is kept as it came; what came after it, in memory of its own size.
    m_text = m_buffer.mid(8, qsizetype(m_headerLength));
    // Follows the copy into m_text, because this replaces the buffer that the text is cut from.
    m_buffer = m_buffer.size() > frameSize ? m_buffer.mid(frameSize) : QByteArray();
    return m_status = Status::done;
}

// The buffer grows with what arrives, never ahead of it: a length field alone reserves nothing.
// Growth is geometric for speed, but never beyond the announced frame, so a header that has
// fully arrived holds no more memory than its own size.
void FrameReader::append(const QByteArray& chunk) {
    // With a header of 1000 bytes the frame is 1008. If 150 bytes are needed and the capacity is
    // 100, 200 are reserved; at a capacity of 600, doubling would give 1200 and is cut to 1008.
    // Before the length is known, or once bytes beyond the frame arrive, the plain += below does
    // the growing.
    const qsizetype needed = m_buffer.size() + chunk.size();
    if (m_headerLength >= 0 && needed > m_buffer.capacity()) {
        const qsizetype frameSize = 8 + qsizetype(m_headerLength);
        if (needed <= frameSize)
            m_buffer.reserve(std::min(frameSize, std::max(needed, 2 * m_buffer.capacity())));
    }
    m_buffer += chunk;
}

// Hands over the bytes after the header and leaves the buffer empty, so each byte is returned
// once. Bytes fed later collect again and can be fetched by another call. Before the header is
// complete the result is empty and the buffer stays untouched.
QByteArray FrameReader::takeRest() {
    if (m_status != Status::done) return {};
    QByteArray rest;
    rest.swap(m_buffer);
    return rest;
}

// ---- ReplyLineReader ------------------------------------------------------------------------

// A line feed byte never occurs inside a multi-byte UTF-8 sequence, so splitting the raw bytes
// at line feeds and then decoding each line leniently equals decoding the stream first. It also
// keeps a character split across reads whole, as its bytes wait in the unfinished rest.
void ReplyLineReader::feed(const QByteArray& bytes) {
    if (m_finished) return;
    qsizetype start = 0;
    for (;;) {
        // The bytes of an offer go whole to the offer.
        if (m_offerLength >= 0 && m_offer.size() < m_offerLength) {
            // Takes what the offer still lacks or what the chunk still has, whichever is less. If
            // 83 bytes are announced and 50 have come, a chunk of 40 gives 33 to the offer and the
            // other 7 are read as line text.
            const qsizetype n = std::min(m_offerLength - m_offer.size(), bytes.size() - start);
            m_offer.append(bytes.constData() + start, n);
            start += n;
            if (m_offer.size() < m_offerLength) break;
        }
        const qsizetype lf = bytes.indexOf('\n', start);
        const qsizetype end = lf < 0 ? bytes.size() : lf;
        // Bytes of the unfinished line, up to the limit; the rest of an overlong line is
        // skipped until its line feed.
        const qsizetype room = kMaxLineBytes - m_pending.size();
        // m_pending never exceeds kMaxLineBytes, so `room` is never negative; at 0 nothing more is
        // added. An overlong line is thus delivered cut to the limit, not discarded.
        m_pending.append(bytes.constData() + start, std::min(end - start, room));
        if (lf < 0) break;
        // May set m_offerLength, so the next round of the loop can treat the bytes right after
        // this line feed as an offer, even within the same chunk. The argument is m_pending
        // itself, which is why it is cleared only afterwards.
        addLine(m_pending);
        m_pending.clear();
        start = lf + 1;
    }
}

void ReplyLineReader::addLine(const QByteArray& bytes) {
    // Lines arriving while kMaxLines are waiting are dropped; takeLine makes room again. This
    // bounds memory however much the other side sends.
    if (m_lines.size() >= kMaxLines) return;
    const QString line = QString::fromUtf8(bytes).trimmed();
    m_lines.append(line);
    // The line is queued as well as inspected, so the caller sees it like any other. While an
    // earlier offer has not been taken, m_offerLength is not negative and no new one is started.
    if (m_offers && m_offerLength < 0)
        if (const std::optional<qsizetype> length = Ext::offerLength(line)) m_offerLength = *length;
}

// Call this once the offer is complete. It resets the length, which lets addLine recognise another
// offer; bytes still missing at that moment would be read as lines.
QByteArray ReplyLineReader::takeOffer() {
    m_offerLength = -1;
    return std::exchange(m_offer, QByteArray());
}

// Ends the stream: a last line without a line feed is queued, unless it is blank, and feed ignores
// what comes later. Calling it again has no effect.
void ReplyLineReader::finish() {
    if (m_finished) return;
    m_finished = true;
    const QString rest = QString::fromUtf8(m_pending).trimmed();
    m_pending.clear();
    if (!rest.isEmpty() && m_lines.size() < kMaxLines) m_lines.append(rest);
}

// Returns the oldest line, or a null string when none waits. Blank lines are queued too, so
// isEmpty() alone does not tell a blank line from no line.
QString ReplyLineReader::takeLine() {
    return m_lines.isEmpty() ? QString() : m_lines.takeFirst();
}

// Returns string literals, so the pointer stays valid and must not be freed. The switch has no
// default, which lets a compiler that checks enum switches point out a code without a name.
const char* TransferError::codeName(Code code) {
    switch (code) {
        case Code::declined:
            return "declined";
        case Code::timeout:
            return "timeout";
        case Code::badPeerKey:
            return "badPeerKey";
        case Code::identityChanged:
            return "identityChanged";
        case Code::closed:
            return "closed";
        case Code::network:
            return "network";
        case Code::remote:
            return "remote";
        case Code::fileChanged:
            return "fileChanged";
        case Code::readSource:
            return "readSource";
        case Code::writeTarget:
            return "writeTarget";
        case Code::tooManyItems:
            return "tooManyItems";
        case Code::cancelled:
            return "cancelled";
        case Code::stalled:
            return "stalled";
        case Code::busy:
            return "busy";
        case Code::refused:
            return "refused";
        case Code::hostNotFound:
            return "hostNotFound";
        case Code::cancelledByPeer:
            return "cancelledByPeer";
        case Code::noSpace:
            return "noSpace";
        case Code::fileTooLarge:
            return "fileTooLarge";
        case Code::nameTooLong:
            return "nameTooLong";
        case Code::diskFull:
            return "diskFull";
        case Code::textTooLong:
            return "textTooLong";
        case Code::receiverStopped:
            return "receiverStopped";
        case Code::incomplete:
            return "incomplete";
        case Code::pinWanted:
            return "pinWanted";
        case Code::pinWrong:
            return "pinWrong";
        case Code::busyElsewhere:
            return "busyElsewhere";
        case Code::unencrypted:
            return "unencrypted";
        case Code::badMagic:
            return "badMagic";
        case Code::badHeader:
            return "badHeader";
        case Code::noIdentity:
            return "noIdentity";
        case Code::settingsWrite:
            return "settingsWrite";
        case Code::unanswered:
            return "unanswered";
    }
    return "?";
}

// ---- Extensions -------------------------------------------------------------------------------

namespace Ext {

QStringList all() {
    return {kTimes, kResume, kReasons, kText};
}

// The length in UTF-16 units is tested first because UTF-8 needs at least one byte per unit, so a
// text over the limit is refused without being encoded. The last test counts the real bytes: an é
// is one unit but two bytes.
bool validText(const QString& text) {
    // A lone surrogate (JSON can spell one as an escape) has no UTF-8 form.
    return !text.isEmpty() && text.size() <= kMaxTextBytes && QStringView(text).isValidUtf16() &&
           text.toUtf8().size() <= kMaxTextBytes;
}

QStringList parse(const QString& advertised) {
    QStringList words;
    // SkipEmptyParts drops parts with nothing in them but keeps those made of spaces, hence the
    // second test. " a, ,b" gives a and b.
    for (const QString& word : advertised.split(u',', Qt::SkipEmptyParts))
        if (!word.trimmed().isEmpty()) words.append(word.trimmed());
    return words;
}

// An empty list gives GO R 11, a line feed and {"held":[]}, which is 11 bytes. Nothing follows the
// JSON: the reader finds its end by the count, as ReplyLineReader::feed does. Digits and hex need
// no escaping, so the text is put together directly.
QByteArray offer(const QList<Held>& held) {
    QByteArray json = "{\"held\":[";
    for (qsizetype i = 0; i < held.size(); ++i) {
        if (i > 0) json += ',';
        json += '[' + QByteArray::number(held[i].index) + ',' + QByteArray::number(held[i].bytes) +
                ",\"" + held[i].sha256.toHex() + "\"]";
    }
    json += "]}";
    return "GO R " + QByteArray::number(json.size()) + '\n' + json;
}

std::optional<qsizetype> offerLength(const QString& goLine) {
    if (!goLine.startsWith(QLatin1String("GO R "))) return std::nullopt;
    bool ok = false;
    const qlonglong n = goLine.mid(5).trimmed().toLongLong(&ok);
    // Two bytes is the shortest JSON object, {}. The upper bound limits what ReplyLineReader will
    // collect for one offer. A plain GO line fails the prefix test above and stays an ordinary
    // line.
    if (!ok || n < 2 || n > kMaxOffer) return std::nullopt;
    return qsizetype(n);
}

std::optional<QList<Held>> parseOffer(const QByteArray& json) {
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject()) return std::nullopt;
    QList<Held> held;
    // A missing "held" reads as an empty array, so the result is an empty list and not a failure.
    // A row that is no array has size 0 and refuses the whole offer.
    for (const QJsonValue& row : doc.object().value(QLatin1String("held")).toArray()) {
        const QJsonArray a = row.toArray();
        if (a.size() != 3 || !a[0].isDouble() || !a[1].isDouble() || !a[2].isString())
            return std::nullopt;
        Held h;
        // toInt gives -1 for a fraction or a number outside the range of int, which the sign test
        // below then refuses.
        h.index = a[0].toInt(-1);
        h.bytes = qint64(a[1].toDouble(-1));
        h.sha256 = QByteArray::fromHex(a[2].toString().toLatin1());
        // A SHA-256 digest is 32 bytes, so hex text with too few or too many digits is caught by
        // its length.
        if (h.index < 0 || h.bytes < 0 || h.sha256.size() != 32) return std::nullopt;
        held.append(h);
    }
    return held;
}

// Framed like FileHeader::frame but under kPlanMagic. The pairs {0, 0} and {2, 4096} give
// {"from":[[0,0],[2,4096]]}, 25 bytes, so the length is 00 00 00 19.
QByteArray planFrame(const QList<QPair<int, qint64>>& startAt) {
    QByteArray json = "{\"from\":[";
    for (qsizetype i = 0; i < startAt.size(); ++i) {
        if (i > 0) json += ',';
        json += '[' + QByteArray::number(startAt[i].first) + ',' +
                QByteArray::number(startAt[i].second) + ']';
    }
    json += "]}";
    QByteArray out(kPlanMagic, 4);
    char length[4];
    qToBigEndian<quint32>(static_cast<quint32>(json.size()), length);
    out.append(length, 4);
    return out + json;
}

// Takes the JSON alone, without the eight bytes planFrame puts in front. As in parseOffer, a
// missing list reads as empty and one bad row refuses everything. Only the signs are checked,
// since the files the rows refer to are not known here.
std::optional<QList<QPair<int, qint64>>> parsePlan(const QByteArray& json) {
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject()) return std::nullopt;
    QList<QPair<int, qint64>> plan;
    for (const QJsonValue& row : doc.object().value(QLatin1String("from")).toArray()) {
        const QJsonArray a = row.toArray();
        if (a.size() != 2 || !a[0].isDouble() || !a[1].isDouble()) return std::nullopt;
        const int index = a[0].toInt(-1);
        const qint64 at = qint64(a[1].toDouble(-1));
        if (index < 0 || at < 0) return std::nullopt;
        plan.append({index, at});
    }
    return plan;
}

namespace {

// These words go over the wire and are compared again in parseReason, so changing one breaks the
// exchange with devices that use the old word. Some differ from the enumerator: fileTooLarge is
// sent as "fileSize".
const char* kindName(Reason::Kind kind) {
    switch (kind) {
        case Reason::Kind::noSpace:
            return "space";
        case Reason::Kind::fileTooLarge:
            return "fileSize";
        case Reason::Kind::nameTooLong:
            return "nameLength";
        case Reason::Kind::diskFull:
            return "diskFull";
        case Reason::Kind::stopped:
            return "stopped";
        case Reason::Kind::cannotSave:
            return "cannotSave";
        case Reason::Kind::incomplete:
            return "incomplete";
        case Reason::Kind::unknown:
            break;
    }
    return "unknown";
}

// Must produce no raw line feed, because the callers end the line with one and the receiver splits
// there. "unit" is written only when the numbers count characters, and parseReason takes its
// absence as false.
QByteArray reasonJson(const Reason& reason) {
    QByteArray json = "{\"why\":\"" + QByteArray(kindName(reason.kind)) + "\",\"item\":";
    Json::appendString(json, reason.item);
    json += ",\"needed\":" + QByteArray::number(reason.needed) +
            ",\"limit\":" + QByteArray::number(reason.limit);
    if (reason.characters) json += ",\"unit\":\"chars\"";
    json += '}';
    return json;
}

}  // namespace

QByteArray refusalLine(const Reason& reason) {
    return "NO " + reasonJson(reason) + '\n';
}

// The detail is lines of text: needed, limit, item, and "chars" when characters are counted, for
// example 300, 255, a.txt, chars. Kinds whose numbers say nothing useful carry less: cannotSave
// passes only the item, diskFull and stopped nothing. An unknown kind becomes a plain declined.
TransferError errorOf(const Reason& reason) {
    using Code = TransferError::Code;
    QString detail = QString::number(reason.needed) + u'\n' + QString::number(reason.limit) +
                     u'\n' + reason.item;
    if (reason.characters) detail += QStringLiteral("\nchars");
    switch (reason.kind) {
        case Reason::Kind::noSpace:
            return TransferError(Code::noSpace, detail);
        case Reason::Kind::fileTooLarge:
            return TransferError(Code::fileTooLarge, detail);
        case Reason::Kind::nameTooLong:
            return TransferError(Code::nameTooLong, detail);
        case Reason::Kind::diskFull:
            return TransferError(Code::diskFull);
        case Reason::Kind::stopped:
            return TransferError(Code::receiverStopped);
        case Reason::Kind::cannotSave:
            return TransferError(Code::writeTarget, reason.item);
        case Reason::Kind::incomplete:
            return TransferError(Code::incomplete, detail);
        case Reason::Kind::unknown:
            break;
    }
    return TransferError(Code::declined);
}

// Differs from refusalLine only in the leading word. parseReason accepts both and does not report
// which it saw, so a caller that cares has to look at the line itself.
QByteArray failureLine(const Reason& reason) {
    return "ERR " + reasonJson(reason) + '\n';
}

std::optional<Reason> parseReason(const QString& line) {
    // Index of the opening brace, 3 after "NO " and 4 after "ERR ". A line without a brace there
    // carries no reason and gives nullopt.
    qsizetype at = -1;
    if (line.startsWith(QLatin1String("NO {")))
        at = 3;
    else if (line.startsWith(QLatin1String("ERR {")))
        at = 4;
    if (at < 0) return std::nullopt;
    const QJsonDocument doc = QJsonDocument::fromJson(line.mid(at).toUtf8());
    if (!doc.isObject()) return std::nullopt;
    const QJsonObject o = doc.object();
    Reason reason;
    const QString why = o.value(QLatin1String("why")).toString();
    // A word that matches none of these leaves `kind` as Reason initialises it, and the line is
    // still accepted. A new kind has to be added to this list as well as to kindName, or it is
    // written but never recognised.
    for (Reason::Kind kind :
         {Reason::Kind::noSpace, Reason::Kind::fileTooLarge, Reason::Kind::nameTooLong,
          Reason::Kind::diskFull, Reason::Kind::stopped, Reason::Kind::cannotSave,
          Reason::Kind::incomplete})
        if (why == QLatin1String(kindName(kind))) reason.kind = kind;
    reason.item = o.value(QLatin1String("item")).toString();
    // Numbers as another device wrote them: taken only when they are whole and in range, never
    // converted past what 64 bits hold.
    constexpr double kLargest = 9007199254740992.0;  // 2^53
    // An absent number is fine and leaves the field as it was; null, text, a negative or 1.5 fails
    // the whole line.
    auto count = [&o](const char* key, qint64* into) {
        const QJsonValue v = o.value(QLatin1String(key));
        if (v.isUndefined()) return true;
        const double d = v.toDouble(-1);
        // The range test has to stand before the cast, as converting a double beyond 64 bits is
        // undefined. Written as a negated range, it also refuses NaN. Up to 2^53 doubles hold
        // every whole number exactly, so the comparison after the cast finds fractions reliably.
        if (!v.isDouble() || !(d >= 0 && d <= kLargest) || d != double(qint64(d))) return false;
        *into = qint64(d);
        return true;
    };
    if (!count("needed", &reason.needed) || !count("limit", &reason.limit)) return std::nullopt;
    reason.characters = o.value(QLatin1String("unit")).toString() == QLatin1String("chars");
    return reason;
}

}  // namespace Ext
