#pragma once
// HTTP/1.1 as LocalSend peers speak it, in both directions, over our connection stream: request
// and status lines with their headers read under strict limits, bodies framed by Content-Length
// or chunked and handed on as they come (never held whole unless they are small JSON), and the
// heads we write. Pure functions and small readers, free of sockets, so tests and fuzzers can
// feed them anything.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <functional>
#include <optional>

namespace Http {

// The request or status line, and each header line, at most this long; the whole head (lines
// and headers) at most kMaxHead, with at most kMaxHeaders headers.
inline constexpr qsizetype kMaxLine = 8 * 1024;
inline constexpr qsizetype kMaxHead = 32 * 1024;
inline constexpr int kMaxHeaders = 64;
// A chunk's size line (with its extensions) at most this long.
inline constexpr qsizetype kMaxChunkLine = 1024;

struct Head {
    // A request's method and target, or a response's status.
    QByteArray method;
    QByteArray target;
    int status = 0;
    bool http10 = false;
    QList<QPair<QByteArray, QByteArray>> headers;  // names in lower case, values trimmed

    // The value of the first header `name` (lower case); empty when none.
    QByteArray header(QByteArrayView name) const;
    bool has(QByteArrayView name) const;
    // Transfer-Encoding: chunked.
    bool chunked() const;
    // Content-Length, when given.
    std::optional<qint64> contentLength() const;
    // Whether the connection stays open after this message: HTTP/1.1 unless "close", HTTP/1.0
    // only with "keep-alive".
    bool keepAlive() const;
    // The target's path (before '?') and one query parameter, percent-decoded.
    QByteArray path() const;
    std::optional<QString> query(const QString& name) const;
};

enum class HeadStatus {
    needMore,  // no blank line yet
    done,      // the head is read; *used holds its length with the blank line
    tooLarge,  // a line or the head exceeds its limit
    bad,       // not HTTP/1.x, a malformed line, a bad or doubled length, both framings
};
// Reads a request head from the start of `data`.
HeadStatus parseRequest(QByteArrayView data, Head* head, qsizetype* used);
// Reads a response head from the start of `data`.
HeadStatus parseResponse(QByteArrayView data, Head* head, qsizetype* used);

// A message body as it arrives: a known length, chunked, or none.
class BodyReader {
public:
    // Sets up for the message of `head`; false when it cannot be framed (a request body
    // without a length is taken as none).
    void start(const Head& head, bool isResponse = false);
    void startLength(qint64 length);
    void startNone() { startLength(0); }
    // Takes what it can of `in`: body bytes go to `sink`, in order; returns how many bytes of
    // `in` were used. *bad is set on a malformed chunk. Stops at the body's end.
    using Sink = std::function<void(const char* data, qsizetype size)>;
    qsizetype feed(QByteArrayView in, const Sink& sink, bool* bad);
    bool done() const { return m_state == State::done; }
    bool isChunked() const { return m_chunked; }
    // Bytes of a body with a known length still to come (0 for chunked ones).
    qint64 remaining() const { return m_chunked ? 0 : m_left; }
    // For a body of known length, `n` bytes taken by the caller straight from the stream.
    void tookDirectly(qint64 n) {
        m_left -= n;
        m_taken += n;
        if (m_left == 0) m_state = State::done;
    }
    // Body bytes so far.
    qint64 taken() const { return m_taken; }

private:
    enum class State { data, size, chunk, chunkEnd, trailers, done };
    State m_state = State::done;
    bool m_chunked = false;
    qint64 m_left = 0;
    qint64 m_taken = 0;
    QByteArray m_line;
};

// The text of a status ("OK", "Forbidden").
QByteArray reasonOf(int status);
// A response head: status line, the headers given, Content-Length, Connection.
QByteArray responseHead(int status, qint64 contentLength, bool keepAlive,
                        const QList<QPair<QByteArray, QByteArray>>& headers = {});
// A request head: request line, Host, the headers given, Content-Length when >= 0.
QByteArray requestHead(const QByteArray& method, const QByteArray& target, const QByteArray& host,
                       qint64 contentLength,
                       const QList<QPair<QByteArray, QByteArray>>& headers = {});
// `value` percent-encoded for a query.
QByteArray encodeQuery(const QString& value);

}  // namespace Http
