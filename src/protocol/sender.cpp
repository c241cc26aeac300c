#include "protocol/sender.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/channel.h"
#include "protocol/connector.h"
#include "protocol/identity.h"
#include "protocol/names.h"
#include "protocol/prefixdigest.h"
#include "util/errnotext.h"
#include "util/timing.h"

namespace {

constexpr int kConnectLimitMs = 15000;    // TCP connect, host lookup included
constexpr int kHandshakeLimitMs = 15000;  // TLS handshake, after the TCP connect
constexpr int kGoLimitMs = 90000;         // first reply line when waiting for "GO"
constexpr int kReplyLimitMs = 60000;      // each reply line after the contents
// The rest of an offer to continue ("GO R <length>" and its bytes) once its line has come.
constexpr int kOfferLimitMs = 60000;
constexpr qint64 kPieceSize = 1048576;  // largest piece read from a file at once
// Contents that the receiver stops taking: this long without a byte accepted is a receiver that
// has gone. A send that does not wait for "GO" has its first contents held back by a receiver
// whose user is still deciding (up to a minute from the header's arrival), so until kGoLimitMs
// have passed since the header was sent no stall ends it: the same allowance as for a reply
// to a send that waits.
constexpr int kStallLimitMs = 30000;
// A send stopped here says goodbye to the receiver; this long at most.
constexpr int kLeaveLimitMs = 2000;
// A send cancelled after its last byte waits this long for the receiver's confirmation.
constexpr int kLateCancelMs = 2000;

QString lastComponent(QString path) {
    while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) path.chop(1);
    return path.section(QLatin1Char('/'), -1);
}

// The extensions of `words` that this copy speaks too, in its own order.
QStringList sharedWords(const QStringList& words) {
    QStringList speaks;
    for (const QString& word : Ext::all())
        if (words.contains(word)) speaks.append(word);
    // Resuming needs the times: they tell a file that changed from the one the receiver kept.
    if (!speaks.contains(Ext::kTimes)) speaks.removeAll(Ext::kResume);
    return speaks;
}

// What a send carries, made before connecting: the sources as listed (with their times when
// the receiver may agree to them), or a text. Its header is made once the handshake has told
// which extensions the receiver speaks.
struct Payload {
    // The base protocol's header of the sources: version, name, size, sender, entries with
    // their times, and the signature when a key is expected.
    FileHeader header;
    QList<FileSender::ContentRow> contents;
    std::optional<QString> text;  // a text in place of the sources (none listed yet)

    // The header for a receiver that agreed to `words`: extensions it did not agree to leave
    // no trace, so that a receiver of the base protocol sees exactly the base header.
    FileHeader headerFor(const QStringList& words) const {
        FileHeader out = header;
        if (text && words.contains(Ext::kText)) {
            out.size = 0;
            out.text = text;
            out.features = words;
            return out;
        }
        out.features = words;
        out.features.removeAll(Ext::kText);  // files, not a text
        if (!words.contains(Ext::kTimes)) {
            out.mtime.reset();
            if (out.files)
                for (FileEntry& entry : *out.files) entry.mtime.reset();
        }
        return out;
    }
};

// One running transfer: connects, sends the frame, waits for the go-ahead, streams the contents
// piece by piece and waits for the confirmation. Deletes itself once `done` has been called.
class SendJob : public OutgoingTransfer {
public:
    // Checking: the receiver offered what it kept of an earlier attempt; our own bytes are
    // compared with it before the contents.
    enum class Phase { idle, connecting, handshake, waitGo, checking, contents, confirm, finished };

