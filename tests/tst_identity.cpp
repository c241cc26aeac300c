#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QSslKey>
#include <QStandardPaths>
#include <QTimeZone>
#include <QtTest>

#include "protocol/identity.h"
#include "testenv.h"

namespace {

QByteArray hex(const char* digits) {
    return QByteArray::fromHex(digits);
}

PKey newKey() {
    return PKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

int scalarBytes(EVP_PKEY* key) {
    BIGNUM* priv = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1) return -1;
    const int n = BN_num_bytes(priv);
    BN_clear_free(priv);
    return n;
}

// 0x04 || X || Y of a key, from OpenSSL itself (not through the code under test).
QByteArray publicPoint(EVP_PKEY* key) {
    unsigned char buf[65];
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf,
                                        &len) != 1)
        return {};
    return QByteArray(reinterpret_cast<char*>(buf), int(len));
}

QByteArray pemBody(const QString& pem) {
    QStringList lines = pem.split('\n', Qt::SkipEmptyParts);
    lines.removeFirst();
    lines.removeLast();
    return QByteArray::fromBase64(lines.join(QString()).toLatin1());
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& data) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

mode_t modeOf(const QString& path) {
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The INTEGER contents of a signature SEQUENCE { INTEGER r, INTEGER s } of short form lengths.
QList<QByteArray> signatureIntegers(const QByteArray& sig) {
    QList<QByteArray> out;
    if (sig.size() < 2 || quint8(sig[0]) != 0x30 || quint8(sig[1]) != sig.size() - 2) return out;
    int pos = 2;
    while (pos + 2 <= sig.size()) {
        if (sig[pos] != 0x02) return {};
        const int len = quint8(sig[pos + 1]);
        out.append(sig.mid(pos + 2, len));
        pos += 2 + len;
    }
    return out;
}

bool minimalPositive(const QByteArray& integer) {
    if (integer.isEmpty() || (quint8(integer[0]) & 0x80)) return false;
    if (integer.size() > 1 && integer[0] == 0 && !(quint8(integer[1]) & 0x80)) return false;
    return true;
}

// A copy of `cert` whose public key information carries `point` instead of the original one.
QByteArray withPoint(const QByteArray& cert, const QByteArray& point) {
    const QByteArray spki =
        Identity::_seq({Identity::_seq({Identity::_oid(hex("2a8648ce3d0201")),
                                        Identity::_oid(hex("2a8648ce3d030107"))}),
                        Identity::_bits(point)});
    const QByteArray tbs = Identity::_tlv(0x30, cert.mid(7, 127) + spki);
    return Identity::_seq({tbs, cert.mid(225, 12), cert.mid(237)});
}

QByteArray compressed(const QByteArray& uncompressedPoint) {
    const bool odd = quint8(uncompressedPoint[64]) & 1;
    return char(odd ? 0x03 : 0x02) + uncompressedPoint.mid(1, 32);
}

}  // namespace

class TestIdentity : public QObject {
    Q_OBJECT

    TestEnv env;
    int folders = 0;
    QString newFolder() { return env.folder(QStringLiteral("f%1").arg(++folders)); }

    // An identity made with the certificate writer, without touching any file.
    static std::shared_ptr<Identity> makeIdentity() {
        PKey key = newKey();
        QByteArray cert = Identity::_makeCertificate(key.get());
        return std::make_shared<Identity>(std::move(key), cert);
    }

    int runOpenssl(const QStringList& args, QString* output = nullptr) {
        QProcess p;
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral("openssl"), args);
        if (!p.waitForFinished(30000)) return -1;
        if (output) *output = QString::fromUtf8(p.readAll());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

private slots:

    // ---- DER writer ----

