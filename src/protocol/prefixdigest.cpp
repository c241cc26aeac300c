#include "protocol/prefixdigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QHash>
#include <QPointer>
#include <algorithm>
#include <cerrno>

namespace {

EVP_MD_CTX* ctxOf(void* p) {
    return static_cast<EVP_MD_CTX*>(p);
}

// The digest's state after `offset` bytes of one file.
struct Checkpoint {
    qint64 offset = 0;
    EVP_MD_CTX* ctx = nullptr;
};

// Checkpoints of every file read, by file (its path, size and time: a file that changed is
// another file). The oldest files go once there are too many.
class Checkpoints {
public:
    static constexpr int kMost = 20000;  // a little over 300 GiB of files, a few MiB of memory

    ~Checkpoints() { clear(); }
    void clear() {
        for (auto& list : m_byFile)
            for (const Checkpoint& c : list) EVP_MD_CTX_free(c.ctx);
        m_byFile.clear();
        m_order.clear();
        m_count = 0;
    }
    // The latest checkpoint at or before `offset`; none when there is none.
    const Checkpoint* best(const QString& key, qint64 offset) const {
        const auto it = m_byFile.constFind(key);
        if (it == m_byFile.cend()) return nullptr;
        const Checkpoint* found = nullptr;
        for (const Checkpoint& c : *it)
            if (c.offset <= offset && (!found || c.offset > found->offset)) found = &c;
        return found;
    }
    void add(const QString& key, qint64 offset, const EVP_MD_CTX* state) {
        QList<Checkpoint>& list = m_byFile[key];
        if (!m_order.contains(key)) m_order.append(key);
        for (const Checkpoint& c : std::as_const(list))
            if (c.offset == offset) return;
        EVP_MD_CTX* copy = EVP_MD_CTX_new();
        if (!copy || EVP_MD_CTX_copy_ex(copy, state) != 1) {
            EVP_MD_CTX_free(copy);
            return;
        }
        list.append(Checkpoint{offset, copy});
        ++m_count;
        while (m_count > kMost && m_order.size() > 1) {
            const QString oldest = m_order.takeFirst();
            for (const Checkpoint& c : m_byFile.take(oldest)) {
                EVP_MD_CTX_free(c.ctx);
                --m_count;
            }
        }
    }

private:
    QHash<QString, QList<Checkpoint>> m_byFile;
    QStringList m_order;
    int m_count = 0;
};

Checkpoints& checkpoints() {
    static Checkpoints all;
    return all;
}

QPointer<PrefixDigest>& warming() {
    static QPointer<PrefixDigest> current;
    return current;
}

}  // namespace

PrefixDigest::PrefixDigest(QList<Job> jobs, DoneFn done, QObject* parent)
    : QObject(parent), m_jobs(std::move(jobs)), m_done(std::move(done)) {
    m_tick.setInterval(0);
    connect(&m_tick, &QTimer::timeout, this, &PrefixDigest::step);
    m_tick.start();
}

PrefixDigest::~PrefixDigest() {
    closeCurrent();
}

void PrefixDigest::warm(const QList<Job>& jobs) {
    delete warming().data();
    warming() = new PrefixDigest(jobs, nullptr);
}

void PrefixDigest::forget() {
    delete warming().data();
    checkpoints().clear();
}

void PrefixDigest::closeCurrent() {
    if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
    if (m_ctx) EVP_MD_CTX_free(ctxOf(std::exchange(m_ctx, nullptr)));
}

// Opens the current job's file where its best checkpoint leaves off. False when the file cannot
// be read that far: its digest is empty.
bool PrefixDigest::openCurrent() {
    const Job& job = m_jobs.at(m_current);
    m_fd = ::open(QFile::encodeName(job.path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (m_fd < 0 || ::fstat(m_fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < job.bytes)
        return false;
    // A file rewritten in place keeps its size and may keep its time (coarse clocks, copies
    // that keep times), but not its change time, nor usually its inode.
    m_key = job.path + QChar(0) + QString::number(st.st_size) + QChar(0) +
            QString::number(st.st_mtim.tv_sec) + u'.' + QString::number(st.st_mtim.tv_nsec) +
            QChar(0) + QString::number(st.st_ino) + QChar(0) + QString::number(st.st_ctim.tv_sec) +
            u'.' + QString::number(st.st_ctim.tv_nsec);
    m_ctx = EVP_MD_CTX_new();
    if (!m_ctx) return false;
    if (const Checkpoint* from = checkpoints().best(m_key, job.bytes)) {
        if (EVP_MD_CTX_copy_ex(ctxOf(m_ctx), from->ctx) != 1) return false;
        m_hashed = from->offset;
    } else {
        if (EVP_DigestInit_ex(ctxOf(m_ctx), EVP_sha256(), nullptr) != 1) return false;
        m_hashed = 0;
    }
    if (m_hashed > 0 && ::lseek(m_fd, m_hashed, SEEK_SET) != m_hashed) return false;
    if (job.bytes > kCheckpointEvery) ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

void PrefixDigest::finishCurrent(const QByteArray& digest) {
    closeCurrent();
    m_digests.append(digest);
    ++m_current;
}

// One slice of reading and hashing, then back to the event loop.
void PrefixDigest::step() {
    if (m_current >= m_jobs.size()) {
        m_tick.stop();
        deleteLater();
        if (auto done = std::exchange(m_done, nullptr)) done(m_digests);
        return;
    }
    if (!m_ctx && !openCurrent()) {
        finishCurrent(QByteArray());
        return;
    }
    const Job& job = m_jobs.at(m_current);
    if (!m_buffer) m_buffer.reset(new char[size_t(kSlice)]);
    char* buffer = m_buffer.get();
    qint64 budget = kSlice;
    while (budget > 0 && m_hashed < job.bytes) {
        // Up to the next checkpoint at most, so that it can be kept.
        const qint64 boundary = (m_hashed / kCheckpointEvery + 1) * kCheckpointEvery;
        const qint64 want = std::min({budget, job.bytes - m_hashed, boundary - m_hashed});
        ssize_t n;
        do n = ::read(m_fd, buffer, size_t(want));
        while (n < 0 && errno == EINTR);
        if (n <= 0) {  // shorter than it was, or unreadable
            finishCurrent(QByteArray());
            return;
        }
        EVP_DigestUpdate(ctxOf(m_ctx), buffer, size_t(n));
        m_hashed += n;
        budget -= n;
        if (m_hashed % kCheckpointEvery == 0) checkpoints().add(m_key, m_hashed, ctxOf(m_ctx));
    }
    if (m_hashed < job.bytes) return;  // more next turn
    checkpoints().add(m_key, m_hashed, ctxOf(m_ctx));
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctxOf(m_ctx), out, &length);
    finishCurrent(QByteArray(reinterpret_cast<const char*>(out), int(length)));
}
