/*
 * Reads and builds DER elements: a tag, a length, then the content. The reader hands out views
 * into the caller's bytes without copying, so those bytes must outlive each `Element`. The writer
 * works from the inside out: every typed helper passes finished content to `_tlv()`, which puts
 * the tag and the length from `_len()` in front.
 */
#include "protocol/der.h"

#include <openssl/bn.h>

#include "protocol/identity.h"

namespace Der {

// On failure `pos` may already stand past the tag or length bytes, so it is no place to resume
// from.
bool readElement(QByteArrayView data, qsizetype& pos, Element& out) {
    const qsizetype size = data.size();
    if (pos < 0 || pos >= size) return false;
    const quint8 tag = quint8(data[pos++]);
    if ((tag & 0x1F) == 0x1F) return false;
    if (pos >= size) return false;
    const quint8 first = quint8(data[pos++]);
    quint64 length = 0;
    if (first < 0x80) {
        length = first;
    } else {
        const int count = first & 0x7F;
        if (count == 0 || count > 4) return false;
        if (size - pos < count) return false;
        // Big-endian: after 0x82, the bytes 01 F4 give 1 * 256 + 244 = 500. Four bytes at most
        // cannot overflow `length`.
        for (int i = 0; i < count; ++i) length = (length << 8) | quint8(data[pos++]);
    }
    // Compared with what remains rather than added to `pos`, so a huge length cannot wrap round.
    if (length > quint64(size - pos)) return false;
    out.tag = tag;
    out.content = data.sliced(pos, qsizetype(length));
    pos += qsizetype(length);
    return true;
}

// `out` serves as scratch space for the elements passed over, so after a failure it may hold an
// earlier one.
bool elementAt(QByteArrayView content, int index, Element& out) {
    qsizetype pos = 0;
    for (int i = 0; i <= index; ++i) {
        if (!readElement(content, pos, out)) return false;
    }
    return true;
}

// A leading zero byte that keeps the number positive stays in `magnitude`.
bool integerMagnitude(const Element& e, QByteArrayView& magnitude) {
    if (e.tag != 0x02 || e.content.isEmpty() || (quint8(e.content[0]) & 0x80)) return false;
    magnitude = e.content;
    return true;
}

}  // namespace Der

// ---- DER writer --------------------------------------------------------------------------------

QByteArray Identity::_len(int n) {
    // Picks the shortest form, as DER demands: 127 is the single byte 7F, 200 becomes 81 C8 and
    // 300 becomes 82 01 2C.
    if (n < 0) n = 0;
    QByteArray out;
    if (n < 0x80) {
        out += char(n);
    } else if (n < 0x100) {
        out += char(0x81);
        out += char(n);
    } else if (n < 0x10000) {
        out += char(0x82);
        out += char(n >> 8);
        out += char(n & 0xFF);
    } else if (n < 0x1000000) {
        out += char(0x83);
        out += char(n >> 16);
        out += char((n >> 8) & 0xFF);
        out += char(n & 0xFF);
    } else {
        out += char(0x84);
        out += char(n >> 24);
        out += char((n >> 16) & 0xFF);
        out += char((n >> 8) & 0xFF);
        out += char(n & 0xFF);
    }
    return out;
}

QByteArray Identity::_tlv(quint8 tag, const QByteArray& content) {
    return char(tag) + _len(int(content.size())) + content;
}

QByteArray Identity::_seq(const QList<QByteArray>& parts) {
    return _tlv(0x30, parts.join());
}

// The parts are joined in the order given; nothing sorts them here.
QByteArray Identity::_set(const QList<QByteArray>& parts) {
    return _tlv(0x31, parts.join());
}

QByteArray Identity::_int(const QByteArray& magnitude) {
    // A set top bit would read as a negative number, so 80 is written as 02 02 00 80. An empty
    // magnitude becomes zero, 02 01 00.
    if (magnitude.isEmpty() || quint8(magnitude[0]) >= 0x80) return _tlv(0x02, '\0' + magnitude);
    return _tlv(0x02, magnitude);
}

QByteArray Identity::_bigBytes(const BIGNUM* n) {
    const int size = n ? BN_num_bytes(n) : 0;
    // OpenSSL counts zero as no bytes at all; null is treated the same way.
    if (size == 0) return QByteArray(1, '\0');
    QByteArray out(size, '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

QByteArray Identity::_oid(const QByteArray& content) {
    return _tlv(0x06, content);
}

QByteArray Identity::_utf8(const QString& text) {
    return _tlv(0x0C, text.toUtf8());
}

QByteArray Identity::_utc(const QString& text) {
    return _tlv(0x17, text.toUtf8());
}

QByteArray Identity::_bits(const QByteArray& bytes) {
    // The leading byte counts the unused bits of the last byte: none, as whole bytes are stored.
    return _tlv(0x03, '\0' + bytes);
}

QByteArray Identity::_explicit(const QByteArray& content) {
    return _tlv(0xA0, content);
}