    void derWriter_data() {
        QTest::addColumn<QByteArray>("encoded");
        QTest::addColumn<QByteArray>("expected");

        QTest::newRow("len 0") << Identity::_len(0) << hex("00");
        QTest::newRow("len 127") << Identity::_len(127) << hex("7f");
        QTest::newRow("len 128") << Identity::_len(128) << hex("8180");
        QTest::newRow("len 255") << Identity::_len(255) << hex("81ff");
        QTest::newRow("len 256") << Identity::_len(256) << hex("820100");
        QTest::newRow("len 65535") << Identity::_len(65535) << hex("82ffff");
        QTest::newRow("len 65536") << Identity::_len(65536) << hex("83010000");

        QTest::newRow("int empty") << Identity::_int({}) << hex("020100");
        QTest::newRow("int 00") << Identity::_int(hex("00")) << hex("020100");
        QTest::newRow("int 7f") << Identity::_int(hex("7f")) << hex("02017f");
        QTest::newRow("int 80") << Identity::_int(hex("80")) << hex("02020080");
        QTest::newRow("int 00 01 kept") << Identity::_int(hex("0001")) << hex("02020001");

        BIGNUM* n = BN_new();
        BN_zero(n);
        QTest::newRow("bigBytes 0") << Identity::_bigBytes(n) << hex("00");
        BN_set_word(n, 255);
        QTest::newRow("bigBytes 255") << Identity::_bigBytes(n) << hex("ff");
        BN_set_word(n, 256);
        QTest::newRow("bigBytes 256") << Identity::_bigBytes(n) << hex("0100");
        BN_hex2bn(&n, "80000000000000000000000000000000000000000000000000000000000000ff");
        QTest::newRow("bigBytes 32 bytes")
            << Identity::_bigBytes(n)
            << hex("80000000000000000000000000000000000000000000000000000000000000ff");
        QTest::newRow("int of bigBytes top bit")
            << Identity::_int(Identity::_bigBytes(n))
            << hex("022100"
                   "80000000000000000000000000000000000000000000000000000000000000ff");
        BN_free(n);

        QTest::newRow("bits empty") << Identity::_bits({}) << hex("030100");
        QTest::newRow("bits 01 02") << Identity::_bits(hex("0102")) << hex("0303000102");
        QTest::newRow("oid commonName") << Identity::_oid(hex("550403")) << hex("0603550403");
        QTest::newRow("oid prime256v1")
            << Identity::_oid(hex("2a8648ce3d030107")) << hex("06082a8648ce3d030107");
        QTest::newRow("utf8 ascii") << Identity::_utf8("Tide") << hex("0c0454696465");
        QTest::newRow("utf8 two-byte")
            << Identity::_utf8(QStringLiteral("\u00e9")) << hex("0c02c3a9");
        QTest::newRow("utc") << Identity::_utc("491231235959Z")
                             << hex("170d3439313233313233353935395a");
        QTest::newRow("explicit int 2")
            << Identity::_explicit(Identity::_int(hex("02"))) << hex("a003020102");
        QTest::newRow("seq empty") << Identity::_seq({}) << hex("3000");
        QTest::newRow("seq in order")
            << Identity::_seq({Identity::_int(hex("01")), Identity::_int(hex("02"))})
            << hex("3006020101020102");
        QTest::newRow("set not sorted")
            << Identity::_set({Identity::_int(hex("02")), Identity::_int(hex("01"))})
            << hex("3106020102020101");
        QTest::newRow("tlv 200 bytes")
            << Identity::_tlv(0x04, QByteArray(200, 'x')) << hex("0481c8") + QByteArray(200, 'x');
        QTest::newRow("seq 300 bytes")
            << Identity::_seq({QByteArray(300, 'y')}) << hex("3082012c") + QByteArray(300, 'y');
    }
    void derWriter() {
        QFETCH(QByteArray, encoded);
        QFETCH(QByteArray, expected);
        QCOMPARE(encoded.toHex(' '), expected.toHex(' '));
    }

    // ---- certificate ----

