/*
 * Gives a device a lasting P-256 key with a self-signed certificate, and signs and verifies
 * messages with such keys. Identity::init returns the identity stored in the folder if it loads;
 * otherwise it generates a key, builds the certificate, and returns the pair only after it has
 * been written to disk. Certificates are assembled and taken apart with the project's own DER
 * helpers, while OpenSSL does the key and curve work. Certificate making and sign share one ECDSA
 * routine, and verify and the loader both get the public key through publicKeyFromCert. The PEM
 * texts and the fingerprint are computed on first request and then kept in the object.
 */
#include "protocol/identity.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <QByteArrayView>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include "protocol/der.h"
#include "util/json.h"
#include "util/privatefile.h"

namespace {

// Encoded OBJECT IDENTIFIER contents.
const QByteArray kOidCommonName = QByteArray::fromHex("550403");            // 2.5.4.3
// In the certificate's key information this comes first as the key type, and the curve identifier
// below follows as its parameter.
const QByteArray kOidEcPublicKey = QByteArray::fromHex("2a8648ce3d0201");   // 1.2.840.10045.2.1
const QByteArray kOidPrime256v1 = QByteArray::fromHex("2a8648ce3d030107");  // 1.2.840.10045.3.1.7
const QByteArray kOidEcdsaWithSha256 =
    QByteArray::fromHex("2a8648ce3d040302");  // 1.2.840.10045.4.3.2

const char kAuthPrefix[] = "tidewright-v4:";
// UTCTime has a two-digit year, and X.509 reads 00 to 49 as 20xx and 50 to 99 as 19xx, so this
// last second of 2049 is the latest end the format can express.
const char kValidityEnd[] = "491231235959Z";

// Leaves OpenSSL's per-thread error queue empty when a scope ends, so that failures we handle
// here never show up later as stale errors in someone else's TLS call.
struct OpenSslErrorsCleared {
    ~OpenSslErrorsCleared() { ERR_clear_error(); }
};

struct BnDeleter {
    // Wipes the number before freeing it, because this holder also carries the private scalar in
    // readKeyPem and keyPem.
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

struct PkeyCtxDeleter {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

struct EcdsaSigDeleter {
    void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using EcdsaSig = std::unique_ptr<ECDSA_SIG, EcdsaSigDeleter>;

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

// ---- small encoding helpers --------------------------------------------------------------------

QByteArray octetString(const QByteArray& bytes) {
    return Identity::_tlv(0x04, bytes);
}
QByteArray contextOne(const QByteArray& content) {
    // 0xA1 is the constructed context tag [1], under which an EC private key structure carries its
    // public point.
    return Identity::_tlv(0xA1, content);
}

// Cuts the Base64 text into lines of 64 characters, 48 DER bytes each: 100 bytes give 136
// characters, so lines of 64, 64 and 8. The certificate text ends with a line feed and the key
// text does not.
QByteArray wrapPem(const char* label, const QByteArray& der, bool finalLineFeed) {
    const QByteArray b64 = der.toBase64();
    QByteArray out = QByteArray("-----BEGIN ") + label + "-----\n";
    for (qsizetype i = 0; i < b64.size(); i += 64) out += b64.mid(i, 64) + '\n';
    out += QByteArray("-----END ") + label + "-----";
    if (finalLineFeed) out += '\n';
    return out;
}

QByteArray randomBytes(int count) {
    QByteArray bytes(count, '\0');
    // An empty array is the failure signal, so callers must test for it before using the bytes.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), count) != 1) return {};
    return bytes;
}

// 0x04, X and Y as 32 bytes each; empty when `key` is not an EC key with a public point.
QByteArray uncompressedPoint(EVP_PKEY* key) {
    // Both start as null so that the failure branch can free them whichever of the two reads
    // failed; BN_free accepts null.
    BIGNUM* x = nullptr;
    BIGNUM* y = nullptr;
    if (!key || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
        BN_free(x);
        BN_free(y);
        return {};
    }
    Bn bx(x), by(y);
    QByteArray point(65, '\0');
    point[0] = 0x04;
    auto* p = reinterpret_cast<unsigned char*>(point.data());
    // Pads on the left with zeros, so a coordinate whose top bytes are zero still fills its 32
    // places and Y stays at offset 33 (1 + 32). A coordinate longer than 32 bytes, from a larger
    // curve, makes the call fail.
    if (BN_bn2binpad(x, p + 1, 32) != 32 || BN_bn2binpad(y, p + 33, 32) != 32) return {};
    return point;
}

bool isP256(EVP_PKEY* key) {
    if (!key || !EVP_PKEY_is_a(key, "EC")) return false;
    char group[64] = {};
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       nullptr) != 1)
        return false;
    // Both names stand for the same curve, so either spelling is accepted.
    return qstrcmp(group, "prime256v1") == 0 || qstrcmp(group, "P-256") == 0;
}

// ECDSA with SHA-256 over `message`, re-encoded by our own writer; empty on failure.
QByteArray ecdsaSign(EVP_PKEY* key, QByteArrayView message) {
    // Declared first so that it is destroyed last, once the OpenSSL objects below have been freed.
    OpenSslErrorsCleared cleared;
    if (!key) return {};
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx ||
        EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key, nullptr) != 1)
        return {};
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    size_t length = 0;
    // With no output buffer this call only reports the largest possible size. The second call sets
    // the length really used, which can be smaller, so the decoding below goes by `length` and not
    // by the size of `raw`.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, data, size_t(message.size())) != 1) return {};
    QByteArray raw(qsizetype(length), '\0');
    auto* out = reinterpret_cast<unsigned char*>(raw.data());
    if (EVP_DigestSign(ctx.get(), out, &length, data, size_t(message.size())) != 1) return {};
    // The decoder moves the pointer it is given, hence a copy.
    const unsigned char* p = out;
    EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, long(length)));
    if (!sig) return {};
    // Both numbers still belong to `sig`: they must not be freed here, nor used after it is gone.
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    if (!r || !s) return {};
    return Identity::_seq(
        {Identity::_int(Identity::_bigBytes(r)), Identity::_int(Identity::_bigBytes(s))});
}

