#pragma once
// What the room's parts share behind its door.

#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QPointer>
#include <QString>
#include <optional>

#include "protocol/wire.h"

namespace LocalSend {

// A time as the protocol writes it: ISO 8601 in UTC with milliseconds ("...T10:24:05.123Z").
QString isoTime(qint64 msSinceEpoch);
// A time read from another device: ISO 8601 with an offset or "Z"; nullopt otherwise.
std::optional<qint64> parseIsoTime(const QString& text);

// A send's session on the receiver, so that the receiver's cancel (a POST to our own server)
// reaches it: the session's id, the receiver's address, and what to call.
class SessionCancel {
public:
    static void add(const QString& sessionId, const QHostAddress& receiver, QObject* owner,
                    std::function<void()> cancelled);
    static void remove(const QString& sessionId);
    // A cancel for `sessionId` from `from`: true when a send of ours to that address had it.
    static bool cancel(const QString& sessionId, const QHostAddress& from);
};

// The same address, IPv4 written as IPv6 or not.
bool sameHost(const QHostAddress& a, const QHostAddress& b);

}  // namespace LocalSend
