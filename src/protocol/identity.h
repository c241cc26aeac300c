#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <memory>

struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PKey = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// This device's long-lived P-256 key pair and its self-signed certificate.
class Identity {
public:
    Identity(PKey privateKey, QByteArray certDer);

    // Loads "identity.json" from `folder`, or makes and stores a new identity. Returns null and
    // sets *error when a new identity cannot be stored. The caller hands it on to whatever
    // signs or presents it.
    static std::shared_ptr<Identity> init(const QString& folder, QString* error = nullptr);

    EVP_PKEY* privateKey() const { return m_key.get(); }
    const QByteArray& certDer() const { return m_certDer; }
    QString certPem() const;  // CERTIFICATE PEM, lines of 64, final line feed
    QString keyPem() const;   // EC PRIVATE KEY PEM (SEC 1), lines of 64, no final line feed
    QString fingerprint() const;

    // 64 lower-case hex digits of the SHA-256 of `der`.
    static QString fingerprintOf(const QByteArray& der);
    // DER SEQUENCE { INTEGER r, INTEGER s } of an ECDSA/SHA-256 signature of `message`.
    QByteArray sign(const QByteArray& message) const;
    // "tidewright-v4:" followed by `key`, as UTF-8.
    static QByteArray authMessage(const QString& key);
    // True only for a valid signature of `message` by the key in `certDer`; never throws.
    static bool verify(const QByteArray& certDer, const QByteArray& message,
                       const QByteArray& signatureDer);
    // The P-256 public key of a certificate (uncompressed or compressed point); null on failure.
    static PKey publicKeyFromCert(const QByteArray& der, QString* error = nullptr);

    // Our DER writer (der.cpp).
    static QByteArray _len(int n);
    static QByteArray _tlv(quint8 tag, const QByteArray& content);
    static QByteArray _seq(const QList<QByteArray>& parts);
    static QByteArray _set(const QList<QByteArray>& parts);
    static QByteArray _int(const QByteArray& magnitude);
    static QByteArray _bigBytes(const BIGNUM* n);  // shortest big-endian bytes, 0 -> 00
    static QByteArray _oid(const QByteArray& content);
    static QByteArray _utf8(const QString& text);
    static QByteArray _utc(const QString& text);
    static QByteArray _bits(const QByteArray& bytes);
    static QByteArray _explicit(const QByteArray& content);

    // The self-signed certificate of `key` (which holds both halves), valid from `now` minus 24 h.
    static QByteArray _makeCertificate(EVP_PKEY* key,
                                       const QDateTime& now = QDateTime::currentDateTimeUtc());

private:
    PKey m_key;
    QByteArray m_certDer;
    mutable QString m_certPem, m_keyPem, m_fingerprint;
};