    void certificateLayout() {
        PKey key = newKey();
        const QDateTime now(QDate(2031, 5, 6), QTime(7, 8, 9), Qt::UTC);
        const QByteArray c = Identity::_makeCertificate(key.get(), now);
        QVERIFY(c.size() >= 300);

        QCOMPARE(c.left(2), hex("3082"));
        QCOMPARE((quint8(c[2]) << 8) | quint8(c[3]), c.size() - 4);
        QCOMPARE(c.mid(4, 3), hex("3081da"));
        QCOMPARE(c.mid(7, 5), hex("a003020102"));
        QCOMPARE(c.mid(12, 2), hex("020c"));
        QVERIFY(quint8(c[14]) < 0x80);
        QCOMPARE(c.mid(26, 12), hex("300a06082a8648ce3d040302"));

        QCOMPARE(c.mid(38, 13), hex("301e311c301a06035504030c13"));
        const QByteArray cn = c.mid(51, 19);
        QVERIFY2(QRegularExpression("^Tidewright [0-9A-F]{8}$")
                     .match(QString::fromLatin1(cn))
                     .hasMatch(),
                 cn.constData());

        QCOMPARE(c.mid(70, 4), hex("301e170d"));
        QCOMPARE(c.mid(74, 13), QByteArray("310505070809Z"));
        QCOMPARE(c.mid(87, 2), hex("170d"));
        QCOMPARE(c.mid(89, 13), QByteArray("491231235959Z"));

        QCOMPARE(c.mid(102, 32), c.mid(38, 32));

        QCOMPARE(c.mid(134, 27), hex("3059301306072a8648ce3d020106082a8648ce3d030107034200"
                                     "04"));
        QCOMPARE(c.mid(160, 65), publicPoint(key.get()));

        QCOMPARE(c.mid(225, 12), hex("300a06082a8648ce3d040302"));
        QCOMPARE(quint8(c[237]), quint8(0x03));
        QCOMPARE(int(quint8(c[238])), c.size() - 239);
        QCOMPARE(quint8(c[239]), quint8(0x00));

        const QByteArray sig = c.mid(240);
        const QList<QByteArray> rs = signatureIntegers(sig);
        QCOMPARE(rs.size(), 2);
        QVERIFY(minimalPositive(rs[0]));
        QVERIFY(minimalPositive(rs[1]));
        // The signature covers exactly the to-be-signed part.
        QVERIFY(Identity::verify(c, c.mid(4, 221), sig));
        QVERIFY(!Identity::verify(c, c.mid(4, 220), sig));
    }

    void twoCertificatesDiffer() {
        PKey k1 = newKey(), k2 = newKey();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QByteArray a = Identity::_makeCertificate(k1.get(), now);
        const QByteArray b = Identity::_makeCertificate(k2.get(), now);
        QCOMPARE(a.mid(4, 3), hex("3081da"));
        QCOMPARE(b.mid(4, 3), hex("3081da"));
        QVERIFY(a.mid(14, 12) != b.mid(14, 12));    // serial
        QVERIFY(a.mid(62, 8) != b.mid(62, 8));      // common-name suffix
        QVERIFY(a.mid(161, 64) != b.mid(161, 64));  // key
        QVERIFY(a.mid(240) != b.mid(240));          // signature

        // Same key again: fresh serial, name and signature nonce.
        const QByteArray a2 = Identity::_makeCertificate(k1.get(), now);
        QVERIFY(a.mid(14, 12) != a2.mid(14, 12));
        QVERIFY(a.mid(240) != a2.mid(240));
    }

