/*
 * Turns received bytes into checked HTTP heads and bodies, and builds the heads that go out. A
 * caller passes everything received so far to parseRequest or parseResponse; each call splits from
 * the start again and keeps nothing, so needMore means calling once more with a longer buffer.
 * When a head is done, the bytes after *used belong to the body, and a BodyReader started from
 * that head takes them piece by piece. The reader does keep its state between calls, so it must be
 * fed only bytes it has not used yet.
 */
#include "localsend/http.h"

#include <QString>
#include <QUrl>
#include <QUrlQuery>

namespace Http {

namespace {

bool isTokenChar(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return QByteArrayView("!#$%&'*+-.^_`|~").contains(c);
}

bool isToken(QByteArrayView text) {
    if (text.isEmpty()) return false;
    for (char c : text)
        if (!isTokenChar(c)) return false;
    return true;
}

// No control characters but tab in a header's value or a target.
bool isFieldText(QByteArrayView text) {
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would fall below 0x20; the
        // cast keeps UTF-8 values acceptable.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) return false;
    }
    return true;
}

// A decimal number of at most 18 digits (no sign, no spaces).
std::optional<qint64> decimal(QByteArrayView text) {
    // Eighteen nines stay below the qint64 maximum of about 9.22e18, so the sum below cannot
    // overflow. Leading zeros count towards the 18.
    if (text.isEmpty() || text.size() > 18) return std::nullopt;
    qint64 n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// Splits the head at the start of `data` into lines, under the limits; the blank line ends it.
HeadStatus splitHead(QByteArrayView data, QList<QByteArrayView>* lines, qsizetype* used) {
    qsizetype at = 0;
    while (true) {
        const qsizetype end = data.indexOf('\n', at);
        if (end < 0) {
            // The unfinished line is measured too, so a peer that never ends its line is stopped
            // at the limit instead of being buffered without end.
            if (data.size() - at > kMaxLine || data.size() > kMaxHead) return HeadStatus::tooLarge;
            return HeadStatus::needMore;
        }
        // The line's length includes a '\r' before the newline; end + 1 is the head's size so far,
        // skipped blank lines included.
        if (end - at > kMaxLine || end + 1 > kMaxHead) return HeadStatus::tooLarge;
        QByteArrayView line = data.sliced(at, end - at);
        // A bare '\n' ends a line as well as "\r\n" does.
        if (line.endsWith('\r')) line.chop(1);
        at = end + 1;
        if (line.isEmpty()) {
            // Blank lines before the request line are tolerated, as the standard asks.
            if (lines->isEmpty()) continue;
            *used = at;
            return HeadStatus::done;
        }
        // The request or status line is in this list too: 64 headers make 65 lines, so the check
        // still passes with 64 entries and refuses the 66th line.
        if (lines->size() > kMaxHeaders) return HeadStatus::tooLarge;
        lines->append(line);
    }
}

bool parseHeaders(const QList<QByteArrayView>& lines, Head* head) {
    head->headers.clear();
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArrayView line = lines[i];
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return false;
        const QByteArrayView name = line.first(colon);
        if (!isToken(name)) return false;  // no space before the colon, no folded lines
        const QByteArrayView value = line.sliced(colon + 1).trimmed();
        if (!isFieldText(value)) return false;
        // Names are lowered here because header() and has() compare them exactly.
        head->headers.append({name.toByteArray().toLower(), value.toByteArray()});
    }
    // One framing only: a doubled or unreadable length, or a length beside chunked, is refused
    // (a message that two readers would frame differently).
    int lengths = 0;
    for (const auto& [name, value] : std::as_const(head->headers)) {
        if (name == "content-length") {
            ++lengths;
            // Refused here, because contentLength() would later give nullopt for it and
            // BodyReader::start() would take that for an empty body.
            if (!decimal(value)) return false;
        } else if (name == "transfer-encoding") {
            if (value.trimmed().toLower() != "chunked") return false;
        }
    }
    if (lengths > 1) return false;
    if (lengths == 1 && head->has("transfer-encoding")) return false;
    return true;
}

bool parseVersion(QByteArrayView text, Head* head) {
    if (text == "HTTP/1.1") {
        head->http10 = false;
        return true;
    }
    if (text == "HTTP/1.0") {
        head->http10 = true;
        return true;
    }
    return false;
}

}  // namespace

QByteArray Head::header(QByteArrayView name) const {
    for (const auto& [n, value] : headers)
        if (n == name) return value;
    return {};
}

// Tells a missing header from one with an empty value; header() returns the same for both.
bool Head::has(QByteArrayView name) const {
    for (const auto& header : headers)
        if (header.first == name) return true;
    return false;
}