// A P-256 public key from a SEC 1 point (uncompressed or compressed); null unless the point is
// a valid point of the curve.
PKey keyFromPoint(QByteArrayView point) {
    // The size is tested before the first byte is read, so an empty view is refused without
    // touching it. The sizes are one prefix byte plus two coordinates (65) or one (33).
    const bool uncompressed = point.size() == 65 && quint8(point[0]) == 0x04;
    const bool compressed =
        point.size() == 33 && (quint8(point[0]) == 0x02 || quint8(point[0]) == 0x03);
    if (!uncompressed && !compressed) return {};
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return {};
    char group[] = "prime256v1";
    QByteArray bytes = point.toByteArray();
    // The parameters hold pointers to `group` and `bytes`, not copies, so both must stay alive and
    // unchanged until the import below is done. A length of 0 makes OpenSSL measure the string
    // itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                           OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, bytes.data(),
                                                             size_t(bytes.size())),
                           OSSL_PARAM_construct_end()};
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1 || !raw) return {};
    PKey key(raw);
    PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return {};
    return key;
}

// Password callback for PEM reading: -1 makes an encrypted key fail at once, where OpenSSL's
// default callback would prompt on the terminal.
int refuseNoPassword(char*, int, int, void*) {
    return -1;
}

// The private key of an "EC PRIVATE KEY" PEM text; null unless it is a P-256 key with both halves.
PKey readKeyPem(const QByteArray& pem) {
    OpenSslErrorsCleared cleared;
    // The BIO reads straight from the memory of `pem`, which must outlive it.
    Bio bio(BIO_new_mem_buf(pem.constData(), int(pem.size())));
    if (!bio) return {};
    PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuseNoPassword, nullptr));
    if (!key || !isP256(key.get())) return {};
    // The scalar is fetched only to prove that the private half is present; the guard then wipes
    // it.
    BIGNUM* priv = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1) return {};
    Bn guard(priv);
    if (uncompressedPoint(key.get()).isEmpty()) return {};
    return key;
}

