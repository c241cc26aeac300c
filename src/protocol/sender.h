#pragma once
// The sending side of a transfer: one sendMany() call is one whole transfer, from listing the
// sources to the receiver's "OK".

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
    };

    // Starts the transfer and returns it at once; `done` reports the outcome, always later from
    // the event loop. Sources are listed now: a header too large for the receiver to take
    // fails with tooManyItems before any connection is made.
    static OutgoingTransfer* sendMany(const QStringList& paths, const QString& host, quint16 port,
                                      const QString& from, ProgressFn onProgress,
                                      const std::optional<QString>& expectedKey, bool waitForGo,
                                      DoneFn done, Options options = {});

    // Appends the entries below `folder` (recursive, symbolic links not followed, ".DS_Store"
    // skipped) to `files` and `contents`. False with *error set when listing fails.
    static bool _walk(const QString& folder, const QString& prefix, QList<FileEntry>& files,
                      QList<ContentRow>& contents, QString* error = nullptr);
};
