// The opening frame as the receiver reads it: magic, length, header text, then content bytes,
// arriving in arbitrary pieces. Whatever the pieces, the reader must end in the same state as
// when it gets the whole stream at once, never hold more than one frame's worth of bytes while
// it waits, and hand back every content byte after the header exactly once.

#include <QtEndian>

#include "fuzzutil.h"
#include "protocol/wire.h"

namespace {

struct Outcome {
    FrameReader::Status status;
    std::optional<FileHeader> header;
    QByteArray rest;
};

Outcome readAll(const QList<QByteArray>& pieces) {
    FrameReader reader;
    FrameReader::Status last = FrameReader::Status::needMore;
    for (const QByteArray& piece : pieces) {
        const FrameReader::Status before = reader.status();
        last = reader.feed(piece);
        FUZZ_CHECK(last == reader.status());
        // Once decided, the verdict never changes.
        if (before != FrameReader::Status::needMore) FUZZ_CHECK(last == before);
        if (last == FrameReader::Status::needMore)
            FUZZ_CHECK(reader.buffered() < 8 + qsizetype(Wire::kMaxHeaderLength));
    }
    Outcome out{last, std::nullopt, {}};
    if (last == FrameReader::Status::done) {
        out.header = reader.header();
        out.rest = reader.takeRest();
        FUZZ_CHECK(reader.takeRest().isEmpty());  // taken once
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint16_t seed = in.u16();
    const QByteArray stream = in.rest();

    const Outcome whole = readAll({stream});
    const Outcome pieces = readAll(chunked(stream, seed));
    FUZZ_CHECK(whole.status == pieces.status);
    FUZZ_CHECK(whole.header == pieces.header);
    FUZZ_CHECK(whole.rest == pieces.rest);

    if (stream.size() >= 8) {
        const bool magicOk = stream.startsWith(QByteArrayView(Wire::kMagic, 4));
        const quint32 length = qFromBigEndian<quint32>(stream.constData() + 4);
        if (!magicOk) FUZZ_CHECK(whole.status == FrameReader::Status::badMagic);
        if (magicOk && (length == 0 || length > Wire::kMaxHeaderLength))
            FUZZ_CHECK(whole.status == FrameReader::Status::badHeader);
        if (whole.status == FrameReader::Status::done) {
            FUZZ_CHECK(magicOk);
            // The content is exactly what follows the header text.
            FUZZ_CHECK(whole.rest == stream.mid(8 + qsizetype(length)));
            FUZZ_CHECK(FileHeader::fromBytes(stream.mid(8, length)) == whole.header);
        }
    } else {
        // The magic is judged only once eight bytes are there.
        FUZZ_CHECK(whole.status == FrameReader::Status::needMore);
    }

    if (whole.header) {
        // What we read, we can write again, and it reads back the same.
        const FileHeader& h = *whole.header;
        const Outcome again = readAll({h.frame()});
        FUZZ_CHECK(again.status == FrameReader::Status::done);
        FUZZ_CHECK(again.header == h);
        FUZZ_CHECK(again.rest.isEmpty());
    }
    return 0;
}
