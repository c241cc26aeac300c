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
    if (variant.metaType().id() == QMetaType::LongLong) {
        *out = variant.toLongLong();
        return true;
    }
    const double d = std::trunc(value.toDouble());
    constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exact as a double
    if (std::isnan(d)) return false;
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

bool readString(const QJsonValue& value, const QString& fallback, QString* out) {
    std::optional<QString> s;
    if (!readString(value, &s)) return false;
    *out = s.value_or(fallback);
    return true;
}

// A flag: true only for the literal true.
bool readFlag(const QJsonValue& value) {
    return value.isBool() && value.toBool();
}

// Strict JSON grammar check (RFC 8259) over text already known to be valid UTF-8. The JSON
// reader used afterwards is lenient in places (raw control characters in strings, unknown
// escapes, ".5", "1.", a leading byte order mark); those texts are not JSON and are refused
// here. Iterative, so deep nesting cannot exhaust the stack.
class StrictJson {
public:
    StrictJson(const char* begin, const char* end) : p(begin), e(end) {}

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
                if (p != e && *p == close) {
                    ++p;
                } else {
                    stack.push_back(c);
                    if (c == '{' && !member()) return false;
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // After a value: close containers or move to the next element.
            for (;;) {
                skipWs();
                if (stack.empty()) return p == e;
                if (p == e) return false;
                const char top = stack.back();
                if (*p == ',') {
                    ++p;
                    skipWs();
                    if (top == '{' && !member()) return false;
                    break;
                }
                if (*p == (top == '{' ? '}' : ']')) {
                    ++p;
                    stack.pop_back();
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
        if (*p == '0') {
            ++p;
        } else if (!digits()) {
            return false;
        }
        if (p != e && *p == '.') {
            ++p;
            if (!digits()) return false;
        }
        if (p != e && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p != e && (*p == '+' || *p == '-')) ++p;
            if (!digits()) return false;
        }
        return true;
    }
    bool string() {
        ++p;  // opening quote
        while (p != e) {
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
                    for (int i = 0; i < 4; ++i, ++p) {
                        if (p == e || !isHex(*p)) return false;
                    }
                    break;
                default:
                    return false;
            }
        }
        return false;
    }

    const char* p;
    const char* e;
};

// ---- Writing ------------------------------------------------------------------------------

void appendKey(QByteArray& out, const char* key) {
    out += '"';
    out += key;
    out += "\":";
}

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
    out += '}';
}

}  // namespace

// ---- FileEntry ------------------------------------------------------------------------------

QJsonObject FileEntry::toJson() const {
    QJsonObject o;
    o.insert(QStringLiteral("p"), path);
    o.insert(QStringLiteral("s"), QJsonValue(size));
    if (isDir) o.insert(QStringLiteral("d"), true);
    return o;
}

std::optional<FileEntry> FileEntry::fromJson(const QJsonValue& value) {
    if (!value.isObject()) return std::nullopt;
    const QJsonObject o = value.toObject();
    FileEntry entry;
    const QJsonValue p = o.value(QLatin1String("p"));
    if (!p.isString()) return std::nullopt;
    entry.path = p.toString();
    if (!readNumber(o.value(QLatin1String("s")), 0, &entry.size)) return std::nullopt;
    entry.isDir = readFlag(o.value(QLatin1String("d")));
    return entry;
}

// ---- FileHeader -----------------------------------------------------------------------------

int FileHeader::fileCount() const {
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
    if (files) {
        QJsonArray array;
        for (const FileEntry& entry : *files) array.append(entry.toJson());
        o.insert(QStringLiteral("files"), array);
    }
    if (batch) o.insert(QStringLiteral("batch"), true);
    if (cert) o.insert(QStringLiteral("cert"), *cert);
    if (sig) o.insert(QStringLiteral("sig"), *sig);
    return o;
}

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
    out += '}';
    return out;
}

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
            if (!entry) return std::nullopt;
            entries.append(std::move(*entry));
        }
        h.files = std::move(entries);
    } else if (!files.isUndefined() && !files.isNull()) {
        return std::nullopt;
    }
    h.batch = readFlag(o.value(QLatin1String("batch")));
    if (!readString(o.value(QLatin1String("cert")), &h.cert)) return std::nullopt;
    if (!readString(o.value(QLatin1String("sig")), &h.sig)) return std::nullopt;
    return h;
}

