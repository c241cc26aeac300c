// Certificates and signatures from the other side of a connection: Identity::publicKeyFromCert
// and Identity::verify on arbitrary DER. Neither may crash or leak, a key read from a
// certificate is always a P-256 key, and a signature never verifies under a certificate that
// gives no key, nor for another message, nor under another key.
//
// Input: one mode byte, a 16-bit certificate length, the certificate, then the signature.

#include <openssl/ec.h>
#include <openssl/evp.h>

#include "fuzzutil.h"
#include "protocol/identity.h"

namespace {

// The message the seed signatures were made for: the authentication message for a receiver
// whose key is 64 times "a".
QByteArray seedMessage() {
    return Identity::authMessage(QString(64, QLatin1Char('a')));
}

// A second, unrelated identity made once per process.
const Identity& other() {
    static const Identity* identity = [] {
        PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
        FUZZ_CHECK(key);
        QByteArray cert = Identity::_makeCertificate(key.get());
        FUZZ_CHECK(!cert.isEmpty());
        return new Identity(std::move(key), cert);
    }();
    return *identity;
}

bool isP256(EVP_PKEY* key) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
    return QByteArray(group) == "prime256v1";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    const QByteArray cert = in.take(in.u16());
    const QByteArray sig = in.rest();
    const QByteArray message = seedMessage();

    QString error;
    PKey key = Identity::publicKeyFromCert(cert, &error);
    if (key) {
        FUZZ_CHECK(isP256(key.get()));
    } else {
        FUZZ_CHECK(!error.isEmpty());
    }
    FUZZ_CHECK(Identity::fingerprintOf(cert).size() == 64);

    const bool ok = Identity::verify(cert, message, sig);
    if (ok) {
        FUZZ_CHECK(key);
        // Bound to the message: the same signature fails for another receiver's key.
        FUZZ_CHECK(
            !Identity::verify(cert, Identity::authMessage(QString(64, QLatin1Char('b'))), sig));
        // Bound to the key: the same signature fails under an unrelated certificate.
        FUZZ_CHECK(!Identity::verify(other().certDer(), message, sig));
    }
    if (mode & 1) {
        // The fuzzed signature under a well-formed certificate, so that its parsing is reached
        // even when the fuzzed certificate gives no key.
        if (Identity::verify(other().certDer(), message, sig))
            FUZZ_CHECK(!Identity::verify(other().certDer(), message + "x", sig));
    }
    if (mode & 2) {
        // A genuine signature under the fuzzed certificate: only its own key may accept it.
        const QByteArray genuine = other().sign(message);
        if (Identity::verify(cert, message, genuine)) {
            FUZZ_CHECK(key);
            FUZZ_CHECK(
                EVP_PKEY_eq(key.get(), Identity::publicKeyFromCert(other().certDer()).get()) == 1);
        }
    }
    return 0;
}
