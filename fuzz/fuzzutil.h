#pragma once
// Small helpers shared by the fuzz targets.

#include <QByteArray>
#include <QList>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

// A broken invariant is a crash, so libFuzzer keeps the input that broke it.
#define FUZZ_CHECK(cond)                                                                        \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "FUZZ_CHECK failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

// Reads the input front to back: a few control bytes first, then the payload.
class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

    uint8_t byte() {
        if (m_pos >= m_size) return 0;
        return m_data[m_pos++];
    }
    uint16_t u16() { return uint16_t(byte()) << 8 | byte(); }
    // Everything not read yet.
    QByteArray rest() const {
        return QByteArray(reinterpret_cast<const char*>(m_data) + m_pos, qsizetype(m_size - m_pos));
    }
    // `n` bytes (or fewer at the end).
    QByteArray take(size_t n) {
        if (n > m_size - m_pos) n = m_size - m_pos;
        QByteArray out(reinterpret_cast<const char*>(m_data) + m_pos, qsizetype(n));
        m_pos += n;
        return out;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Cuts `stream` into pieces whose lengths come from `seed`: mostly short pieces (1..16 bytes),
// sometimes long ones, so both byte-by-byte arrival and large reads are covered.
inline QList<QByteArray> chunked(const QByteArray& stream, uint16_t seed) {
    QList<QByteArray> out;
    uint32_t state = seed * 2654435761u + 1;
    qsizetype pos = 0;
    while (pos < stream.size()) {
        state = state * 1103515245u + 12345u;
        const uint32_t r = state >> 16;
        qsizetype len = (r & 3) == 0 ? qsizetype(r % 4096) + 1 : qsizetype(r % 16) + 1;
        if (seed == 0) len = stream.size();  // all at once
        out.append(stream.mid(pos, len));
        pos += len;
    }
    return out;
}
