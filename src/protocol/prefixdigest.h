#pragma once
// SHA-256 of the first bytes of files, worked out a slice at a time on the event loop: the
// prefix of a large file takes seconds to read, and the app must go on answering meanwhile.
// What is read once is remembered in checkpoints (the digest's state every few MiB, per file,
// for as long as the file keeps its size and time), so that the prefix of a file hashed before,
// or warmed while a send waits to be resumed, comes at once.

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>

class PrefixDigest : public QObject {
    Q_OBJECT
public:
    struct Job {
        QString path;
        qint64 bytes = 0;
    };
    // The digests in the order of `jobs`: 32 bytes each, or empty for a file that could not be
    // read that far. Reported once, from the event loop; nothing after the object is deleted.
    using DoneFn = std::function<void(const QList<QByteArray>& digests)>;

    PrefixDigest(QList<Job> jobs, DoneFn done, QObject* parent = nullptr);
    ~PrefixDigest() override;

    // Reads the prefixes of `jobs` in the background (a slice per turn of the event loop) and
    // keeps checkpoints, so that a later digest of any prefix up to there is quick. At most one
    // warming at a time; a new one replaces the last.
    static void warm(const QList<Job>& jobs);
    // Forgets every checkpoint (for tests and benchmarks).
    static void forget();

    // Bytes read per slice, and the distance between two checkpoints.
    static constexpr qint64 kSlice = 4 * 1024 * 1024;
    static constexpr qint64 kCheckpointEvery = 16 * 1024 * 1024;

private:
    void step();
    bool openCurrent();
    void finishCurrent(const QByteArray& digest);
    void closeCurrent();

    QList<Job> m_jobs;
    DoneFn m_done;
    QList<QByteArray> m_digests;
    qsizetype m_current = 0;
    int m_fd = -1;
    qint64 m_hashed = 0;    // bytes of the current file hashed so far
    void* m_ctx = nullptr;  // EVP_MD_CTX of the current file
    QString m_key;          // the current file's checkpoint key
    QTimer m_tick;
    std::unique_ptr<char[]> m_buffer;  // one slice
};