    // `wanted`: the extensions to offer in the handshake (none: the base protocol only).
    SendJob(Payload payload, QStringList wanted, std::optional<QString> expectedKey, bool waitForGo,
            FileSender::ProgressFn onProgress, FileSender::DoneFn done)
        : m_payload(std::move(payload)),
          m_wanted(std::move(wanted)),
          m_total(m_payload.text ? m_payload.text->toUtf8().size() : m_payload.header.size),
          m_expectedKey(std::move(expectedKey)),
          m_waitForGo(waitForGo),
          m_onProgress(std::move(onProgress)),
          m_done(std::move(done)) {
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] { onTimeout(); });
    }
    ~SendJob() override { closeRow(); }  // one that ends with its owner, never finished

    // Reports `error` from the event loop, without any connection.
    static SendJob* failSoon(FileSender::DoneFn done, TransferError error) {
        auto* job = new SendJob({}, {}, std::nullopt, false, nullptr, std::move(done));
        job->setParent(QCoreApplication::instance());
        QTimer::singleShot(0, job, [job, error] { job->finish(error); });
        return job;
    }

    // Stopped here on purpose: the other side is told so by the connection's orderly end. Once
    // the last byte is out, the receiver's confirmation is waited for a moment still: a transfer
    // that it confirms was delivered, whatever the user pressed.
    void cancel() override {
        if (m_phase == Phase::finished) return;
        if (m_phase == Phase::confirm) {
            if (m_cancelling) return;
            m_cancelling = true;
            const qint64 left = m_timer.remainingTime();
            if (left < 0 || left > Timing::ms(kLateCancelMs))
                m_timer.start(Timing::ms(kLateCancelMs));
            return;
        }
        if (m_socket && m_socket->state() == Channel::State::open) {
            QObject::disconnect(m_socket, nullptr, this, nullptr);
            m_socket->setParent(QCoreApplication::instance());
            m_socket->leave(Timing::ms(kLeaveLimitMs));
            m_socket = nullptr;
        }
        finish(TransferError(TransferError::Code::cancelled));
    }

    void start(const QStringList& hosts, quint16 port) {
        m_connector = new Connector(this);
        connect(m_connector, &Connector::connected, this, [this](int fd) { onConnected(fd); });
        connect(m_connector, &Connector::failed, this,
                [this, hosts, port](Connector::Failure failure, const QString&) {
                    if (m_phase != Phase::connecting) return;
                    // Silence is what a firewall that drops the port looks like.
                    finish(Connector::error(failure, hosts, port));
                });
        m_phase = Phase::connecting;
        m_connector->start(hosts, port, Timing::ms(kConnectLimitMs));
    }

    // Ends the transfer: stops the timer and the socket at once, closes the file, reports once.
    void finish(std::optional<TransferError> error) {
        if (m_phase == Phase::finished) return;
        // Cut off by the network: what was sent is read again meanwhile, so that a new attempt
        // checks what the receiver kept of it at once.
        if (error && m_phase == Phase::contents && m_speaks.contains(Ext::kResume) &&
            (error->code() == TransferError::Code::closed ||
             error->code() == TransferError::Code::network ||
             error->code() == TransferError::Code::timeout))
            warmWhatWasSent();
        m_phase = Phase::finished;
        delete m_checking.data();
        m_timer.stop();
        if (m_connector) m_connector->abort();
        if (m_socket) {
            QObject::disconnect(m_socket, nullptr, this, nullptr);
            m_socket->abort();
        }
        closeRow();
        m_piece.clear();
        m_pieceSize = 0;
        deleteLater();
        if (auto done = std::move(m_done)) done(error);
    }

