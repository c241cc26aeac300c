#pragma once
// DER, the binary form of certificates, keys and signatures: a small reader, and the writer
// (the static operations of Identity whose names begin with an underscore, defined in der.cpp).

#include <QByteArrayView>

namespace Der {

struct Element {
    quint8 tag = 0;
    QByteArrayView content;
};

// Reads the element that starts at `pos` in `data` and moves `pos` past it. Fails on a
// multi-byte tag, an indefinite length, a length of more than four bytes, or content that runs
// past the end of `data`.
bool readElement(QByteArrayView data, qsizetype& pos, Element& out);
// The element at `index` (0-based) among the elements that make up `content`.
bool elementAt(QByteArrayView content, int index, Element& out);
// A non-negative INTEGER's magnitude; false for an empty or negative one.
bool integerMagnitude(const Element& e, QByteArrayView& magnitude);

}  // namespace Der
