#pragma once
// The bytes of a transfer connection: frame, header, reply lines. Pure types and functions,
// free of sockets, so the server, the sender and fuzzers share them.

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringDecoder>
#include <QStringList>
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
        noSpace,          // the receiver's disk cannot take the transfer; detail: "needed free
                          // item" (bytes, bytes, the item's name)
        fileTooLarge,     // a file is larger than the receiver's file system takes; detail:
                          // "size limit item"
        nameTooLong,      // a name is longer than the receiver's file system takes; detail:
                          // "length limit item"
        diskFull,         // the receiver's disk became full during the transfer
        textTooLong,      // a text longer than is sent (Ext::kMaxTextBytes); detail: its bytes
        receiverStopped,  // the receiving program stopped (not the user): what arrived is kept
        incomplete,       // an item did not land whole under its final name; detail: "expected
                          // found item" (bytes, bytes, the item's name)
        pinWanted,        // the receiver wants a PIN before it answers (none was given)
        pinWrong,         // the receiver refused the PIN given
        busyElsewhere,    // the receiver is busy with another transfer
        unencrypted,      // the receiver speaks only plain HTTP, and that was not allowed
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

// What copies of this app speak beyond the base protocol. A receiver advertises the words it
// knows (TXT "x", comma-separated); a sender that sees them puts the words it shares with the
// receiver in its header ("x") and uses them. Towards a device that advertises none, nothing
// of this is ever sent.
namespace Ext {
// Each file's modification time in the header ("m", milliseconds since the epoch, UTC).
inline const QString kTimes = QStringLiteral("mtime");
// Resuming an interrupted transfer: the receiver offers what it kept, the sender confirms.
inline const QString kResume = QStringLiteral("resume");
// The receiver says why it refuses or fails ("NO {json}", "ERR {json}") and the sender words it.
inline const QString kReasons = QStringLiteral("reason");
// A text (or a link) carried in the header itself ("t"), with no contents: the receiver shows it
// with the question and writes nothing into its save folder.
inline const QString kText = QStringLiteral("text");
// The longest text sent or taken, in bytes of UTF-8.
inline constexpr qsizetype kMaxTextBytes = 64 * 1024;
// Whether `text` can be sent as one: not empty, well-formed, at most kMaxTextBytes of UTF-8.
bool validText(const QString& text);
// Every word this copy knows, as advertised and sent.
QStringList all();
// The advertised value parsed ("a,b" -> {a, b}); unknown words are kept and ignored later.
QStringList parse(const QString& advertised);

// The kept bytes of one file that a receiver offers to continue from: its index among the
// header's files (content order), how many bytes it holds, and the SHA-256 of those bytes.
struct Held {
    int index = -1;
    qint64 bytes = 0;
    QByteArray sha256;  // 32 bytes
    bool operator==(const Held&) const = default;
};
// "GO R <length>\n" then <length> bytes of JSON: the offer that follows a go-ahead when the
// receiver kept something of an earlier attempt of the same transfer.
QByteArray offer(const QList<Held>& held);
// The length from an offer line ("GO R 123"); nullopt when the line is a plain "GO".
std::optional<qsizetype> offerLength(const QString& goLine);
std::optional<QList<Held>> parseOffer(const QByteArray& json);
// Largest offer a sender takes.
inline constexpr qsizetype kMaxOffer = 16 * 1024 * 1024;

// The sender's answer to an offer, before the contents: "TWXR", a big-endian length and JSON:
// for each file it continues, its index and where its bytes start. Files not named start at 0.
inline constexpr char kPlanMagic[4] = {'T', 'W', 'X', 'R'};
QByteArray planFrame(const QList<QPair<int, qint64>>& startAt);
std::optional<QList<QPair<int, qint64>>> parsePlan(const QByteArray& json);

// Why a receiver refuses before "GO" or fails during the contents, for a sender that knows the
// words: "NO {json}" and "ERR {json}". Kept apart from TransferError so that the base protocol's
// replies stay as they are.
struct Reason {
    // stopped: the receiving program stopped and keeps what arrived; cannotSave: the save
    // folder cannot be written (item: the system's words); incomplete: an item is not whole
    // under its final name.
    enum class Kind {
        noSpace,
        fileTooLarge,
        nameTooLong,
        diskFull,
        stopped,
        cannotSave,
        incomplete,
        unknown
    };
    Kind kind = Kind::unknown;
    QString item;       // the item or file concerned
    qint64 needed = 0;  // bytes (noSpace, incomplete), the file's size (fileTooLarge), name length
    qint64 limit = 0;   // bytes free, largest file, longest name, bytes found (incomplete)
    // A name's length counted in characters (UTF-16 code units, as FAT, exFAT and NTFS count
    // them) rather than in bytes of UTF-8.
    bool characters = false;
};
QByteArray refusalLine(const Reason& reason);  // "NO {...}\n"
// The failure a reason stands for; its detail holds the numbers and the item, one per line.
TransferError errorOf(const Reason& reason);
QByteArray failureLine(const Reason& reason);  // "ERR {...}\n"
// The reason in a reply line ("NO {...}" or "ERR {...}"); nullopt for any other line, and for
// one whose numbers are not whole numbers from 0 to 2^53 (nothing a disk holds is larger).
std::optional<Reason> parseReason(const QString& line);
}  // namespace Ext

struct FileEntry {
    QString path;
    qint64 size = 0;
    bool isDir = false;
    // Modification time in milliseconds since the epoch ("m"); sent only to a receiver that
    // knows it (Ext::kTimes).
    std::optional<qint64> mtime = std::nullopt;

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
    // Extensions, written after the keys above and only to a receiver that knows them: the
    // single file's modification time ("m") and the words the sender speaks ("x").
    std::optional<qint64> mtime;
    QStringList features;
    // A text sent in place of files ("t", Ext::kText): the header then announces no contents.
    // A header that carries one that is not Ext::validText, or together with contents, is bad.
    std::optional<QString> text;
    bool speaks(const QString& word) const { return features.contains(word); }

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
    // The header's text as it came (valid once feed() returned Done).
    const QByteArray& text() const { return m_text; }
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
    QByteArray m_text;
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
    const QString& nextLine() const { return m_lines.first(); }  // only while hasLine()
    bool finished() const { return m_finished; }

    static bool isGo(const QString& line) { return line.startsWith(QLatin1String("GO")); }
    static bool isOk(const QString& line) { return line.startsWith(QLatin1String("OK")); }

    // Bytes and lines held (for tests).
    qsizetype heldBytes() const { return m_pending.size(); }
    qsizetype heldLines() const { return m_lines.size(); }

    // A sender that asked to resume: an offer line ("GO R <length>") is followed by that many
    // bytes, which are kept whole (not split into lines) until takeOffer().
    void acceptOffers() { m_offers = true; }
    // Whether the bytes of the last offer line are all in (when one came).
    bool offerComplete() const { return m_offerLength >= 0 && m_offer.size() >= m_offerLength; }
    QByteArray takeOffer();

private:
    void addLine(const QByteArray& bytes);

    QByteArray m_pending;  // bytes after the last line feed, at most kMaxLineBytes
    QList<QString> m_lines;
    bool m_finished = false;
    bool m_offers = false;
    qsizetype m_offerLength = -1;  // the bytes of the offer being read, -1 when none
    QByteArray m_offer;
};
