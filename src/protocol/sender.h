#pragma once
// The sending side of a transfer: one sendMany() call is one whole transfer, from listing the
// sources to the receiver's "OK".

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "protocol/wire.h"

class Identity;

// A send under way. It deletes itself once it has reported; hold it in a QPointer.
class OutgoingTransfer : public QObject {
    Q_OBJECT
public:
    // Stops at once: the connection is closed, no further byte is written, and the transfer
    // reports TransferError::Code::cancelled. Nothing happens once it has reported.
    virtual void cancel() = 0;
    // The bytes of file contents that the transfer carries. For a text, until the handshake
    // has told whether it goes in the header or as a file, the bytes of its file.
    virtual qint64 totalBytes() const = 0;
    // The extensions that the receiver agreed to in the handshake (none before it, or without
    // TLS): what the transfer uses.
    virtual QStringList agreedWords() const = 0;

signals:
    // The receiver holds `bytes` of the contents from an earlier attempt, checked against our
    // own, and the contents continue after them; 0 when it kept nothing that matches. Emitted
    // once, just before accepted(), by a send whose receiver agreed to resuming. Until then
    // nobody knows what the receiver holds.
    void held(qint64 bytes);
    // The receiver said "GO" (or, with a receiver that does not answer first, the contents
    // began): from here on the transfer only waits for the network.
    void accepted();

protected:
    using QObject::QObject;
};

class FileSender {
public:
    struct ContentRow {
        QString path;  // absolute path of the file to read
        qint64 size;   // length measured when listed; exactly this many bytes are sent
    };
    using ProgressFn = std::function<void(double fraction)>;
    // Called once: nullopt on success ("OK" received), else the failure.
    using DoneFn = std::function<void(const std::optional<TransferError>& error)>;

    struct Options {
        // Signs the header; needed when an expected key is given.
        std::shared_ptr<Identity> identity;
        // The header's "name" when several paths are sent, in the sender's words ("3 items").
        QString batchName;
        // The words of the extensions the receiver advertised (Ext). Anyone can advertise
        // them, so they only say what to offer in the TLS handshake: an extension is used when
        // the receiver, under the expected key, agrees to it there. None, or no expected key
        // (no TLS): the base protocol only.
        QStringList receiverSpeaks = {};
    };

    // Starts the transfer and returns it at once; `done` reports the outcome, always later from
    // the event loop. Sources are listed now: a header too large for the receiver to take
    // fails with tooManyItems before any connection is made. The header itself is made once
    // the handshake has told which extensions the receiver speaks. `hosts` are the receiver's
    // addresses or names, tried in turn (Connector).
    static OutgoingTransfer* sendMany(const QStringList& paths, const QStringList& hosts,
                                      quint16 port, const QString& from, ProgressFn onProgress,
                                      const std::optional<QString>& expectedKey, bool waitForGo,
                                      DoneFn done, Options options);
    static OutgoingTransfer* sendMany(const QStringList& paths, const QStringList& hosts,
                                      quint16 port, const QString& from, ProgressFn onProgress,
                                      const std::optional<QString>& expectedKey, bool waitForGo,
                                      DoneFn done);

    // Sends a text (a note, a link). To a receiver whose handshake agreed to Ext::kText it goes
    // in the header, with no contents; to any other it is an ordinary single file,
    // textFileName() of now, holding the text in UTF-8. An empty text fails with readSource,
    // one longer than Ext::kMaxTextBytes with textTooLong, both before any connection is made.
    static OutgoingTransfer* sendText(const QString& text, const QStringList& hosts, quint16 port,
                                      const QString& from, ProgressFn onProgress,
                                      const std::optional<QString>& expectedKey, bool waitForGo,
                                      DoneFn done, Options options);
    // "Text 2026-12-17 10.24.05.txt" for that local time: no ':', which some disks refuse.
    static QString textFileName(const QDateTime& at);

    // What a send of `paths` carries: the header's name and entries, and the files whose
    // bytes follow, with their total. Nullopt with *error (readSource) when nothing can be
    // sent: no path, a single path that is neither a file nor a folder, or a folder that cannot
    // be listed. In a batch, a path that is neither is left out.
    struct Sources {
        QString name;
        std::optional<QList<FileEntry>> files;
        QList<ContentRow> contents;
        qint64 total = 0;
        std::optional<qint64> mtime;  // the single item's, when times were asked for
    };
    // With `times`, every entry and the single item carry their modification time.
    static std::optional<Sources> listSources(const QStringList& paths, const QString& batchName,
                                              TransferError* error = nullptr, bool times = false);

    // Appends the entries below `folder` (recursive, symbolic links not followed, ".DS_Store"
    // skipped) to `files` and `contents`. False with *error set when listing fails.
    static bool _walk(const QString& folder, const QString& prefix, QList<FileEntry>& files,
                      QList<ContentRow>& contents, QString* error = nullptr, bool times = false);
};
