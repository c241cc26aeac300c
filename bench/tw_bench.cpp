// Benchmark driver: one process receives with a real TransferServer, another sends with
// FileSender, both over loopback TLS pinned to the receiver's key.
//
//   tw_bench recv <saveDir> <identityDir> <transfers>   prints "port <n>", exits after <transfers>
//   tw_bench send <host> <port> <key> <identityDir> <path>...   prints "seconds <s>"
//   tw_bench pem <identityDir> <certOut> <keyOut>        writes the identity's PEM files
//   tw_bench ls-recv <saveDir> <identityDir> <transfers>  the same over LocalSend's protocol:
//                                                         prints "port <n> key <fingerprint>"
//   tw_bench ls-send <host> <port> <fingerprint> <identityDir> <path>...
// Both recv and send print "maxrss_kib <n>" and "cpu_seconds <s>" (user + system) last.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>
#include <QTimer>
#include <cstdio>

#include "localsend/localsend.h"
#include "protocol/identity.h"
#include "protocol/sender.h"
#include "protocol/server.h"
#include "util/heap.h"

namespace {

// The process's own accounting, all its threads, from start to exit: peak memory and CPU time.
void printUsage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    std::printf("maxrss_kib %ld\ncpu_seconds %.6f\n", usage.ru_maxrss,
                seconds(usage.ru_utime) + seconds(usage.ru_stime));
}

// Counts the receipts as they end; the last one ends the program a moment later.
struct Receipts {
    int remaining = 0;
    int failures = 0;
    void ended(const std::optional<QStringList>& paths, const std::optional<TransferError>& err) {
        if (!paths) {
            ++failures;
            std::fprintf(stderr, "receive failed: %s\n",
                         err ? TransferError::codeName(err->code()) : "?");
        }
        if (--remaining <= 0) QTimer::singleShot(400, qApp, &QCoreApplication::quit);
    }
};

