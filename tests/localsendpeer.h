#pragma once
// The independent LocalSend peer (tests/lib/localsend_peer.py, Python's standard library), run
// for one test, and what it printed.

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>
#include <optional>

// The Python peer, run for one test; what it printed, one JSON object a line.
class Peer {
public:
    explicit Peer(const QStringList& args) {
        const QString script = qEnvironmentVariable("TW_SOURCE_DIR", QStringLiteral(".")) +
                               "/tests/lib/localsend_peer.py";
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start("python3", QStringList{script} + args);
    }
    ~Peer() {
        process.kill();
        process.waitForFinished(2000);
    }
    QList<QJsonObject> events() {
        buffer += process.readAllStandardOutput();
        qsizetype nl;
        while ((nl = buffer.indexOf('\n')) >= 0) {
            seen.append(QJsonDocument::fromJson(buffer.left(nl)).object());
            buffer.remove(0, nl + 1);
        }
        return seen;
    }
    // The first event with `key` == `value`; waits for it.
    std::optional<QJsonObject> await(const QString& key, const QString& value,
                                     int timeoutMs = 15000) {
        std::optional<QJsonObject> found;
        (void)QTest::qWaitFor(
            [&] {
                for (const QJsonObject& e : events())
                    if (e.value(key).toString() == value) {
                        found = e;
                        return true;
                    }
                return false;
            },
            timeoutMs);
        return found;
    }
    bool finished(int timeoutMs = 15000) {
        return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeoutMs);
    }
    QProcess process;
    QByteArray buffer;
    QList<QJsonObject> seen;
};