// The stored identity at `path`; null on any problem with the file.
std::shared_ptr<Identity> loadIdentity(const QString& path) {
    QFile file(path);
    if (!file.exists() || !file.open(QIODevice::ReadOnly)) return {};
    const QByteArray text = file.readAll();
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) return {};
    const QJsonObject object = doc.object();
    const QJsonValue keyValue = object.value(QLatin1String("key"));
    const QJsonValue certValue = object.value(QLatin1String("cert"));
    if (!keyValue.isString() || !certValue.isString()) return {};
    PKey key = readKeyPem(keyValue.toString().toUtf8());
    if (!key) return {};
    // Without the abort option Qt skips invalid characters and decodes what remains, so a damaged
    // text would pass as different bytes.
    const auto decoded = QByteArray::fromBase64Encoding(certValue.toString().toUtf8(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return {};
    // The parsed key is dropped; the call only confirms that a P-256 key can be read from the
    // certificate.
    if (!Identity::publicKeyFromCert(*decoded)) return {};
    return std::make_shared<Identity>(std::move(key), *decoded);
}

}  // namespace

// ---- Identity ----------------------------------------------------------------------------------

Identity::Identity(PKey privateKey, QByteArray certDer)
    : m_key(std::move(privateKey)), m_certDer(std::move(certDer)) {}

std::shared_ptr<Identity> Identity::init(const QString& folder, QString* error) {
    // Lets the code below write a message without testing for null each time.
    QString ignored;
    if (!error) error = &ignored;
    const QString path = folder + QStringLiteral("/identity.json");

    // A file that is present but cannot be read or parsed counts as absent: a new identity is then
    // generated and written to the same path, and its fingerprint differs.
    if (auto stored = loadIdentity(path)) return stored;

    OpenSslErrorsCleared cleared;
    PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) {
        *error = QStringLiteral("Cannot generate a P-256 key");
        return {};
    }
    QByteArray cert = _makeCertificate(key.get());
    if (cert.isEmpty()) {
        *error = QStringLiteral("Cannot make the device certificate");
        return {};
    }
    auto identity = std::make_shared<Identity>(std::move(key), std::move(cert));
    const QString keyPem = identity->keyPem();
    if (keyPem.isEmpty()) {
        *error = QStringLiteral("Cannot encode the device key");
        return {};
    }
    // The PEM text contains line feeds and needs JSON escaping; Base64 has no character that does,
    // so the certificate goes between plain quotes.
    const QByteArray text = "{\"key\":" + Json::string(keyPem) + ",\"cert\":\"" +
                            identity->certDer().toBase64() + "\"}";
    // The folder has to exist before the file. If either step fails the new identity is dropped,
    // so callers never hold one that would be gone at the next start.
    if (!makePrivateFolder(folder, error) || !writePrivateFile(path, text, error)) return {};
    return identity;
}

QString Identity::certPem() const {
    if (m_certPem.isEmpty())
        m_certPem = QString::fromLatin1(wrapPem("CERTIFICATE", m_certDer, true));
    return m_certPem;
}

QString Identity::keyPem() const {
    // Only a successful result is kept; after a failure, which returns an empty string, the next
    // call tries again.
    if (!m_keyPem.isEmpty()) return m_keyPem;
    OpenSslErrorsCleared cleared;
    BIGNUM* priv = nullptr;
    if (!m_key || EVP_PKEY_get_bn_param(m_key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &priv) != 1)
        return {};
    Bn scalar(priv);
    const QByteArray point = uncompressedPoint(m_key.get());
    if (point.isEmpty()) return {};
    // The fields in their fixed order: version 1, the private scalar, the curve, and the public
    // point.
    QByteArray der = _seq({_int(QByteArray(1, '\x01')), octetString(_bigBytes(scalar.get())),
                           _explicit(_oid(kOidPrime256v1)), contextOne(_bits(point))});
    m_keyPem = QString::fromLatin1(wrapPem("EC PRIVATE KEY", der, false));
    // This buffer holds the private scalar in the clear, so it is overwritten before being
    // released.
    der.fill('\0');
    return m_keyPem;
}