std::optional<FileHeader> FileHeader::fromBytes(const QByteArray& text) {
    // Strict UTF-8: an invalid byte, an overlong form or an encoded surrogate is refused.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8(text);
    Q_UNUSED(decoded);
    if (utf8.hasError()) return std::nullopt;
    if (!StrictJson(text.constData(), text.constData() + text.size()).valid()) return std::nullopt;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return std::nullopt;
    return fromJson(doc.object());
}

// ---- FrameReader ----------------------------------------------------------------------------

FrameReader::Status FrameReader::feed(const QByteArray& chunk) {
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
    if (m_headerLength < 0) {
        if (m_buffer.size() < 8) return m_status;
        if (!m_buffer.startsWith(QByteArrayView(Wire::kMagic, 4))) {
            m_buffer = QByteArray();
            return m_status = Status::badMagic;
        }
        const quint32 length = qFromBigEndian<quint32>(m_buffer.constData() + 4);
        if (length == 0 || length > Wire::kMaxHeaderLength) {
            m_buffer = QByteArray();
            return m_status = Status::badHeader;
        }
        m_headerLength = length;
    }
    const qsizetype frameSize = 8 + m_headerLength;
    if (m_buffer.size() < frameSize) return m_status;
    // Read in place: the text is not copied once more.
    m_header = FileHeader::fromBytes(
        QByteArray::fromRawData(m_buffer.constData() + 8, qsizetype(m_headerLength)));
    if (!m_header) {
        m_buffer = QByteArray();
        return m_status = Status::badHeader;
    }
    // Only what came after the header stays, in memory of its own size.
    m_buffer = m_buffer.size() > frameSize ? m_buffer.mid(frameSize) : QByteArray();
    return m_status = Status::done;
}

// The buffer grows with what arrives, never ahead of it: a length field alone reserves nothing.
// Growth is geometric for speed, but never beyond the announced frame, so a header that has
// fully arrived holds no more memory than its own size.
void FrameReader::append(const QByteArray& chunk) {
    const qsizetype needed = m_buffer.size() + chunk.size();
    if (m_headerLength >= 0 && needed > m_buffer.capacity()) {
        const qsizetype frameSize = 8 + qsizetype(m_headerLength);
        if (needed <= frameSize)
            m_buffer.reserve(std::min(frameSize, std::max(needed, 2 * m_buffer.capacity())));
    }
    m_buffer += chunk;
}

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
        const qsizetype lf = bytes.indexOf('\n', start);
        const qsizetype end = lf < 0 ? bytes.size() : lf;
        // Bytes of the unfinished line, up to the limit; the rest of an overlong line is
        // skipped until its line feed.
        const qsizetype room = kMaxLineBytes - m_pending.size();
        m_pending.append(bytes.constData() + start, std::min(end - start, room));
        if (lf < 0) break;
        addLine(m_pending);
        m_pending.clear();
        start = lf + 1;
    }
}

void ReplyLineReader::addLine(const QByteArray& bytes) {
    if (m_lines.size() >= kMaxLines) return;
    m_lines.append(QString::fromUtf8(bytes).trimmed());
}

void ReplyLineReader::finish() {
    if (m_finished) return;
    m_finished = true;
    const QString rest = QString::fromUtf8(m_pending).trimmed();
    m_pending.clear();
    if (!rest.isEmpty() && m_lines.size() < kMaxLines) m_lines.append(rest);
}

QString ReplyLineReader::takeLine() {
    return m_lines.isEmpty() ? QString() : m_lines.takeFirst();
}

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