bool Head::chunked() const {
    return header("transfer-encoding").toLower() == "chunked";
}

std::optional<qint64> Head::contentLength() const {
    if (!has("content-length")) return std::nullopt;
    return decimal(header("content-length"));
}

bool Head::keepAlive() const {
    // Searched as a substring because the value may list several options, as in "keep-alive,
    // Upgrade". Without the header the text is empty: HTTP/1.1 then stays open and HTTP/1.0
    // closes.
    const QByteArray connection = header("connection").toLower();
    if (http10) return connection.contains("keep-alive");
    return !connection.contains("close");
}

QByteArray Head::path() const {
    const qsizetype mark = target.indexOf('?');
    return mark < 0 ? target : target.left(mark);
}

std::optional<QString> Head::query(const QString& name) const {
    const qsizetype mark = target.indexOf('?');
    if (mark < 0) return std::nullopt;
    const QUrlQuery query(QString::fromLatin1(target.sliced(mark + 1)));
    // A parameter without a value, as in "?pin", is present and gives an empty string; nullopt is
    // kept for one that is not there.
    if (!query.hasQueryItem(name)) return std::nullopt;
    return query.queryItemValue(name, QUrl::FullyDecoded);
}

// On bad, *head may already be partly overwritten and *used set, so both are usable only after
// done.
HeadStatus parseRequest(QByteArrayView data, Head* head, qsizetype* used) {
    QList<QByteArrayView> lines;
    const HeadStatus status = splitHead(data, &lines, used);
    if (status != HeadStatus::done) return status;
    // Cuts at each single space and keeps empty parts, which makes the count of three strict: "GET
    // /x HTTP/1.1" with two spaces gives four parts and is refused.
    const QList<QByteArrayView> parts = [&] {
        QList<QByteArrayView> out;
        qsizetype from = 0;
        const QByteArrayView line = lines.first();
        // The line's size itself is still a valid start, so a trailing space yields an empty last
        // part and spoils the count.
        while (from <= line.size()) {
            qsizetype space = line.indexOf(' ', from);
            if (space < 0) space = line.size();
            out.append(line.sliced(from, space - from));
            from = space + 1;
        }
        return out;
    }();
    if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty() || !isFieldText(parts[1]) ||
        !parseVersion(parts[2], head))
        return HeadStatus::bad;
    // The parts are views into the caller's buffer; the copies let the head outlive it.
    head->method = parts[0].toByteArray();
    head->target = parts[1].toByteArray();
    head->status = 0;
    return parseHeaders(lines, head) ? HeadStatus::done : HeadStatus::bad;
}

HeadStatus parseResponse(QByteArrayView data, Head* head, qsizetype* used) {
    QList<QByteArrayView> lines;
    const HeadStatus status = splitHead(data, &lines, used);
    if (status != HeadStatus::done) return status;
    const QByteArrayView line = lines.first();
    // "HTTP/1.1 200 OK": the reason may be missing or hold spaces.
    if (line.size() < 12 || line[8] != ' ' || !parseVersion(line.first(8), head))
        return HeadStatus::bad;
    // The version fills bytes 0 to 7 and the space is byte 8, so the code sits in 9 to 11. A byte
    // 12 must be a space: "HTTP/1.1 2000" is refused, not read as 200.
    const std::optional<qint64> code = decimal(line.sliced(9, 3));
    if (!code || *code < 100 || *code > 599 || (line.size() > 12 && line[12] != ' '))
        return HeadStatus::bad;
    head->status = int(*code);
    head->method.clear();
    head->target.clear();
    return parseHeaders(lines, head) ? HeadStatus::done : HeadStatus::bad;
}

void BodyReader::start(const Head& head, bool isResponse) {
    m_taken = 0;
    // An earlier message may have stopped in the middle of a line; its remains must not run into
    // this one's first size line.
    m_line.clear();
    if (head.chunked()) {
        m_chunked = true;
        m_state = State::size;
        return;
    }
    m_chunked = false;
    // Responses that carry no body by their status.
    if (isResponse && (head.status == 204 || head.status == 304 || head.status < 200)) {
        startLength(0);
        return;
    }
    startLength(head.contentLength().value_or(0));
}

// A negative length counts as zero, and zero is done at once, so done() can be true before any
// feed().
void BodyReader::startLength(qint64 length) {
    m_chunked = false;
    m_left = std::max<qint64>(0, length);
    m_taken = 0;
    m_state = m_left > 0 ? State::data : State::done;
}