    void everySerialIsValidDer() {
        // One draw in 256 has a zero first byte after the top bit is cleared; each certificate
        // must still be read by OpenSSL and Qt.
        PKey key = newKey();
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < 3000; ++i) {
            const QByteArray c = Identity::_makeCertificate(key.get(), now);
            QCOMPARE(c.size() > 0, true);
            QVERIFY2(quint8(c[14]) != 0, "serial starts with a zero byte");
            const unsigned char* p = reinterpret_cast<const unsigned char*>(c.constData());
            X509* x = d2i_X509(nullptr, &p, c.size());
            QVERIFY2(x, "OpenSSL refused the certificate");
            X509_free(x);
        }
    }

    void startOfValidity_data() {
        QTest::addColumn<QDateTime>("now");
        QTest::addColumn<QByteArray>("start");
        QTest::newRow("2030-01-01 00:30 UTC")
            << QDateTime(QDate(2030, 1, 1), QTime(0, 30), Qt::UTC) << QByteArray("291231003000Z");
        QTest::newRow("same instant at +02:00")
            << QDateTime(QDate(2030, 1, 1), QTime(2, 30), Qt::OffsetFromUTC, 7200)
            << QByteArray("291231003000Z");
        QTest::newRow("leap day") << QDateTime(QDate(2000, 3, 1), QTime(12, 0, 5), Qt::UTC)
                                  << QByteArray("000229120005Z");
        QTest::newRow("single digits")
            << QDateTime(QDate(2009, 2, 3), QTime(4, 5, 6), Qt::UTC) << QByteArray("090202040506Z");
    }
    void startOfValidity() {
        QFETCH(QDateTime, now);
        QFETCH(QByteArray, start);
        PKey key = newKey();
        const QByteArray c = Identity::_makeCertificate(key.get(), now);
        QCOMPARE(c.mid(74, 13), start);
        QCOMPARE(c.mid(89, 13), QByteArray("491231235959Z"));
    }

    void standardParserAcceptsCertificate() {
        auto id = makeIdentity();
        const QByteArray der = id->certDer();
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der.constData());
        X509* x = d2i_X509(nullptr, &p, der.size());
        QVERIFY(x);
        QCOMPARE(X509_get_version(x), 2L);  // version 3
        QCOMPARE(X509_check_issued(x, x), int(X509_V_OK));
        QCOMPARE(X509_verify(x, X509_get0_pubkey(x)), 1);
        QCOMPARE(EVP_PKEY_eq(X509_get0_pubkey(x), id->privateKey()), 1);
        X509_free(x);
    }

    // ---- PEM forms ----

    void pemForms() {
        auto id = makeIdentity();
        const QString cert = id->certPem();
        QVERIFY(cert.startsWith("-----BEGIN CERTIFICATE-----\n"));
        QVERIFY(cert.endsWith("\n-----END CERTIFICATE-----\n"));
        QStringList lines = cert.split('\n');
        QCOMPARE(lines.takeLast(), QString());
        lines.removeFirst();
        lines.removeLast();
        for (int i = 0; i < lines.size(); ++i)
            QVERIFY(i == lines.size() - 1 ? lines[i].size() <= 64 : lines[i].size() == 64);
        QCOMPARE(pemBody(cert), id->certDer());

        const QString key = id->keyPem();
        QVERIFY(key.startsWith("-----BEGIN EC PRIVATE KEY-----\n"));
        QVERIFY(key.endsWith("\n-----END EC PRIVATE KEY-----"));
        lines = key.split('\n');
        lines.removeFirst();
        lines.removeLast();
        for (int i = 0; i < lines.size(); ++i)
            QVERIFY(i == lines.size() - 1 ? lines[i].size() <= 64 : lines[i].size() == 64);
    }

    void keyDerLayout() {
        // Keys whose scalar has a zero top byte are about 1 in 256; look for both kinds.
        PKey full, shortKey;
        for (int i = 0; i < 20000 && (!full || !shortKey); ++i) {
            PKey k = newKey();
            const int n = scalarBytes(k.get());
            if (n == 32 && !full)
                full = std::move(k);
            else if (n == 31 && !shortKey)
                shortKey = std::move(k);
        }
        QVERIFY(full && shortKey);
        for (EVP_PKEY* k : {full.get(), shortKey.get()}) {
            const int n = scalarBytes(k);
            PKey copy(EVP_PKEY_dup(k));
            Identity id(std::move(copy), Identity::_makeCertificate(k));
            const QByteArray der = pemBody(id.keyPem());
            QCOMPARE(der.size(), 2 + 3 + 2 + n + 12 + 70);
            QCOMPARE(der.left(2), (QByteArray("\x30") + char(3 + 2 + n + 12 + 70)));
            QCOMPARE(der.mid(2, 3), hex("020101"));
            QCOMPARE(quint8(der[5]), quint8(0x04));
            QCOMPARE(int(der[6]), n);
            QVERIFY(der[7] != 0);
            QCOMPARE(der.mid(7 + n, 12), hex("a00a06082a8648ce3d030107"));
            QCOMPARE(der.mid(19 + n, 5), hex("a144034200"));
            QCOMPARE(der.mid(24 + n), publicPoint(k));

            // OpenSSL reads it back as the same key.
            const QByteArray pem = id.keyPem().toLatin1();
            BIO* bio = BIO_new_mem_buf(pem.constData(), int(pem.size()));
            EVP_PKEY* back = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
            BIO_free(bio);
            QVERIFY(back);
            QCOMPARE(EVP_PKEY_eq(back, k), 1);
            QCOMPARE(scalarBytes(back), n);
            EVP_PKEY_free(back);

            // And so does a stored identity file holding it.
            const QString folder = newFolder();
            writeFile(folder + "/identity.json", "{\"key\":" +
                                                     QJsonDocument(QJsonObject{{"k", id.keyPem()}})
                                                         .toJson(QJsonDocument::Compact)
                                                         .mid(5)
                                                         .chopped(1) +
                                                     ",\"cert\":\"" + id.certDer().toBase64() +
                                                     "\"}");
            auto loaded = Identity::init(folder);
            QVERIFY(loaded);
            QCOMPARE(loaded->fingerprint(), id.fingerprint());
            QCOMPARE(EVP_PKEY_eq(loaded->privateKey(), k), 1);

            if (!QStandardPaths::findExecutable("openssl").isEmpty()) {
                const QString path = folder + "/key.pem";
                writeFile(path, pem);
                QString out;
                QCOMPARE(runOpenssl({"ec", "-in", path, "-noout", "-check"}, &out), 0);
            }
        }
    }

    // ---- load or make ----

    void makesAndStoresNewIdentity() {
        const QString folder = env.root + "/made/a/b";  // missing parents
        const mode_t old = ::umask(0);                  // permissions must not come from the umask
        QString error;
        auto id = Identity::init(folder, &error);
        ::umask(old);
        QVERIFY2(id, qPrintable(error));

        const QString path = folder + "/identity.json";
        QCOMPARE(modeOf(path), mode_t(0600));
        QCOMPARE(modeOf(folder), mode_t(0700));
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"identity.json"});

        const QByteArray text = readAll(path);
        QVERIFY(!text.contains('\n'));
        QVERIFY(text.startsWith("{\"key\":\"-----BEGIN EC PRIVATE KEY-----\\n"));
        QVERIFY(QRegularExpression(R"(^\{"key":"[-A-Za-z0-9+/= \\]*","cert":"[A-Za-z0-9+/=]+"\}$)")
                    .match(QString::fromLatin1(text))
                    .hasMatch());
        const QJsonObject obj = QJsonDocument::fromJson(text).object();
        QCOMPARE(obj.keys().size(), 2);
        QCOMPARE(obj.value("key").toString(), id->keyPem());
        QCOMPARE(obj.value("cert").toString().toLatin1(), id->certDer().toBase64());

        QVERIFY(QRegularExpression("^[0-9a-f]{64}$").match(id->fingerprint()).hasMatch());
        QCOMPARE(id->fingerprint(), Identity::fingerprintOf(id->certDer()));
    }

    void goodFileGivesSameIdentity() {
        const QString folder = newFolder();
        auto first = Identity::init(folder);
        QVERIFY(first);
        const QByteArray stored = readAll(folder + "/identity.json");
        auto second = Identity::init(folder);
        QVERIFY(second);
        QCOMPARE(second->fingerprint(), first->fingerprint());
        QCOMPARE(second->certDer(), first->certDer());
        QCOMPARE(EVP_PKEY_eq(second->privateKey(), first->privateKey()), 1);
        QCOMPARE(second->keyPem(), first->keyPem());
        QCOMPARE(readAll(folder + "/identity.json"), stored);
        // The loaded key signs for the stored certificate.
        const QByteArray msg = Identity::authMessage(first->fingerprint());
        QVERIFY(Identity::verify(first->certDer(), msg, second->sign(msg)));
    }

    void badFileIsReplaced_data() {
        QTest::addColumn<QByteArray>("content");
        auto good = makeIdentity();
        const QByteArray key = QJsonDocument(QJsonObject{{"k", good->keyPem()}})
                                   .toJson(QJsonDocument::Compact)
                                   .mid(5)
                                   .chopped(1);  // the quoted JSON string
        const QByteArray cert = '"' + good->certDer().toBase64() + '"';
        auto obj = [](const QByteArray& members) { return '{' + members + '}'; };

        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("not json") << QByteArray("\x00\xff garbage", 10);
        QTest::newRow("json array") << "[" + key + "," + cert + "]";
        QTest::newRow("truncated") << obj("\"key\":" + key + ",\"cert\":" + cert).chopped(1);
        QTest::newRow("no cert") << obj("\"key\":" + key);
        QTest::newRow("no key") << obj("\"cert\":" + cert);
        QTest::newRow("cert not a string") << obj("\"key\":" + key + ",\"cert\":5");
        QTest::newRow("key not a string") << obj("\"key\":[],\"cert\":" + cert);
        QTest::newRow("cert not base64") << obj("\"key\":" + key + ",\"cert\":\"MII*not base64\"");
        QTest::newRow("cert base64 with junk")
            << obj("\"key\":" + key + ",\"cert\":\"" + good->certDer().toBase64() + "!\"");
        QTest::newRow("cert empty") << obj("\"key\":" + key + ",\"cert\":\"\"");
        QTest::newRow("cert not a certificate")
            << obj("\"key\":" + key + ",\"cert\":\"" + QByteArray("hello").toBase64() + "\"");
        QTest::newRow("key not pem") << obj("\"key\":\"hello\",\"cert\":" + cert);
        QTest::newRow("key truncated")
            << obj("\"key\":" + key.left(key.size() / 2) + "\",\"cert\":" + cert);
    }
    void badFileIsReplaced() {
        QFETCH(QByteArray, content);
        const QString folder = newFolder();
        const QString path = folder + "/identity.json";
        writeFile(path, content);
        QFile::setPermissions(
            path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther | QFile::ReadGroup);
        QString error;
        auto id = Identity::init(folder, &error);
        QVERIFY2(id, qPrintable(error));
        const QByteArray text = readAll(path);
        QVERIFY(text != content);
        QCOMPARE(QJsonDocument::fromJson(text).object().value("cert").toString().toLatin1(),
                 id->certDer().toBase64());
        QCOMPARE(modeOf(path), mode_t(0600));
        // The new file loads as the same identity.
        auto again = Identity::init(folder);
        QVERIFY(again);
        QCOMPARE(again->fingerprint(), id->fingerprint());
    }

    void unwritableFolderFails() {
        const QString blocker = env.root + "/afile";
        writeFile(blocker, "not a folder");
        QString error;
        auto id = Identity::init(blocker + "/sub", &error);
        QVERIFY(!id);
        QVERIFY(!error.isEmpty());
        QCOMPARE(readAll(blocker), QByteArray("not a folder"));
    }

    void unreplaceableFileFails() {
        // "identity.json" is a non-empty folder: it cannot be read, and cannot be replaced.
        const QString folder = newFolder();
        QVERIFY(QDir(folder).mkpath("identity.json/keep"));
        QString error;
        QVERIFY(!Identity::init(folder, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(QFileInfo(folder + "/identity.json/keep").isDir());
        // No temporary file is left behind.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{"identity.json"});
    }

    // ---- signatures ----

    void signAndVerify() {
        auto me = makeIdentity();
        auto other = makeIdentity();
        const QByteArray msg = Identity::authMessage(other->fingerprint());
        const QByteArray sig = me->sign(msg);
        QVERIFY(Identity::verify(me->certDer(), msg, sig));

        const QList<QByteArray> rs = signatureIntegers(sig);
        QCOMPARE(rs.size(), 2);
        QVERIFY(minimalPositive(rs[0]) && minimalPositive(rs[1]));

        // Meant for another receiver, or checked against another certificate.
        QVERIFY(!Identity::verify(me->certDer(), Identity::authMessage(me->fingerprint()), sig));
        QVERIFY(!Identity::verify(other->certDer(), msg, sig));

        // A fresh nonce every time.
        const QByteArray sig2 = me->sign(msg);
        QVERIFY(sig2 != sig);
        QVERIFY(Identity::verify(me->certDer(), msg, sig2));

        // Further elements after r and s are ignored.
        QVERIFY(Identity::verify(me->certDer(), msg,
                                 Identity::_seq({Identity::_int(rs[0]), Identity::_int(rs[1]),
                                                 Identity::_int(hex("05"))})));
    }

    void malformedInputGivesFalse_data() {
        QTest::addColumn<QByteArray>("cert");
        QTest::addColumn<QByteArray>("sig");
        auto me = makeIdentity();
        const QByteArray msg = "message";
        const QByteArray cert = me->certDer();
        const QByteArray sig = me->sign(msg);
        const QList<QByteArray> rs = signatureIntegers(sig);

        QTest::newRow("empty cert") << QByteArray() << sig;
        QTest::newRow("empty sig") << cert << QByteArray();
        QTest::newRow("garbage cert") << QByteArray("\x30\x03\x01\x02\x03") << sig;
        QTest::newRow("garbage sig") << cert << QByteArray("garbage!");
        QTest::newRow("swapped integers")
            << cert << Identity::_seq({Identity::_int(rs[1]), Identity::_int(rs[0])});
        QTest::newRow("only r") << cert << Identity::_seq({Identity::_int(rs[0])});
        QTest::newRow("r not an integer")
            << cert << Identity::_seq({Identity::_tlv(0x04, rs[0]), Identity::_int(rs[1])});
        QTest::newRow("negative r")
            << cert
            << Identity::_seq(
                   {Identity::_tlv(0x02, char(0x80) + rs[0].right(32)), Identity::_int(rs[1])});
        QTest::newRow("empty r") << cert
                                 << Identity::_seq(
                                        {Identity::_tlv(0x02, {}), Identity::_int(rs[1])});
        QTest::newRow("zero r and s")
            << cert << Identity::_seq({Identity::_int(hex("00")), Identity::_int(hex("00"))});
        QTest::newRow("sig set not sequence")
            << cert << Identity::_set({Identity::_int(rs[0]), Identity::_int(rs[1])});
        QTest::newRow("huge length") << cert << hex("3084ffffffff020101");
        QTest::newRow("indefinite length") << cert << hex("3080020101020101");
        QTest::newRow("cert huge length") << hex("3084ffffffff") + cert.mid(4) << sig;
        QTest::newRow("s bit flipped") << cert << [&] {
            QByteArray s = sig;
            s[s.size() - 1] = char(s[s.size() - 1] ^ 1);
            return s;
        }();
    }
    void malformedInputGivesFalse() {
        QFETCH(QByteArray, cert);
        QFETCH(QByteArray, sig);
        QVERIFY(!Identity::verify(cert, "message", sig));
    }

    void truncatedInputGivesFalse() {
        auto me = makeIdentity();
        const QByteArray msg = "message";
        const QByteArray cert = me->certDer();
        const QByteArray sig = me->sign(msg);
        for (int n = 0; n < cert.size(); ++n) {
            QVERIFY2(!Identity::verify(cert.left(n), msg, sig), qPrintable(QString::number(n)));
            QVERIFY(!Identity::publicKeyFromCert(cert.left(n)));
        }
        for (int n = 0; n < sig.size(); ++n) QVERIFY(!Identity::verify(cert, msg, sig.left(n)));
        // Any single changed byte in the signature breaks it.
        for (int i = 0; i < sig.size(); ++i) {
            QByteArray s = sig;
            s[i] = char(s[i] ^ 0x40);
            QVERIFY(!Identity::verify(cert, msg, s));
        }
    }

    // ---- public key from a certificate ----

    void compressedPointCertificate() {
        bool seen[2] = {false, false};
        for (int i = 0; i < 64 && !(seen[0] && seen[1]); ++i) {
            auto id = makeIdentity();
            const QByteArray point = publicPoint(id->privateKey());
            const QByteArray packed = compressed(point);
            seen[packed[0] - 2] = true;
            const QByteArray cert = withPoint(id->certDer(), packed);
            QCOMPARE(cert.mid(160, 33), packed);
            QString error;
            PKey key = Identity::publicKeyFromCert(cert, &error);
            QVERIFY2(key, qPrintable(error));
            QCOMPARE(EVP_PKEY_eq(key.get(), id->privateKey()), 1);
            const QByteArray msg = Identity::authMessage(QString(64, 'a'));
            QVERIFY(Identity::verify(cert, msg, id->sign(msg)));
        }
        QVERIFY(seen[0] && seen[1]);
    }

    void publicKeyFailures_data() {
        QTest::addColumn<QByteArray>("cert");
        auto id = makeIdentity();
        const QByteArray good = id->certDer();
        const QByteArray point = publicPoint(id->privateKey());

        QByteArray offCurve = point;
        offCurve[64] = char(offCurve[64] ^ 1);
        QTest::newRow("point off the curve") << withPoint(good, offCurve);
        QByteArray hybrid = point;
        hybrid[0] = char(0x06 | (quint8(point[64]) & 1));
        QTest::newRow("hybrid point") << withPoint(good, hybrid);
        QTest::newRow("point at infinity") << withPoint(good, hex("00"));
        QTest::newRow("short point") << withPoint(good, point.left(64));
        QTest::newRow("x only") << withPoint(good, point.left(33));
        QByteArray badX = compressed(point);
        badX.fill(char(0xff), 33);
        badX[0] = 0x02;
        QTest::newRow("compressed x beyond the field") << withPoint(good, badX);

        QTest::newRow("no to-be-signed part") << Identity::_seq({});
        QTest::newRow("tbs not a sequence") << Identity::_seq({Identity::_set({})});
        QTest::newRow("six tbs elements")
            << Identity::_seq({Identity::_tlv(0x30, good.mid(7, 127))});
        QTest::newRow("spki not a sequence")
            << Identity::_seq({Identity::_tlv(0x30, good.mid(7, 127) + Identity::_set({}))});
        QTest::newRow("spki without bit string") << Identity::_seq(
            {Identity::_tlv(0x30, good.mid(7, 127) + Identity::_seq({good.mid(136, 21)}))});
        QTest::newRow("empty bit string") << Identity::_seq({Identity::_tlv(
            0x30,
            good.mid(7, 127) + Identity::_seq({good.mid(136, 21), Identity::_tlv(0x03, {})}))});
        QTest::newRow("point in octet string") << Identity::_seq({Identity::_tlv(
            0x30, good.mid(7, 127) +
                      Identity::_seq({good.mid(136, 21), Identity::_tlv(0x04, '\0' + point)}))});
        QTest::newRow("certificate a set") << char(0x31) + good.mid(1);
    }
    void publicKeyFailures() {
        QFETCH(QByteArray, cert);
        QString error;
        QVERIFY(!Identity::publicKeyFromCert(cert, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(!Identity::verify(cert, "m", QByteArray()));
    }

    void publicKeyIgnoresAlgorithmAndTrailingBytes() {
        auto id = makeIdentity();
        QByteArray cert = id->certDer();
        cert[140] = 0x7f;  // inside the id-ecPublicKey OID
        PKey key = Identity::publicKeyFromCert(cert + "trailing");
        QVERIFY(key);
        QCOMPARE(EVP_PKEY_eq(key.get(), id->privateKey()), 1);
    }

    // ---- small helpers ----

    void authMessageAndFingerprint() {
        const QString key(64, 'f');
        const QByteArray msg = Identity::authMessage(key);
        QCOMPARE(msg.size(), 78);
        QVERIFY(msg.startsWith("tidewright-v4:"));
        QCOMPARE(msg.mid(14), key.toLatin1());
        QCOMPARE(Identity::fingerprintOf(QByteArray()),
                 QString("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
        QCOMPARE(Identity::fingerprintOf("abc"),
                 QString("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    }

    // ---- other readers of the stored forms ----

    void qtLoadsPems() {
        auto id = makeIdentity();
        const QSslCertificate cert(id->certPem().toUtf8(), QSsl::Pem);
        QVERIFY(!cert.isNull());
        QVERIFY(cert.isSelfSigned());
        QCOMPARE(QString::fromLatin1(cert.digest(QCryptographicHash::Sha256).toHex()),
                 id->fingerprint());
        QCOMPARE(cert.toDer(), id->certDer());
        const QSslKey key(id->keyPem().toUtf8(), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
        QVERIFY(!key.isNull());
        QCOMPARE(key.length(), 256);
    }

    void opensslToolAccepts() {
        if (QStandardPaths::findExecutable("openssl").isEmpty()) QSKIP("no openssl binary");
        auto id = makeIdentity();
        const QString dir = newFolder();
        writeFile(dir + "/cert.der", id->certDer());
        writeFile(dir + "/cert.pem", id->certPem().toLatin1());
        writeFile(dir + "/key.pem", id->keyPem().toLatin1());

        QString out;
        QCOMPARE(runOpenssl({"x509", "-inform", "DER", "-in", dir + "/cert.der", "-noout", "-text"},
                            &out),
                 0);
        QVERIFY2(out.contains("Version: 3"), qPrintable(out));
        QVERIFY(out.contains("ecdsa-with-SHA256"));
        QVERIFY(out.contains("prime256v1"));
        QVERIFY(out.contains("Not After : Dec 31 23:59:59 2049 GMT"));
        const QRegularExpressionMatch issuer = QRegularExpression("Issuer: (.*)\n").match(out);
        const QRegularExpressionMatch subject = QRegularExpression("Subject: (.*)\n").match(out);
        QVERIFY(issuer.hasMatch() && subject.hasMatch());
        QCOMPARE(issuer.captured(1), subject.captured(1));
        QVERIFY(subject.captured(1).contains("CN = Tidewright "));

        QCOMPARE(runOpenssl({"verify", "-CAfile", dir + "/cert.pem", "-partial_chain",
                             "-check_ss_sig", dir + "/cert.pem"},
                            &out),
                 0);
        QVERIFY2(out.contains("OK"), qPrintable(out));

        QCOMPARE(runOpenssl({"ec", "-in", dir + "/key.pem", "-noout", "-check"}, &out), 0);

        // The tool's own fingerprint matches the device key.
        QCOMPARE(runOpenssl({"dgst", "-sha256", "-r", dir + "/cert.der"}, &out), 0);
        QCOMPARE(out.left(64), id->fingerprint());

        // The private key and the certificate belong together.
        QCOMPARE(runOpenssl({"x509", "-in", dir + "/cert.pem", "-noout", "-pubkey"}, &out), 0);
        const QString fromCert = out;
        QCOMPARE(runOpenssl({"ec", "-in", dir + "/key.pem", "-pubout"}, &out), 0);
        QVERIFY(out.contains(fromCert.trimmed()));
    }
};

QTEST_GUILESS_MAIN(TestIdentity)
#include "tst_identity.moc"
