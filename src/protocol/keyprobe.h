#pragma once
// Finds out which key a device shows, for adding it by address and for telling whether it is
// still there: a TLS handshake and nothing else. No header is sent, so the other device neither
// asks its user nor writes anything; it sees a connection that ends before it began.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <functional>
#include <optional>

#include "protocol/wire.h"

class Channel;
class Connector;

class KeyProbe : public QObject {
    Q_OBJECT
public:
    // Called once, later from the event loop: the key (the SHA-256 of the device's certificate,
    // lowercase hex), or the failure: timeout or unanswered when nothing answered in time,
    // network when what answered does not speak TLS.
    using DoneFn = std::function<void(const std::optional<QString>& key,
                                      const std::optional<TransferError>& error)>;

    // Starts at once. The probe deletes itself once it has reported (hold it in a QPointer);
    // deleting it before stops it without a report.
    KeyProbe(const QString& host, quint16 port, DoneFn done, QObject* parent = nullptr);
    ~KeyProbe() override;

    // The words of this app's extensions (Ext) that the device speaks, as its handshake
    // agreed (Channel::offerFor): those of the copy's protocol name, none for another program.
    // Read in the report.
    const QStringList& words() const { return m_words; }

private:
    void onConnected(int fd);
    void onEncrypted();
    void finish(const std::optional<QString>& key, const std::optional<TransferError>& error);

    quint16 m_port;
    DoneFn m_done;
    Connector* m_connector = nullptr;
    Channel* m_channel = nullptr;
    QTimer m_timer;
    QStringList m_words;
};
