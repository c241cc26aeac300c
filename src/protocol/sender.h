#pragma once
// The sending side of a transfer: one sendMany() call is one whole transfer, from listing the
// sources to the receiver's "OK".

#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "protocol/wire.h"

class Identity;

class FileSender {
public:
    struct ContentRow {
        QString path;  // absolute path of the file to read
        qint64 size;   // length measured when listed; exactly this many bytes are sent
    };
    using ProgressFn = std::function<void(double fraction)>;
    // Called once: nullopt on success ("OK" received), else the failure.
    using DoneFn = std::function<void(const std::optional<TransferError>& error)>;

    // Starts the transfer and returns at once; `done` reports the outcome. `identity` signs the
    // header when `expectedKey` is given (defaults to Identity::shared()).
    static void sendMany(const QStringList& paths, const QString& host, quint16 port,
                         const QString& from, ProgressFn onProgress,
                         const std::optional<QString>& expectedKey, bool waitForGo, DoneFn done,
                         std::shared_ptr<Identity> identity = nullptr);

    // Appends the entries below `folder` (recursive, symbolic links not followed, ".DS_Store"
    // skipped) to `files` and `contents`. False with *error set when listing fails.
    static bool _walk(const QString& folder, const QString& prefix, QList<FileEntry>& files,
                      QList<ContentRow>& contents, QString* error = nullptr);
};
