// Placeholders behind the door while the room is built.
#include <QTimer>

#include "localsend/localsend.h"

namespace LocalSend {

// Answers every call without touching the network: a server or beacon refuses to start, and sends
// and probes end in a network error. The start calls fail at once through their result and
// optional error text, while sends and probes report through their callback from the event loop.
// No state is kept, so setters change nothing and queries return empty or false.
class ServerPrivate {};
class BeaconPrivate {};

Server::Server(QString, std::shared_ptr<Identity>, AskFn, StartFn, ProgressFn, DoneFn,
               QObject* parent)
    : QObject(parent), d(nullptr) {}
Server::~Server() = default;
quint16 Server::start(quint16, QString* error) {
    if (error) *error = QStringLiteral("not available");
    return 0;
}
void Server::stop() {}
bool Server::isListening() const {
    return false;
}
void Server::setAlias(const QString&) {}
DeviceInfo Server::info() const {
    return {};
}
void Server::setPin(const std::optional<QString>&) {}
bool Server::cancel(const QString&) {
    return false;
}

namespace {
class NoSend : public OutgoingTransfer {
public:
    explicit NoSend(FileSender::DoneFn done) {
        // The zero timer lets the caller receive the pointer before done runs; with this as
        // context, deleting the object first drops the callback.
        QTimer::singleShot(0, this, [this, done] {
            done(TransferError(TransferError::Code::network));
            // The object frees itself once control returns to the event loop, so a raw pointer
            // must not be used after that.
            deleteLater();
        });
    }
    // The timer stays armed, so done still reports network after a cancel.
    void cancel() override {}
    qint64 totalBytes() const override { return 0; }
    QStringList agreedWords() const override { return {}; }
};
}  // namespace

OutgoingTransfer* send(const QStringList&, const Target&, FileSender::ProgressFn,
                       FileSender::DoneFn done, const SendOptions&) {
    return new NoSend(std::move(done));
}
OutgoingTransfer* sendText(const QString&, const Target&, FileSender::ProgressFn,
                           FileSender::DoneFn done, const SendOptions&) {
    return new NoSend(std::move(done));
}
void probe(const QStringList&, quint16, std::shared_ptr<Identity>, QObject* context, ProbeFn done) {
    // If context is destroyed before the timer fires, done is never called.
    QTimer::singleShot(0, context, [done] {
        ProbeResult result;
        result.error = TransferError(TransferError::Code::network);
        done(result);
    });
}

Beacon::Beacon(std::shared_ptr<Identity>, QObject* parent) : QObject(parent), d(nullptr) {}
Beacon::~Beacon() = default;
bool Beacon::start(const DeviceInfo&, const QStringList&, quint16, QString* error,
                   const QHostAddress&) {
    if (error) *error = QStringLiteral("not available");
    return false;
}
void Beacon::stop() {}
bool Beacon::isRunning() const {
    return false;
}
void Beacon::setOwn(const DeviceInfo&) {}
void Beacon::announce() {}
void Beacon::heard(const DeviceInfo&, const QHostAddress&, bool) {}
QList<Beacon::Device> Beacon::devices() const {
    return {};
}

}  // namespace LocalSend