int usage() {
    std::fprintf(stderr,
                 "usage: tw_bench recv <saveDir> <identityDir> <transfers>\n"
                 "       tw_bench send <host> <port> <key> <identityDir> <path>...\n"
                 "       tw_bench pem <identityDir> <certOut> <keyOut>\n"
                 "       tw_bench ls-recv <saveDir> <identityDir> <transfers>\n"
                 "       tw_bench ls-send <host> <port> <fingerprint> <identityDir> <path>...\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    keepFreedMemory();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2) return usage();
    const QString mode = args[1];

    if (mode == "pem" && args.size() == 5) {
        QString error;
        auto identity = Identity::init(args[2], &error);
        if (!identity) return std::fprintf(stderr, "%s\n", qPrintable(error)), 1;
        QFile cert(args[3]), key(args[4]);
        if (!cert.open(QIODevice::WriteOnly) || !key.open(QIODevice::WriteOnly)) return 1;
        cert.write(identity->certPem().toUtf8());
        key.write(identity->keyPem().toUtf8() + "\n");
        std::printf("key %s\n", qPrintable(identity->fingerprint()));
        return 0;
    }

    // recv ... [<failures allowed>]: transfers cut on purpose (case R) end as failures.
    if (mode == "recv" && (args.size() == 5 || args.size() == 6)) {
        const int allowed = args.size() == 6 ? args[5].toInt() : 0;
        QString error;
        auto identity = Identity::init(args[3], &error);
        if (!identity) return std::fprintf(stderr, "%s\n", qPrintable(error)), 1;
        Receipts receipts;
        receipts.remaining = args[4].toInt();
        TransferServer server(
            args[2], identity,
            [](const FileHeader& header, const std::optional<QString>&,
               TransferServer::Answer answer) {
                if (answer.resume())
                    std::printf("already_here %lld of %lld\n",
                                static_cast<long long>(answer.resume()->bytesHere),
                                static_cast<long long>(header.size));
                std::fflush(stdout);
                answer(true);
            },
            [](const QString&, const FileHeader&) {}, [](const QString&, double) {},
            [&](const QString&, const std::optional<QStringList>& paths,
                const std::optional<TransferError>& err) { receipts.ended(paths, err); });
        const quint16 port = server.start(&error);
        if (!port) return std::fprintf(stderr, "%s\n", qPrintable(error)), 1;
        std::printf("port %u key %s\n", port, qPrintable(identity->fingerprint()));
        std::fflush(stdout);
        app.exec();
        printUsage();
        return receipts.failures > allowed ? 1 : 0;
    }

    if (mode == "send" && args.size() >= 7) {
        QString error;
        auto identity = Identity::init(args[5], &error);
        if (!identity) return std::fprintf(stderr, "%s\n", qPrintable(error)), 1;
        QElapsedTimer timer;
        timer.start();
        int rc = 0;
        qint64 firstPieceNs = -1;
        FileSender::sendMany(
            args.mid(6), {args[2]}, static_cast<quint16>(args[3].toUInt()), "bench",
            [&](double) {
                if (firstPieceNs < 0) firstPieceNs = timer.nsecsElapsed();
            },
            args[4], true,
            [&](const std::optional<TransferError>& err) {
                if (err) {
                    std::fprintf(stderr, "send failed: %s\n", TransferError::codeName(err->code()));
                    rc = 1;
                }
                app.quit();
            },
            // As to another copy of this app: every extension it speaks.
            FileSender::Options{identity, {}, Ext::all()});
        app.exec();
        std::printf("seconds %.6f\nfirst_piece_seconds %.6f\n", timer.nsecsElapsed() / 1e9,
                    firstPieceNs / 1e9);
        printUsage();
        return rc;
    }
    // LocalSend's protocol between our own server and sender, accepting every offer.
    if (mode == "ls-recv" && args.size() == 5) {
        QString error;
        auto identity = Identity::init(args[3], &error);
        if (!identity) return std::fprintf(stderr, "%s\n", qPrintable(error)), 1;
        Receipts receipts;
        receipts.remaining = args[4].toInt();
        LocalSend::Server server(
            args[2], identity,
            [](const LocalSend::Offer&, LocalSend::Server::Answer answer) { answer(true); },
            nullptr, nullptr,
            [&](const QString&, const std::optional<QStringList>& paths,
                const std::optional<TransferError>& err) { receipts.ended(paths, err); });
        const quint16 port = server.start(0, &error);
        if (!port) return std::fprintf(stderr, "%s\n", qPrintable(error)), 1;
        std::printf("port %u key %s\n", port,
                    qPrintable(LocalSend::fingerprintOf(identity->certDer())));
        std::fflush(stdout);
        app.exec();
        printUsage();
        return receipts.failures ? 1 : 0;
    }

    if (mode == "ls-send" && args.size() >= 7) {
        QString error;
        auto identity = Identity::init(args[5], &error);
        if (!identity) return std::fprintf(stderr, "%s\n", qPrintable(error)), 1;
        LocalSend::Target target;
        target.hosts = {args[2]};
        target.port = static_cast<quint16>(args[3].toUInt());
        target.fingerprint = args[4];
        LocalSend::SendOptions options;
        options.identity = identity;
        options.alias = QStringLiteral("bench");
        QElapsedTimer timer;
        timer.start();
        int rc = 0;
        LocalSend::send(
            args.mid(6), target, [](double) {},
            [&](const std::optional<TransferError>& err) {
                if (err) {
                    std::fprintf(stderr, "send failed: %s\n", TransferError::codeName(err->code()));
                    rc = 1;
                }
                app.quit();
            },
            options);
        app.exec();
        std::printf("seconds %.6f\n", timer.nsecsElapsed() / 1e9);
        printUsage();
        return rc;
    }

    // resend <host> <relay port> <port> <key> <identityDir> <paths...>: a send through a relay
    // that cuts it, then the same send straight to the receiver, in this process as the command
    // line's own resume does; the second attempt's time is printed.
    if (mode == "resend" && args.size() >= 8) {
        QString error;
        auto identity = Identity::init(args[6], &error);
        if (!identity) return std::fprintf(stderr, "%s\n", qPrintable(error)), 1;
        const QStringList paths = args.mid(7);
        const FileSender::Options options{identity, {}, Ext::all()};
        int rc = 0;
        QElapsedTimer timer;
        FileSender::sendMany(
            paths, {args[2]}, static_cast<quint16>(args[3].toUInt()), "bench", [](double) {},
            args[5], true,
            [&](const std::optional<TransferError>& err) {
                if (!err) {
                    std::fprintf(stderr, "the first attempt was not cut\n");
                    rc = 1;
                    app.quit();
                    return;
                }
                // After the pause the command line makes before it resumes (its first retry
                // waits two seconds), in which both sides work out the digests of what was
                // sent and kept; the second attempt is timed from its start.
                QTimer::singleShot(2000, &app, [&] {
                    timer.start();
                    FileSender::sendMany(
                        paths, {args[2]}, static_cast<quint16>(args[4].toUInt()), "bench",
                        [](double) {}, args[5], true,
                        [&](const std::optional<TransferError>& again) {
                            if (again) {
                                std::fprintf(stderr, "send failed: %s\n",
                                             TransferError::codeName(again->code()));
                                rc = 1;
                            }
                            app.quit();
                        },
                        options);
                });
            },
            options);
        app.exec();
        std::printf("seconds %.6f\n", timer.nsecsElapsed() / 1e9);
        printUsage();
        return rc;
    }
    return usage();
}