// Runs a state machine until the input is used up or the body ends; bytes after the end stay
// unused and belong to the next message. *bad is only ever set to true here, so the caller clears
// it beforehand.
qsizetype BodyReader::feed(QByteArrayView in, const Sink& sink, bool* bad) {
    qsizetype at = 0;
    // Reads a line of at most `limit` bytes into m_line; true once it is whole.
    auto readLine = [&](qsizetype limit) -> std::optional<bool> {
        const qsizetype end = in.indexOf('\n', at);
        const qsizetype take = (end < 0 ? in.size() : end) - at;
        // Three answers: nullopt when the line is over the limit, false when the input ran out
        // (the part read stays in m_line for the next call), true for a whole line. m_line must be
        // empty again before another line is read.
        if (m_line.size() + take > limit) return std::nullopt;
        m_line.append(in.sliced(at, take));
        at += take;
        if (end < 0) return false;
        at += 1;
        if (m_line.endsWith('\r')) m_line.chop(1);
        return true;
    };
    while (at < in.size() && m_state != State::done) {
        switch (m_state) {
            case State::data:
            case State::chunk: {
                // With 10 bytes left and 4 in the input, 4 go out and 6 remain; with more input
                // than is left, the rest is not touched.
                const qsizetype n = qsizetype(std::min<qint64>(m_left, in.size() - at));
                // Without a sink the bytes are skipped but still counted.
                if (n > 0 && sink) sink(in.data() + at, n);
                at += n;
                m_left -= n;
                m_taken += n;
                // A body of known length ends here, while a chunk must still be followed by its
                // own line end.
                if (m_left == 0) m_state = m_state == State::data ? State::done : State::chunkEnd;
                break;
            }
            case State::size: {
                const std::optional<bool> whole = readLine(kMaxChunkLine);
                if (!whole) {
                    *bad = true;
                    return at;
                }
                if (!*whole) break;
                QByteArray hex = m_line;
                m_line.clear();
                const qsizetype semicolon = hex.indexOf(';');
                // Extensions are dropped: "1a;x=1" leaves "1a", a chunk of 26 bytes.
                if (semicolon >= 0) hex.truncate(semicolon);
                hex = hex.trimmed();
                // Fifteen hex digits reach at most 2^60 - 1, which fits a qint64.
                bool ok = !hex.isEmpty() && hex.size() <= 15;
                // toLongLong would also accept a sign or a "0x" prefix, so each character is
                // checked first.
                for (char c : std::as_const(hex)) ok = ok && std::isxdigit(uchar(c));
                if (!ok) {
                    *bad = true;
                    return at;
                }
                m_left = hex.toLongLong(nullptr, 16);
                // A chunk of size zero is the last one; only trailers follow it.
                m_state = m_left == 0 ? State::trailers : State::chunk;
                break;
            }
            case State::chunkEnd: {
                // Only an empty line may follow a chunk's data. Its '\r' and '\n' may arrive in
                // separate calls, with the '\r' waiting in m_line.
                const std::optional<bool> whole = readLine(2);
                if (!whole || (*whole && !m_line.isEmpty())) {
                    *bad = true;
                    return at;
                }
                if (*whole) m_state = State::size;
                break;
            }
            case State::trailers: {
                const std::optional<bool> whole = readLine(kMaxLine);
                if (!whole) {
                    *bad = true;
                    return at;
                }
                if (!*whole) break;
                // Trailer lines are read and dropped; the blank one ends the body.
                if (m_line.isEmpty()) m_state = State::done;
                m_line.clear();
                break;
            }
            case State::done:
                break;
        }
    }
    return at;
}

// A code not listed gets a neutral word, so the status line keeps its three parts.
QByteArray reasonOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Content-Length and Connection are added here, so `headers` must not hold them: a doubled length
// is refused by parseHeaders on the other side.
QByteArray responseHead(int status, qint64 contentLength, bool keepAlive,
                        const QList<QPair<QByteArray, QByteArray>>& headers) {
    QByteArray out = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonOf(status) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return out;
}

QByteArray requestHead(const QByteArray& method, const QByteArray& target, const QByteArray& host,
                       qint64 contentLength, const QList<QPair<QByteArray, QByteArray>>& headers) {
    QByteArray out = method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    // Zero states an empty body; a negative length leaves the header out.
    if (contentLength >= 0) out += "Content-Length: " + QByteArray::number(contentLength) + "\r\n";
    out += "\r\n";
    return out;
}

// The separators of a query are encoded too: "a b&c" becomes "a%20b%26c".
QByteArray encodeQuery(const QString& value) {
    return QUrl::toPercentEncoding(value);
}

}  // namespace Http
