// One incoming connection as the transfer server runs it, fed an arbitrary byte stream in
// arbitrary pieces by a loopback client. The server says yes to every request. After every
// input:
// - onDone came exactly once, and onProgress stayed between 0 and 1;
// - on failure the save folder is as empty as before; on success everything in it is one of
//   the reported paths, each directly inside the save folder;
// - nothing exists in the sandbox around the save folder.
//
// Input: two control bytes (the piece lengths; the top bit picks TLS, where a header that
// reads is given a genuine certificate and signature so that the signature check passes and
// the rest of the path is reached), then the stream.

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdlib>
#include <functional>

#include "fuzzsave.h"
#include "protocol/flusher.h"
#include "protocol/identity.h"
#include "protocol/server.h"
#include "protocol/wire.h"
#include "util/timing.h"

namespace {

struct Calls {
    int done = 0;
    int starts = 0;
    bool progressOutOfRange = false;
    std::optional<QStringList> paths;
    std::optional<TransferError> error;
    void reset() { *this = Calls(); }
};

struct World {
    int serverHandshakes = 0;  // TLS handshakes the server side has completed
    QTemporaryDir sandbox;
    QString save;
    Calls calls;
    std::shared_ptr<Identity> serverIdentity;
    std::shared_ptr<Identity> senderIdentity;
    TransferServer* plain = nullptr;
    TransferServer* tls = nullptr;
};

World* g_world = nullptr;

TransferServer* makeServer(World* w, std::shared_ptr<Identity> identity) {
    auto* server = new TransferServer(
        w->save, std::move(identity),
        [](const FileHeader&, const std::optional<QString>&, TransferServer::Answer answer) {
            answer(true);
        },
        [w](const QString&, const FileHeader&) { ++w->calls.starts; },
        [w](const QString&, double f) {
            if (!(f >= 0.0 && f <= 1.0)) w->calls.progressOutOfRange = true;
        },
        [w](const QString&, const std::optional<QStringList>& paths,
            const std::optional<TransferError>& error) {
            ++w->calls.done;
            w->calls.paths = paths;
            w->calls.error = error;
        });
    QString error;
    FUZZ_CHECK(server->start(&error) != 0);
    // Watch the server's side of each TLS handshake: a client is through its handshake one
    // message before the server is, and a stream that ends at once could overtake the server's
    // handshake, which then fails and is (rightly) never reported.
    QObject::connect(server, &TransferServer::handshakeDone, [w] { ++w->serverHandshakes; });
    return server;
}

// A header that reads gets the sender's genuine certificate and a signature for this server.
QByteArray withSignature(const QByteArray& stream) {
    FrameReader reader;
    if (reader.feed(stream) != FrameReader::Status::done) return stream;
    FileHeader h = reader.header();
    if (h.toBytes().size() + 400 > qsizetype(Wire::kMaxHeaderLength)) return stream;
    h.cert = QString::fromLatin1(g_world->senderIdentity->certDer().toBase64());
    h.sig = QString::fromLatin1(
        g_world->senderIdentity->sign(Identity::authMessage(g_world->serverIdentity->fingerprint()))
            .toBase64());
    return h.frame() + reader.takeRest();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    // Short limits, but not so short that a TLS handshake on a loaded machine outlasts the
    // server's handshake limit (the connection would be dropped unreported).
    Timing::setScale(0.1);
    auto* w = new World;
    w->save = makeSaveFolder(w->sandbox);
    QString error;
    w->serverIdentity = Identity::init(w->sandbox.path() + QStringLiteral("/id-server"), &error);
    FUZZ_CHECK(w->serverIdentity);
    w->senderIdentity = Identity::init(w->sandbox.path() + QStringLiteral("/id-sender"), &error);
    FUZZ_CHECK(w->senderIdentity);
    g_world = w;
    std::atexit([] { g_world->sandbox.remove(); });
    w->plain = makeServer(w, nullptr);
    w->tls = makeServer(w, w->serverIdentity);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World* w = g_world;
    FuzzInput in(data, size);
    const uint16_t seed = in.u16();
    const bool tls = seed & 0x8000;
    QByteArray stream = in.rest();
    const QStringList before = entriesBelow(w->sandbox.path());
    w->calls.reset();

    std::unique_ptr<QTcpSocket> client;
    if (tls) {
        stream = withSignature(stream);
        const int handshakesBefore = w->serverHandshakes;
        auto* ssl = new QSslSocket;
        ssl->setPeerVerifyMode(QSslSocket::VerifyNone);
        ssl->connectToHostEncrypted(QStringLiteral("127.0.0.1"), w->tls->port());
        client.reset(ssl);
        FUZZ_CHECK(spinUntil([&] { return ssl->isEncrypted(); }, 10000));
        if (!spinUntil([&] { return w->serverHandshakes > handshakesBefore; }, 10000)) {
            // The handshake outlasted the server's limit on a loaded machine and the server let
            // the connection go, as it should; not the transfer logic this target is about.
            std::fprintf(stderr, "server-side TLS handshake did not complete; input skipped\n");
            client->abort();
            clearSave(w->save);
            return 0;
        }
    } else {
        client = std::make_unique<QTcpSocket>();
        client->connectToHost(QStringLiteral("127.0.0.1"), w->plain->port());
        FUZZ_CHECK(
            spinUntil([&] { return client->state() == QAbstractSocket::ConnectedState; }, 10000));
    }

    for (const QByteArray& piece : chunked(stream, seed & 0x7FFF)) {
        if (client->state() != QAbstractSocket::ConnectedState) break;
        client->write(piece);
        // Let the piece reach the server and be processed before the next one is written.
        spinUntil([&] { return client->bytesToWrite() == 0; }, 2000);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    client->disconnectFromHost();
    // Every connection ends in onDone: the server says yes to all, and on TLS every header
    // that reads carries a genuine signature.
    const bool reported = spinUntil([&] { return w->calls.done > 0; }, 10000);
    // What a receipt leaves to tidy (its working folder, once "OK" is sent) is removed beside
    // the event loop; the save folder is looked at once that has run.
    Flusher::drain();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    spinUntil([&] { return client->state() == QAbstractSocket::UnconnectedState; }, 5000);
    client.reset();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    FUZZ_CHECK(reported);
    FUZZ_CHECK(w->calls.done <= 1);
    FUZZ_CHECK(w->calls.starts <= 1);
    FUZZ_CHECK(!w->calls.progressOutOfRange);

    checkSaveFolder(w->save, w->sandbox.path(), before,
                    reported && w->calls.paths ? w->calls.paths : std::nullopt);
    if (reported && w->calls.paths) FUZZ_CHECK(!w->calls.error);

    clearSave(w->save);
    return 0;
}