private:
    void fail(TransferError::Code code, const QString& detail = {}) {
        finish(TransferError(code, detail));
    }

    void onConnected(int fd) {
        if (m_phase != Phase::connecting) {
            ::close(fd);
            return;
        }
        if (m_expectedKey) {
            QString error;
            auto tls = tlsClient(&error);
            if (!tls) {
                ::close(fd);
                fail(TransferError::Code::network, error);
                return;
            }
            // Nothing is trusted but the receiver's own certificate, known by its fingerprint:
            // another one fails the handshake itself, before a byte of the header is sent. The
            // stream asks once more when the handshake completes, before it reports it.
            const QString key = *m_expectedKey;
            m_socket = new Channel(
                fd, tls, false,
                [key](const QByteArray& der) { return Identity::fingerprintOf(der) == key; }, 0,
                this);
            // What the receiver advertised is only a hint of what to offer: the extensions
            // used are those its handshake, under the pinned key, agrees to.
            m_socket->offerProtocols(Channel::offerFor(m_wanted));
            connect(m_socket, &Channel::encrypted, this, [this] { onEncrypted(); });
            m_phase = Phase::handshake;
            m_timer.start(Timing::ms(kHandshakeLimitMs));
        } else {
            m_socket = new Channel(fd, this);
        }
        connect(m_socket, &Channel::bytesWritten, this, [this] { onBytesWritten(); });
        connect(m_socket, &Channel::readyRead, this, [this] { onReadyRead(); });
        connect(m_socket, &Channel::readChannelFinished, this, [this] { onPeerFinished(); });
        connect(m_socket, &Channel::errorOccurred, this, [this] { onSocketFailed(); });
        // Without TLS nothing the receiver says of itself can be trusted: the base protocol.
        if (!m_expectedKey) sendFrame({});
    }

    // One client context for every send of the process.
    static std::shared_ptr<TlsContext> tlsClient(QString* error) {
        static std::weak_ptr<TlsContext> shared;
        std::shared_ptr<TlsContext> tls = shared.lock();
        if (!tls) {
            tls = TlsContext::client(error);
            shared = tls;
        }
        return tls;
    }

    void onEncrypted() {
        if (m_phase != Phase::handshake) return;
        sendFrame(sharedWords(m_socket->agreedWords(Channel::offerFor(m_wanted))));
    }

    // Makes the header for a receiver that agreed to `words` and sends it.
    void sendFrame(const QStringList& words) {
        m_timer.stop();
        m_speaks = words;
        std::optional<TransferError> error;
        const QByteArray frame = makeFrame(&error);
        if (error) {
            finish(*error);
            return;
        }
        if (m_speaks.contains(Ext::kResume)) m_reader.acceptOffers();
        if (m_socket->write(frame) != frame.size()) {
            fail(TransferError::Code::network, m_socket->errorString());
            return;
        }
        m_sinceFrame.start();
        if (m_waitForGo) {
            m_phase = Phase::waitGo;
            m_timer.start(Timing::ms(kGoLimitMs));
            takeLines();
        } else {
            startContents();
        }
    }

    // The frame of the header for m_speaks; its contents and total follow from it. A text that
    // cannot go in the header becomes a file of its own, kept in a private folder that goes
    // with the send.
    QByteArray makeFrame(std::optional<TransferError>* error) {
        using Code = TransferError::Code;
        if (m_payload.text && !m_speaks.contains(Ext::kText) && m_payload.contents.isEmpty()) {
            const QByteArray utf8 = m_payload.text->toUtf8();
            m_textFolder = std::make_unique<QTemporaryDir>(
                QDir::tempPath() + QStringLiteral("/tidewright-text-XXXXXX"));
            QFile file(m_textFolder->filePath(m_payload.header.name));
            if (!m_textFolder->isValid() || !file.open(QIODevice::WriteOnly) ||
                file.write(utf8) != utf8.size() || !file.flush()) {
                *error = TransferError(Code::readSource, file.errorString());
                return {};
            }
            file.close();
            TransferError listError(Code::readSource);
            const std::optional<FileSender::Sources> sources =
                FileSender::listSources({file.fileName()}, {}, &listError, true);
            if (!sources) {
                *error = listError;
                return {};
            }
            m_payload.header.size = sources->total;
            m_payload.header.mtime = sources->mtime;
            m_payload.contents = sources->contents;
        }
        const FileHeader header = m_payload.headerFor(m_speaks);
        QByteArray frame = header.frame();
        // Checked before connecting with every extension that could be agreed; fewer make a
        // shorter header.
        if (frame.size() - 8 > qsizetype(Wire::kMaxHeaderLength)) {
            *error = TransferError(Code::tooManyItems,
                                   QString::number(header.files ? header.files->size() : 1));
            return {};
        }
        if (!header.text) m_contents = m_payload.contents;
        m_total = header.size;
        m_startAt = QList<qint64>(m_contents.size(), 0);
        return frame;
    }

    void onReadyRead() {
        if (m_phase == Phase::finished) return;
        m_reader.feed(m_socket->readAll());
        // While the offer is checked and the contents go, a receiver that knows the words says
        // why it stops ("ERR"); no other line is due before the confirmation.
        if ((m_phase == Phase::checking || m_phase == Phase::contents) &&
            m_speaks.contains(Ext::kReasons) && m_reader.hasLine())
            if (const auto reason = Ext::parseReason(m_reader.nextLine())) {
                finish(Ext::errorOf(*reason));
                return;
            }
        if (m_phase == Phase::checking) {
            checkOffer();
            return;
        }
        takeLines();
    }

    // The connection failed or ended before the receiver could confirm: the reason it gave
    // before it went, when it gave one ("ERR {...}" with a full disk, then its end, often a
    // reset while we were still writing), else `error`.
    void cutOff(const TransferError& error) {
        if (m_speaks.contains(Ext::kReasons)) {
            m_reader.feed(m_socket->readAll());
            m_reader.finish();
            while (m_reader.hasLine())
                if (const auto reason = Ext::parseReason(m_reader.takeLine())) {
                    finish(Ext::errorOf(*reason));
                    return;
                }
        }
        finish(error);
    }

    // The connection failed (a reset, a broken pipe, a TLS error).
    void onSocketFailed() {
        switch (m_phase) {
            case Phase::idle:
            case Phase::finished:
                return;
            case Phase::connecting:
                fail(TransferError::Code::timeout);
                return;
            case Phase::handshake:
                handshakeFailed();
                return;
            case Phase::contents:
                if (m_socket->peerSaidGoodbye())
                    cutOff(TransferError(TransferError::Code::cancelledByPeer));
                else
                    cutOff(TransferError(TransferError::Code::network, m_socket->errorString()));
                return;
            case Phase::waitGo:
            case Phase::confirm:
                endOfReplies();
                return;
            case Phase::checking:
                cutOff(TransferError(TransferError::Code::closed));
                return;
        }
    }

    // Only a certificate whose key differs is a failure of identity. A receiver that closes
    // before the handshake is through (or never gets to it) has too many connections to answer
    // now; any other TLS failure is a network error.
    void handshakeFailed() {
        switch (m_socket->handshakeFailure()) {
            case Channel::HandshakeFailure::certificate:
                fail(TransferError::Code::badPeerKey);
                return;
            case Channel::HandshakeFailure::peerGone:
            case Channel::HandshakeFailure::timedOut:
                fail(TransferError::Code::busy);
                return;
            case Channel::HandshakeFailure::none:
            case Channel::HandshakeFailure::other:
                break;
        }
        fail(TransferError::Code::network, m_socket->errorString());
    }

    // The receiver has finished sending: no reply comes after what has arrived.
    void onPeerFinished() {
        switch (m_phase) {
            case Phase::handshake:
                fail(TransferError::Code::busy);
                return;
            case Phase::contents:
                // It can no longer confirm what it is being sent: it stopped on purpose (its
                // TLS goodbye) or went away.
                cutOff(TransferError(m_socket->peerSaidGoodbye()
                                         ? TransferError::Code::cancelledByPeer
                                         : TransferError::Code::closed));
                return;
            case Phase::waitGo:
            case Phase::confirm:
                endOfReplies();
                return;
            case Phase::checking:
                cutOff(TransferError(TransferError::Code::closed));
                return;
            default:
                return;
        }
    }

    // The line stream ends; whatever arrived before still counts.
    void endOfReplies() {
        m_reader.feed(m_socket->readAll());
        m_reader.finish();
        takeLines();
    }

    void onBytesWritten() {
        if (m_phase != Phase::contents) return;
        m_takenAt = m_sinceFrame.elapsed();
        pump();
    }

    // When the receiver has taken nothing for long enough, in m_sinceFrame's time. Progress
    // only moves m_takenAt; the timer looks at it when it fires, so sending costs no timer work.
    qint64 stallDeadline() const {
        const qint64 deadline = m_takenAt + Timing::ms(kStallLimitMs);
        return m_waitForGo ? deadline : std::max<qint64>(deadline, Timing::ms(kGoLimitMs));
    }

    void onTimeout() {
        switch (m_phase) {
            case Phase::connecting:
                fail(TransferError::Code::timeout);
                return;
            case Phase::handshake:
                fail(TransferError::Code::busy);  // connected, but not answered
                return;
            case Phase::confirm:
                if (m_cancelling) {
                    finish(TransferError(TransferError::Code::cancelled,
                                         TransferError::kAfterLastByte));
                    return;
                }
                answer(QString());  // no line in time reads as the empty line
                return;
            case Phase::waitGo:
                // Nobody answered there in time: not a refusal, and said apart from one.
                fail(TransferError::Code::declined, TransferError::kNoAnswer);
                return;
            case Phase::checking:
                // The offer did not come whole in time (the timer does not run while our own
                // files are read to compare).
                if (!m_checking) fail(TransferError::Code::timeout);
                return;
            case Phase::contents: {
                const qint64 left = stallDeadline() - m_sinceFrame.elapsed();
                if (left > 0) {
                    m_timer.start(int(left));
                    return;
                }
                fail(TransferError::Code::timeout);  // the receiver stopped taking data
                return;
            }
            default:
                return;
        }
    }

    // Hands the next available reply line (or the empty line once the stream has ended) to the
    // phase that waits for one.
    void takeLines() {
        while (m_phase == Phase::waitGo || m_phase == Phase::confirm) {
            if (m_reader.hasLine()) {
                answer(m_reader.takeLine());
            } else if (m_reader.finished() && m_phase == Phase::waitGo) {
                // Gone before it answered: no refusal, and said apart from one.
                m_timer.stop();
                fail(TransferError::Code::declined, TransferError::kEndedUnanswered);
            } else if (m_reader.finished()) {
                answer(QString());
            } else {
                return;
            }
        }
    }

    void answer(const QString& line) {
        if (m_phase == Phase::waitGo) {
            m_timer.stop();
            if (!ReplyLineReader::isGo(line)) {
                // Refused for a reason that the receiver tells (its disk), or just refused.
                if (m_speaks.contains(Ext::kReasons))
                    if (const auto reason = Ext::parseReason(line)) {
                        finish(Ext::errorOf(*reason));
                        return;
                    }
                fail(TransferError::Code::declined);
                return;
            }
            if (m_speaks.contains(Ext::kResume) && Ext::offerLength(line)) {
                m_phase = Phase::checking;
                m_timer.start(Timing::ms(kOfferLimitMs));
                checkOffer();
                return;
            }
            startContents();
        } else if (m_phase == Phase::confirm) {
            if (ReplyLineReader::isGo(line) && !m_skippedGo) {
                m_skippedGo = true;
                if (!m_cancelling) m_timer.start(Timing::ms(kReplyLimitMs));
                return;
            }
            m_timer.stop();
            // A receiver that knows the words says why it did not take everything, even when
            // the line comes after our last byte (its disk filled with what was on its way).
            if (m_speaks.contains(Ext::kReasons))
                if (const auto reason = Ext::parseReason(line)) {
                    finish(Ext::errorOf(*reason));
                    return;
                }
            if (ReplyLineReader::isOk(line))
                finish(std::nullopt);
            else if (m_cancelling)
                finish(
                    TransferError(TransferError::Code::cancelled, TransferError::kAfterLastByte));
            else if (!line.isEmpty())
                fail(TransferError::Code::remote);
            else if (m_socket->peerSaidGoodbye())  // it stopped before it had everything
                fail(TransferError::Code::cancelledByPeer);
            else
                fail(TransferError::Code::closed);
        }
    }

    qint64 totalBytes() const override { return m_total; }
    QStringList agreedWords() const override { return m_speaks; }

    // The receiver kept part of an earlier attempt: each prefix it offers is compared with our
    // own bytes (its SHA-256), and where they agree the file continues there; any other file is
    // sent whole. Never a splice of bytes that were not checked.
    void checkOffer() {
        if (m_checking || !m_reader.offerComplete()) return;  // at work, or more to come
        m_timer.stop();  // reading our own files is not the receiver's time
        const auto offer = Ext::parseOffer(m_reader.takeOffer());
        if (!offer) {
            fail(TransferError::Code::remote);
            return;
        }
        QList<PrefixDigest::Job> jobs;
        QList<Ext::Held> asked;
        // One prefix per file is read and compared, the first offered: a receiver keeps one
        // part of each file, and a list of many lengths for one file would have us read it
        // again and again.
        QSet<int> offered;
        for (const Ext::Held& held : *offer) {
            if (held.index >= m_contents.size() || held.bytes <= 0 ||
                held.bytes > m_contents[held.index].size || offered.contains(held.index))
                continue;
            offered.insert(held.index);
            jobs.append({m_contents[held.index].path, held.bytes});
            asked.append(held);
        }
        m_checking = new PrefixDigest(
            jobs,
            [this, asked](const QList<QByteArray>& digests) {
                if (m_phase != Phase::checking) return;
                QList<QPair<int, qint64>> plan;
                for (qsizetype i = 0; i < asked.size(); ++i) {
                    if (digests.value(i) != asked[i].sha256) continue;
                    plan.append({asked[i].index, asked[i].bytes});
                    m_startAt[asked[i].index] = asked[i].bytes;
                }
                if (m_socket->write(Ext::planFrame(plan)) < 0) {
                    fail(TransferError::Code::network, m_socket->errorString());
                    return;
                }
                startContents();
            },
            this);
    }

    // Reads again, in the background, the prefixes of the files that went out, so that their
    // digests are at hand when a new attempt is offered what the receiver kept.
    void warmWhatWasSent() {
        QList<PrefixDigest::Job> jobs;
        qint64 left = m_sent + m_pieceSize;
        for (int row = 0; row < m_contents.size() && left > 0; ++row) {
            const qint64 sent = std::min(m_contents[row].size, left);
            left -= sent;
            if (sent > 0) jobs.append({m_contents[row].path, sent});
        }
        if (!jobs.isEmpty()) PrefixDigest::warm(jobs);
    }

    void startContents() {
        qint64 there = 0;
        for (qint64 start : std::as_const(m_startAt)) there += start;
        // What the receiver holds of an earlier attempt is known now, and only now.
        if (m_speaks.contains(Ext::kResume)) {
            emit held(there);
            if (m_phase == Phase::finished) return;  // cancelled by someone listening
        }
        emit accepted();
        if (m_phase == Phase::finished) return;
        m_phase = Phase::contents;
        m_row = -1;
        m_takenAt = m_sinceFrame.elapsed();
        m_timer.start(int(stallDeadline() - m_takenAt));
        // What the receiver has already counts as sent.
        if (there > 0) {
            m_sent = there;
            if (m_onProgress) m_onProgress(m_total > 0 ? double(m_sent) / double(m_total) : 1.0);
            if (m_phase != Phase::contents) return;
        }
        pump();
    }

    // Feeds the socket one piece at a time: the whole piece is queued (the socket shares it,
    // no copy), and once it has been handed to the system entirely, progress is reported and
    // the next piece is read into the same memory.
    void pump() {
        if (m_pumping) return;  // a write that reports progress at once lands here
        m_pumping = true;
        pumpLoop();
        m_pumping = false;
    }

    void pumpLoop() {
        while (m_phase == Phase::contents) {
            if (m_socket->bytesToWrite() > 0) return;  // the piece (or the header) is on its way
            if (m_pieceSize > 0) {
                m_sent += m_pieceSize;
                m_pieceSize = 0;
                if (m_onProgress)
                    m_onProgress(m_total > 0 ? double(m_sent) / double(m_total) : 1.0);
                continue;  // the callback may have ended the transfer
            }
            if (m_stopReading) {  // what was read before it is on its way by now
                fail(m_stopReading->code(), m_stopReading->detail());
                return;
            }
            if (!readPiece()) return;
            if (m_socket->write(m_piece) != m_piece.size()) {
                cutOff(TransferError(TransferError::Code::network, m_socket->errorString()));
                return;
            }
            // Encrypted and passed to the system now; what it does not take yet follows as the
            // connection drains. Time spent reading the file is not the receiver's.
            m_takenAt = m_sinceFrame.elapsed();
            m_socket->flush();
        }
    }

    // Reads the next piece: up to kPieceSize bytes of content, from as many files as it takes,
    // so small files travel together rather than one send each. Enters the confirmation once
    // every file is sent. A file that cannot be read ends the transfer once the files before it
    // in the piece are sent. False when nothing is to be sent.
    bool readPiece() {
        // One byte more than a piece, for the read that tells a file's end (see readRow).
        m_piece.resize(kPieceSize + 1);
        qint64 filled = 0;
        while (filled < kPieceSize) {
            if (m_rowLeft == 0 && !openNextRow()) {
                if (m_stopReading || filled > 0) break;  // a failure, or the last piece
                closeRow();
                m_phase = Phase::confirm;
                m_timer.start(Timing::ms(kReplyLimitMs));
                takeLines();
                return false;
            }
            const qint64 got = readRow(m_piece.data() + filled, kPieceSize - filled);
            if (got < 0) break;
            filled += got;
        }
        if (filled == 0) {  // a failure, with nothing before it to send
            fail(m_stopReading->code(), m_stopReading->detail());
            return false;
        }
        m_piece.resize(filled);
        m_pieceSize = filled;
        return true;
    }

    // Opens the next file with content. False once there is none, or on a failure (kept in
    // m_stopReading).
    bool openNextRow() {
        closeRow();
        while (++m_row < m_contents.size()) {
            const FileSender::ContentRow& row = m_contents[m_row];
            if (row.size <= 0) continue;  // an empty file sends nothing and is not opened
            // Not blocking: a path that has become a pipe since it was listed fails below
            // instead of waiting for a writer.
            m_fd =
                ::open(QFile::encodeName(row.path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            struct stat st;
            if (m_fd < 0 || ::fstat(m_fd, &st) != 0) {
                readFailed(errno);
                return false;
            }
            if (!S_ISREG(st.st_mode) || st.st_size != row.size) {
                m_stopReading = TransferError(TransferError::Code::fileChanged, row.path);
                return false;
            }
            // Large files are read ahead further by the system.
            if (row.size > kPieceSize) ::posix_fadvise(m_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            // A file the receiver has part of continues where that ends.
            const qint64 start = m_startAt[m_row];
            if (start >= row.size) {
                closeRow();
                continue;
            }
            if (start > 0 && ::lseek(m_fd, start, SEEK_SET) != start) {
                readFailed(errno);
                return false;
            }
            m_rowLeft = row.size - start;
            return true;
        }
        return false;
    }

    void closeRow() {
        if (m_fd >= 0) ::close(std::exchange(m_fd, -1));
        m_rowLeft = 0;
    }

    // Reads up to `room` bytes of the current file into `into` (which has one byte more). The
    // read that takes a file's last bytes asks for one more: a short read is the file's end,
    // and a byte beyond the listed length means the file grew, which would arrive cut, so the
    // transfer stops before the receiver could complete it. -1 on a failure (kept in
    // m_stopReading).
    qint64 readRow(char* into, qint64 room) {
        const bool last = m_rowLeft <= room;
        const qint64 want = std::min(room, m_rowLeft);
        const qint64 ask = last ? want + 1 : want;
        qint64 got = 0;
        while (got < ask) {
            const ssize_t n = ::read(m_fd, into + got, size_t(ask - got));
            if (n < 0) {
                if (errno == EINTR) continue;
                readFailed(errno);
                return -1;
            }
            if (n == 0) break;  // the end of the file
            got += n;
            if (last && got >= want && n < ask - (got - n)) break;  // short: the end
        }
        if (got != want) {  // shorter or longer than listed
            m_stopReading = TransferError(TransferError::Code::fileChanged, m_contents[m_row].path);
            return -1;
        }
        m_rowLeft -= got;
        if (m_rowLeft == 0) closeRow();
        return got;
    }

    void readFailed(int err) {
        m_stopReading =
            TransferError(TransferError::Code::readSource,
                          QStringLiteral("%1 (%2)").arg(m_contents[m_row].path, errnoText(err)));
    }

    Payload m_payload;
    QStringList m_wanted;  // the extensions offered in the handshake
    QList<FileSender::ContentRow> m_contents;
    qint64 m_total;
    std::unique_ptr<QTemporaryDir> m_textFolder;  // a text's file, when it goes as one
    std::optional<QString> m_expectedKey;
    bool m_waitForGo;
    FileSender::ProgressFn m_onProgress;
    FileSender::DoneFn m_done;
    QStringList m_speaks;     // the extensions this transfer uses, once the handshake agreed
    QList<qint64> m_startAt;  // where each file's bytes start (what the receiver kept)
    QPointer<PrefixDigest> m_checking;

    Phase m_phase = Phase::idle;
    QTimer m_timer;
    Connector* m_connector = nullptr;  // while connecting
    Channel* m_socket = nullptr;       // once connected
    ReplyLineReader m_reader;
    bool m_skippedGo = false;
    bool m_cancelling = false;   // cancelled after the last byte: waiting for "OK" a moment
    QElapsedTimer m_sinceFrame;  // started when the header went out
    qint64 m_takenAt = 0;        // m_sinceFrame's time of the receiver's last progress

    int m_row = -1;
    qint64 m_rowLeft = 0;    // bytes of the current file still to read
    int m_fd = -1;           // the file being read
    QByteArray m_piece;      // the current piece; its memory is kept for the next one
    qint64 m_pieceSize = 0;  // bytes of the piece being sent, 0 when none is
    qint64 m_sent = 0;       // bytes of completed pieces
    // Why reading stopped; the transfer ends with it once what was read before is sent.
    std::optional<TransferError> m_stopReading;
    bool m_pumping = false;
};

// Appends `dir` (an absolute path, `rel` its path below the walked folder, empty at the top)
// to the lists, depth first in the order the file system lists entries.
qint64 mtimeMs(const struct stat& st) {
    return qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

bool walkDir(const QString& dir, const QString& rel, const QString& prefix, QList<FileEntry>& files,
             QList<FileSender::ContentRow>& contents, QString* error, bool times) {
    const QByteArray native = QFile::encodeName(dir);
    DIR* handle = ::opendir(native.constData());
    if (!handle) {
        if (error) *error = QStringLiteral("%1: %2").arg(dir, errnoText(errno));
        return false;
    }
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(handle);
        if (!entry) {
            if (errno != 0) {
                if (error) *error = QStringLiteral("%1: %2").arg(dir, errnoText(errno));
                ok = false;
            }
            break;
        }
        const QByteArray nativeName(entry->d_name);
        if (nativeName == "." || nativeName == "..") continue;
        const QString name = QFile::decodeName(nativeName);
        if (name == QLatin1String(".DS_Store")) continue;
        const QString full = dir + QLatin1Char('/') + name;
        const QString relPath = rel.isEmpty() ? name : rel + QLatin1Char('/') + name;
        const QString entryPath = prefix.isEmpty() ? relPath : prefix + QLatin1Char('/') + relPath;

        struct stat st;  // looked up from the open folder, not from the root again
        if (::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (error) *error = QStringLiteral("%1: %2").arg(full, errnoText(errno));
            ok = false;
            break;
        }
        const std::optional<qint64> mtime = times ? std::optional(mtimeMs(st)) : std::nullopt;
        if (S_ISDIR(st.st_mode)) {
            files.append(FileEntry{entryPath, 0, true, mtime});
            if (!walkDir(full, relPath, prefix, files, contents, error, times)) {
                ok = false;
                break;
            }
        } else if (S_ISREG(st.st_mode)) {
            files.append(FileEntry{entryPath, qint64(st.st_size), false, mtime});
            contents.append(FileSender::ContentRow{full, qint64(st.st_size)});
        }
        // Symbolic links, devices, sockets and pipes are not sent.
    }
    ::closedir(handle);
    return ok;
}

}  // namespace

bool FileSender::_walk(const QString& folder, const QString& prefix, QList<FileEntry>& files,
                       QList<ContentRow>& contents, QString* error, bool times) {
    QString root = folder;
    while (root.size() > 1 && root.endsWith(QLatin1Char('/'))) root.chop(1);
    return walkDir(root, QString(), prefix, files, contents, error, times);
}

std::optional<FileSender::Sources> FileSender::listSources(const QStringList& paths,
                                                           const QString& batchName,
                                                           TransferError* error, bool times) {
    using Code = TransferError::Code;
    auto fail = [error](const QString& detail = {}) -> std::optional<Sources> {
        if (error) *error = TransferError(Code::readSource, detail);
        return std::nullopt;
    };
    if (paths.isEmpty()) return fail();
    Sources out;
    out.name = lastComponent(paths.first());
    QString walkError;
    auto timeOf = [times](const QString& path) -> std::optional<qint64> {
        struct stat st;
        if (!times || ::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
        return mtimeMs(st);
    };
    if (paths.size() == 1) {
        const QFileInfo info(paths.first());
        if (info.isDir()) {
            out.files.emplace();
            if (!_walk(paths.first(), QString(), *out.files, out.contents, &walkError, times))
                return fail(walkError);
        } else if (info.isFile()) {
            out.contents.append(ContentRow{paths.first(), info.size()});
        } else {
            return fail();
        }
        out.mtime = timeOf(paths.first());
    } else {
        out.files.emplace();
        QSet<QString> used;
        for (const QString& path : paths) {
            const QString item = Names::batchItemName(lastComponent(path), used);
            used.insert(item);
            const QFileInfo info(path);
            if (info.isDir()) {
                out.files->append(FileEntry{item, 0, true, timeOf(path)});
                if (!_walk(path, item, *out.files, out.contents, &walkError, times))
                    return fail(walkError);
            } else if (info.isFile()) {
                out.files->append(FileEntry{item, info.size(), false, timeOf(path)});
                out.contents.append(ContentRow{path, info.size()});
            }
            // Anything else is left out; its name stays taken.
        }
        out.name = batchName.isEmpty() ? QString::number(paths.size()) : batchName;
    }
    for (const ContentRow& row : std::as_const(out.contents)) out.total += row.size;
    return out;
}

OutgoingTransfer* FileSender::sendMany(const QStringList& paths, const QStringList& hosts,
                                       quint16 port, const QString& from, ProgressFn onProgress,
                                       const std::optional<QString>& expectedKey, bool waitForGo,
                                       DoneFn done) {
    return sendMany(paths, hosts, port, from, std::move(onProgress), expectedKey, waitForGo,
                    std::move(done), Options());
}

namespace {

// The extensions to offer in the handshake: those the receiver advertised that this copy
// speaks too. Without a key there is no handshake, and nothing beyond the base protocol.
QStringList toOffer(const FileSender::Options& options, const std::optional<QString>& key) {
    return key ? sharedWords(options.receiverSpeaks) : QStringList();
}

// Signs the payload's header when a key is expected, checks that it is not too large for the
// receiver and starts the job, which offers `wanted` in its handshake.
OutgoingTransfer* launch(Payload payload, const QStringList& hosts, quint16 port,
                         FileSender::ProgressFn onProgress,
                         const std::optional<QString>& expectedKey, bool waitForGo,
                         FileSender::DoneFn done, const FileSender::Options& options,
                         QStringList wanted) {
    using Code = TransferError::Code;
    FileHeader& header = payload.header;
    header.version = expectedKey ? 4 : (waitForGo ? 3 : 2);
    if (expectedKey) {
        const std::shared_ptr<Identity>& identity = options.identity;
        if (!identity) return SendJob::failSoon(std::move(done), TransferError(Code::noIdentity));
        header.cert = QString::fromLatin1(identity->certDer().toBase64());
        header.sig =
            QString::fromLatin1(identity->sign(Identity::authMessage(*expectedKey)).toBase64());
    }
    // A receiver takes no header longer than this: the transfer could only be refused. The
    // largest it can become is with every extension offered.
    if (!payload.text) {
        const FileHeader largest = payload.headerFor(wanted);
        if (largest.frame().size() - 8 > qsizetype(Wire::kMaxHeaderLength)) {
            const qsizetype items = largest.files ? largest.files->size() : 1;
            return SendJob::failSoon(std::move(done),
                                     TransferError(Code::tooManyItems, QString::number(items)));
        }
    }

    auto* job = new SendJob(std::move(payload), std::move(wanted), expectedKey, waitForGo,
                            std::move(onProgress), std::move(done));
    // Owned by the application, so a send still running when the program ends is torn down
    // with it (its socket closed) instead of being left behind.
    job->setParent(QCoreApplication::instance());
    job->start(hosts, port);
    return job;
}

}  // namespace

OutgoingTransfer* FileSender::sendMany(const QStringList& paths, const QStringList& hosts,
                                       quint16 port, const QString& from, ProgressFn onProgress,
                                       const std::optional<QString>& expectedKey, bool waitForGo,
                                       DoneFn done, Options options) {
    using Code = TransferError::Code;
    const QStringList wanted = toOffer(options, expectedKey);
    TransferError listError(Code::readSource);
    std::optional<Sources> sources =
        listSources(paths, options.batchName, &listError, wanted.contains(Ext::kTimes));
    if (!sources) return SendJob::failSoon(std::move(done), listError);

    Payload payload;
    FileHeader& header = payload.header;
    header.name = sources->name;
    header.size = sources->total;
    header.from = from;
    header.files = std::move(sources->files);
    header.batch = paths.size() >= 2;
    header.mtime = sources->mtime;
    payload.contents = std::move(sources->contents);
    return launch(std::move(payload), hosts, port, std::move(onProgress), expectedKey, waitForGo,
                  std::move(done), options, wanted);
}

QString FileSender::textFileName(const QDateTime& at) {
    return QStringLiteral("Text ") + at.toString(QStringLiteral("yyyy-MM-dd HH.mm.ss")) +
           QStringLiteral(".txt");
}

OutgoingTransfer* FileSender::sendText(const QString& text, const QStringList& hosts, quint16 port,
                                       const QString& from, ProgressFn onProgress,
                                       const std::optional<QString>& expectedKey, bool waitForGo,
                                       DoneFn done, Options options) {
    using Code = TransferError::Code;
    if (text.isEmpty()) return SendJob::failSoon(std::move(done), TransferError(Code::readSource));
    const QByteArray utf8 = text.toUtf8();
    if (utf8.size() > Ext::kMaxTextBytes || !Ext::validText(text))
        return SendJob::failSoon(std::move(done),
                                 TransferError(Code::textTooLong, QString::number(utf8.size())));
    // In the header to a receiver that agrees to texts; to any other, a file of this name.
    Payload payload;
    payload.header.name = textFileName(QDateTime::currentDateTime());
    payload.header.size = utf8.size();
    payload.header.from = from;
    payload.text = text;
    return launch(std::move(payload), hosts, port, std::move(onProgress), expectedKey, waitForGo,
                  std::move(done), options, toOffer(options, expectedKey));
}
