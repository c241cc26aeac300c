#pragma once
// The bytes of a transfer connection: frame, header, reply lines. Pure types and functions,
// free of sockets, so the server, the sender and fuzzers share them.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringDecoder>
#include <optional>

namespace Wire {
inline constexpr char kMagic[4] = {'T', 'W', 'X', 'F'};
inline constexpr quint32 kMaxHeaderLength = 1048576;
inline const QByteArray kGo = "GO\n";
inline const QByteArray kNo = "NO\n";
inline const QByteArray kOk = "OK\n";
}  // namespace Wire

// What ended a transfer. The protocol names reasons by code; a detail carries what only this
// occasion knows (a path, the system's description of a network or file error, the number of
// items). The words a user reads are chosen at the edge, from the code.
class TransferError {
public:
    enum class Code {
        declined,         // no "GO": the other device refused, or nobody answered
        timeout,          // the other device could not be reached, or stopped taking data
        badPeerKey,       // the receiver's certificate is not the expected one
        identityChanged,  // the device now shows another key than the one pinned for its name
        closed,           // the connection ended before the transfer was complete
        network,          // the connection failed; detail: the system's description
        remote,           // the receiver answered something other than "OK"
        fileChanged,      // a file changed while it was sent; detail: its path
        readSource,       // nothing to send, or a source cannot be read; detail: path and reason
        writeTarget,      // the receiver cannot write into its save folder; detail: the reason
        tooManyItems,     // the header would be too large to send; detail: the number of items
        cancelled,        // stopped on this side
        stalled,          // the sender went silent in the middle of the contents
        badMagic,         // the connection does not start with the magic
        badHeader,        // the header's length or text is not acceptable
        noIdentity,       // a signed transfer without an identity to sign with
        settingsWrite,    // delivered, but the settings store cannot keep the pinned key
        unanswered,       // the receiver's address took no notice of the connection (a firewall
                          // that drops it, most likely); detail: the port
        busy,             // the receiver closed the connection before its TLS handshake was
                          // through, or never got to it: it has too many connections to answer
        refused,          // the receiver's address refused the connection: nothing listens there
        hostNotFound,     // the name given for the receiver has no address; detail: the name
        cancelledByPeer,  // the other device stopped the transfer on purpose
    };

    // The detail of a send cancelled once its last byte had gone out (its confirmation did not
    // come in time): the receiver may have everything.
    static inline const QString kAfterLastByte = QStringLiteral("after the last byte");
    // The detail of a stall where the sender kept the connection alive with a byte now and then.
    static inline const QString kTrickle = QStringLiteral("trickle");

    explicit TransferError(Code code, QString detail = {})
        : m_code(code), m_detail(std::move(detail)) {}
    Code code() const { return m_code; }
    const QString& detail() const { return m_detail; }
    bool operator==(const TransferError&) const = default;
    // The code's name as written above ("declined"), for logs and tests.
    static const char* codeName(Code code);

private:
    Code m_code;
    QString m_detail;
};

struct FileEntry {
    QString path;
    qint64 size = 0;
    bool isDir = false;

    QJsonObject toJson() const;
    // Fails (nullopt) on a bad entry: not an object, "p" missing/not a string, bad "s".
    static std::optional<FileEntry> fromJson(const QJsonValue& value);
    bool operator==(const FileEntry&) const = default;
};

struct FileHeader {
    qint64 version = 1;
    QString name = QStringLiteral("file");
    qint64 size = 0;
    QString from = QStringLiteral("?");
    std::optional<QList<FileEntry>> files;
    bool batch = false;
    std::optional<QString> cert;  // Base64 of the sender's certificate (TLS only)
    std::optional<QString> sig;   // Base64 of the signature (TLS only)

    // Non-folder entries of `files`, or 1 without `files`.
    int fileCount() const;
    QJsonObject toJson() const;
    // Compact UTF-8 JSON, keys in wire order, optional keys left out.
    QByteArray toBytes() const;
    // Magic, big-endian length and header text in one buffer. The receiver refuses a text
    // longer than Wire::kMaxHeaderLength; a sender checks toBytes().size() first.
    QByteArray frame() const;
    // Reads by the protocol's reading rules; nullopt on a bad header.
    static std::optional<FileHeader> fromJson(const QJsonObject& object);
    // Strict UTF-8, JSON, object, reading rules; nullopt on a bad header.
    static std::optional<FileHeader> fromBytes(const QByteArray& text);
    bool operator==(const FileHeader&) const = default;
};

// Reads the opening frame incrementally from the receiver's side.
class FrameReader {
public:
    enum class Status { needMore, done, badMagic, badHeader };
    // Appends `chunk`. Once Done, further calls return Done and keep the bytes for takeRest().
    Status feed(const QByteArray& chunk);
    Status status() const { return m_status; }
    // Valid once feed() returned Done.
    const FileHeader& header() const {
        Q_ASSERT(m_header);
        return *m_header;
    }
    // Bytes that arrived after the header (content), taken once.
    QByteArray takeRest();
    // Bytes held while the frame is incomplete.
    qsizetype buffered() const { return m_buffer.size(); }
    // Memory the reader holds for them (for tests).
    qsizetype heldCapacity() const { return m_buffer.capacity(); }

private:
    void append(const QByteArray& chunk);

    Status m_status = Status::needMore;
    QByteArray m_buffer;
    qint64 m_headerLength = -1;
    std::optional<FileHeader> m_header;
};

// Splits the receiver's replies into lines on the sender's side: lenient UTF-8, each line
// trimmed, the unfinished rest delivered as a last line when the stream ends.
class ReplyLineReader {
public:
    // What a receiver can make the sender hold: replies are short words, and a send reads at
    // most three of them. A longer line keeps its first kMaxLineBytes; lines beyond
    // kMaxLines waiting to be taken are dropped.
    static constexpr qsizetype kMaxLineBytes = 64 * 1024;
    static constexpr qsizetype kMaxLines = 64;

    void feed(const QByteArray& bytes);
    // Marks the end of the stream: a non-empty unfinished rest becomes a last line.
    void finish();
    bool hasLine() const { return !m_lines.isEmpty(); }
    QString takeLine();
    bool finished() const { return m_finished; }

    static bool isGo(const QString& line) { return line.startsWith(QLatin1String("GO")); }
    static bool isOk(const QString& line) { return line.startsWith(QLatin1String("OK")); }

    // Bytes and lines held (for tests).
    qsizetype heldBytes() const { return m_pending.size(); }
    qsizetype heldLines() const { return m_lines.size(); }

private:
    void addLine(const QByteArray& bytes);

    QByteArray m_pending;  // bytes after the last line feed, at most kMaxLineBytes
    QList<QString> m_lines;
    bool m_finished = false;
};