QString Identity::fingerprint() const {
    if (m_fingerprint.isEmpty()) m_fingerprint = fingerprintOf(m_certDer);
    return m_fingerprint;
}

// The hash covers the whole certificate, not just the key, so a new certificate for the same key
// has another fingerprint. The result is 64 lowercase hex digits.
QString Identity::fingerprintOf(const QByteArray& der) {
    return QString::fromLatin1(QCryptographicHash::hash(der, QCryptographicHash::Sha256).toHex());
}

QByteArray Identity::sign(const QByteArray& message) const {
    return ecdsaSign(m_key.get(), message);
}

// Signer and verifier must build the same bytes, prefix included. The device key also signs its
// certificate, whose signed part starts with byte 0x30; the prefix starts with a letter, so
// neither can be taken for the other.
QByteArray Identity::authMessage(const QString& key) {
    return QByteArray(kAuthPrefix) + key.toUtf8();
}

bool Identity::verify(const QByteArray& certDer, const QByteArray& message,
                      const QByteArray& signatureDer) {
    // An exception on the way, such as a failed allocation, counts as a signature that does not
    // verify.
    try {
        OpenSslErrorsCleared cleared;
        PKey key = publicKeyFromCert(certDer);
        if (!key) return false;

        // OpenSSL is not handed the signature as received: r and s are read out here and encoded
        // afresh below.
        qsizetype pos = 0;
        Der::Element sequence, rElement, sElement;
        if (!Der::readElement(signatureDer, pos, sequence) || sequence.tag != 0x30) return false;
        qsizetype inner = 0;
        if (!Der::readElement(sequence.content, inner, rElement) ||
            !Der::readElement(sequence.content, inner, sElement))
            return false;
        QByteArrayView r, s;
        if (!Der::integerMagnitude(rElement, r) || !Der::integerMagnitude(sElement, s))
            return false;

        Bn rn(BN_bin2bn(reinterpret_cast<const unsigned char*>(r.data()), int(r.size()), nullptr));
        Bn sn(BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), int(s.size()), nullptr));
        EcdsaSig sig(ECDSA_SIG_new());
        if (!rn || !sn || !sig || ECDSA_SIG_set0(sig.get(), rn.get(), sn.get()) != 1) return false;
        // ECDSA_SIG_set0 takes ownership only when it succeeds. Releasing after the check avoids a
        // double free on success and a leak on failure.
        rn.release();
        sn.release();
        const int length = i2d_ECDSA_SIG(sig.get(), nullptr);
        if (length <= 0) return false;
        QByteArray encoded(length, '\0');
        // The encoder advances `out` past what it wrote; `encoded` still marks the start.
        auto* out = reinterpret_cast<unsigned char*>(encoded.data());
        if (i2d_ECDSA_SIG(sig.get(), &out) != length) return false;

        MdCtx ctx(EVP_MD_CTX_new());
        if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr,
                                            key.get(), nullptr) != 1)
            return false;
        // A mismatch gives 0 and an error may give a negative value, so only exactly 1 is
        // accepted.
        return EVP_DigestVerify(ctx.get(),
                                reinterpret_cast<const unsigned char*>(encoded.constData()),
                                size_t(encoded.size()),
                                reinterpret_cast<const unsigned char*>(message.constData()),
                                size_t(message.size())) == 1;
    } catch (...) {
        return false;
    }
}

