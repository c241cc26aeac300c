// A LocalSend session as our LocalSend server runs it (plain HTTP on loopback), driven by an
// arbitrary offer and arbitrary uploads. The server says yes to every offer. After every input:
// - onDone came at most once, and onProgress stayed between 0 and 1;
// - a session that ended well reported paths directly inside the save folder, and everything
//   in the save folder is one of them or below one;
// - a session that failed, was cancelled or never began left the save folder empty;
// - nothing appeared or vanished in the sandbox around the save folder.
//
// Input: a control byte (bit 0: only the first file is uploaded, the rest is cancelled; bit 1:
// uploads go last to first; the k-th body is always the k-th file's by id), then the prepare-upload
// body, then each upload's body, all separated by NUL bytes (which JSON never holds raw).

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <cstdlib>
#include <functional>

#include "fuzzsave.h"
#include "localsend/http.h"
#include "localsend/localsend.h"
#include "protocol/flusher.h"
#include "util/timing.h"

namespace {

struct Calls {
    int done = 0;
    bool progressOutOfRange = false;
    std::optional<QStringList> paths;
    std::optional<TransferError> error;
    void reset() { *this = Calls(); }
};

struct World {
    QTemporaryDir sandbox;
    QString save;
    Calls calls;
    LocalSend::Server* server = nullptr;
};

World* g_world = nullptr;

struct Reply {
    int status = 0;  // 0: no whole response
    QByteArray body;
};

// One request on a connection of its own; the response once it is whole.
Reply request(const QByteArray& target, const QByteArray& body) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), g_world->server->port());
    FUZZ_CHECK(spinUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 10000));
    socket.write("POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                 "Content-Type: application/json\r\nContent-Length: " +
                 QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    QByteArray in;
    Reply reply;
    spinUntil(
        [&] {
            in += socket.readAll();
            Http::Head head;
            qsizetype used = 0;
            if (Http::parseResponse(in, &head, &used) != Http::HeadStatus::done)
                return socket.state() != QAbstractSocket::ConnectedState;
            const qint64 length = head.contentLength().value_or(0);
            if (in.size() - used < length) return socket.state() != QAbstractSocket::ConnectedState;
            reply.status = head.status;
            reply.body = in.mid(used, length);
            return true;
        },
        10000);
    socket.abort();
    return reply;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static QCoreApplication app(*argc, *argv);
    Timing::setScale(0.1);
    auto* w = new World;
    w->save = makeSaveFolder(w->sandbox);
    g_world = w;
    std::atexit([] { g_world->sandbox.remove(); });
    w->server = new LocalSend::Server(
        w->save, nullptr,
        [](const LocalSend::Offer&, LocalSend::Server::Answer answer) { answer(true); }, nullptr,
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
    FUZZ_CHECK(w->server->start(0, &error) != 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World* w = g_world;
    FuzzInput in(data, size);
    const uint8_t flags = in.byte();
    const QList<QByteArray> parts = in.rest().split('\0');
    const QStringList before = entriesBelow(w->sandbox.path());
    w->calls.reset();

    const QByteArray api = "/api/localsend/v2/";
    const Reply offer = request(api + "prepare-upload", parts.value(0));
    bool session = false;
    if (offer.status == 200) {
        const QJsonObject reply = QJsonDocument::fromJson(offer.body).object();
        const QByteArray id = reply.value(QLatin1String("sessionId")).toString().toUtf8();
        const QJsonObject tokens = reply.value(QLatin1String("files")).toObject();
        FUZZ_CHECK(!id.isEmpty() && !tokens.isEmpty());
        session = true;
        // The k-th file (in the order of its id) is the k-th upload body, whatever the order
        // of the uploads.
        const QStringList ids = tokens.keys();
        for (qsizetype n = 0; n < ids.size(); ++n) {
            if ((flags & 1) && n > 0) break;
            const qsizetype k = (flags & 2) ? ids.size() - 1 - n : n;
            const QByteArray file = QUrl::toPercentEncoding(ids[k]);
            const QByteArray token = QUrl::toPercentEncoding(tokens.value(ids[k]).toString());
            request(api + "upload?sessionId=" + QUrl::toPercentEncoding(QString::fromUtf8(id)) +
                        "&fileId=" + file + "&token=" + token,
                    parts.value(k + 1));
        }
        // Whatever is still open ends now, so that the next input finds no session.
        if (w->calls.done == 0)
            request(api + "cancel?sessionId=" + QUrl::toPercentEncoding(QString::fromUtf8(id)), {});
        FUZZ_CHECK(spinUntil([&] { return w->calls.done > 0; }, 10000));
    }
    // What a session leaves to tidy is removed beside the event loop; looked at once it ran.
    Flusher::drain();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Flusher::drain();

    FUZZ_CHECK(w->calls.done <= 1);
    FUZZ_CHECK(session || w->calls.done == 0);
    FUZZ_CHECK(!w->calls.progressOutOfRange);
    checkSaveFolder(w->save, w->sandbox.path(), before,
                    w->calls.done && !w->calls.error ? w->calls.paths : std::nullopt);

    clearSave(w->save);
    return 0;
}
