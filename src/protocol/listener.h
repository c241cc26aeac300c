#pragma once
// A listening socket that hands each accepted connection's descriptor on as it comes, for the
// servers that run their own connection stream on it (ours and LocalSend's).

#include <QTcpServer>
#include <functional>

class Listener : public QTcpServer {
public:
    Listener(std::function<void(int fd)> take, QObject* parent)
        : QTcpServer(parent), m_take(std::move(take)) {}

    // Listens on `port` (0: one the system picks) in both families where the system has IPv6,
    // in IPv4 alone where it has not.
    bool listenOnAll(quint16 port) {
        return listen(QHostAddress::Any, port) || listen(QHostAddress::AnyIPv4, port);
    }

protected:
    void incomingConnection(qintptr fd) override { m_take(int(fd)); }

private:
    std::function<void(int fd)> m_take;
};