PKey Identity::publicKeyFromCert(const QByteArray& der, QString* error) {
    OpenSslErrorsCleared cleared;
    auto fail = [error](const QString& why) {
        if (error) *error = why;
        return PKey();
    };
    qsizetype pos = 0;
    Der::Element cert, tbs, spki, bits;
    if (!Der::readElement(der, pos, cert) || cert.tag != 0x30)
        return fail(QStringLiteral("The certificate is not a DER SEQUENCE"));
    if (!Der::elementAt(cert.content, 0, tbs) || tbs.tag != 0x30)
        return fail(QStringLiteral("The certificate has no to-be-signed SEQUENCE"));
    // Elements are found by position: version, serial, algorithm, issuer, validity and subject are
    // 0 to 5, which puts the key information at 6. This counts on the version field being present,
    // as _makeCertificate writes it.
    if (!Der::elementAt(tbs.content, 6, spki) || spki.tag != 0x30)
        return fail(QStringLiteral("The certificate has no public key information"));
    if (!Der::elementAt(spki.content, 1, bits) || bits.tag != 0x03 || bits.content.isEmpty())
        return fail(QStringLiteral("The certificate has no public key BIT STRING"));
    // The first content byte of a BIT STRING counts its unused bits and is not part of the point;
    // the emptiness test above makes this slice valid.
    PKey key = keyFromPoint(bits.content.sliced(1));
    if (!key) return fail(QStringLiteral("The certificate's key is not a point on P-256"));
    return key;
}

QByteArray Identity::_makeCertificate(EVP_PKEY* key, const QDateTime& now) {
    if (!isP256(key)) return {};
    const QByteArray point = uncompressedPoint(key);
    const QByteArray cnBytes = randomBytes(4);
    // 12 bytes with the top bit clear. A first byte of zero would make the INTEGER non-minimal
    // DER (a leading zero before a byte below 0x80), which OpenSSL and Qt refuse to read, so such
    // a draw is made again.
    QByteArray serial;
    // A drawn first byte of 0xC3 becomes 0x43 and is kept; 0x00 and 0x80 both become 0 and are
    // drawn again, about one draw in 128. The clear top bit keeps the number positive.
    for (int attempt = 0; attempt < 64; ++attempt) {
        serial = randomBytes(12);
        if (serial.isEmpty()) return {};
        serial[0] = char(quint8(serial[0]) & 0x7F);
        if (serial[0] != 0) break;
    }
    // The serial still starts with zero here only if all 64 draws did.
    if (point.isEmpty() || cnBytes.isEmpty() || serial[0] == 0) return {};

    // Four random bytes become eight hex digits, for example 0A1B2C3D.
    const QString commonName =
        QStringLiteral("Tidewright ") + QString::fromLatin1(cnBytes.toHex()).toUpper();
    const QByteArray name = _seq({_set({_seq({_oid(kOidCommonName), _utf8(commonName)})})});

    // Starting a day early lets a peer whose clock runs up to a day behind still find the
    // certificate valid.
    const QDateTime start = now.toUTC().addSecs(-24 * 3600);
    const QDate d = start.date();
    const QTime t = start.time();
    // 2031 is written as 31; adding 100 before the second remainder keeps the result from being
    // negative for a year below zero.
    const QString startText =
        QString::asprintf("%02d%02d%02d%02d%02d%02dZ", ((d.year() % 100) + 100) % 100, d.month(),
                          d.day(), t.hour(), t.minute(), t.second());

    const QByteArray algorithm = _seq({_oid(kOidEcdsaWithSha256)});
    const QByteArray spki =
        _seq({_seq({_oid(kOidEcPublicKey), _oid(kOidPrime256v1)}), _bits(point)});
    // Version value 2 means X.509 v3. The same name is both issuer and subject, since the
    // certificate is self-signed, and the algorithm must equal the one placed beside the signature
    // below.
    const QByteArray tbs =
        _seq({_explicit(_int(QByteArray(1, '\x02'))), _int(serial), algorithm, name,
              _seq({_utc(startText), _utc(QLatin1String(kValidityEnd))}), name, spki});
    // The signature covers exactly these bytes, so `tbs` must go into the result unchanged.
    const QByteArray signature = ecdsaSign(key, tbs);
    if (signature.isEmpty()) return {};
    return _seq({tbs, algorithm, _bits(signature)});
}
