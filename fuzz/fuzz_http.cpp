// LocalSend's HTTP as our server and client read it: a request or response head, then a body
// framed by its length or in chunks, arriving in arbitrary pieces. The head's verdict depends
// only on its own bytes and stays within the limits; the body comes out the same however the
// stream is cut, and the reader never takes a byte past the body's end.

#include "fuzzutil.h"
#include "localsend/http.h"

namespace {

struct Body {
    QByteArray bytes;
    qsizetype used = 0;
    bool bad = false;
    bool done = false;
};

Body readBody(const Http::Head& head, const QList<QByteArray>& pieces) {
    Http::BodyReader reader;
    reader.start(head);
    Body out;
    for (const QByteArray& piece : pieces) {
        const qsizetype used = reader.feed(
            piece, [&](const char* data, qsizetype size) { out.bytes.append(data, size); },
            &out.bad);
        FUZZ_CHECK(used >= 0 && used <= piece.size());
        out.used += used;
        if (out.bad || reader.done()) break;
        // A piece is taken whole unless the body ends or goes bad within it.
        FUZZ_CHECK(used == piece.size());
    }
    out.done = reader.done();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint8_t mode = in.byte();
    const uint16_t seed = in.u16();
    const QByteArray stream = in.rest();

    Http::Head head;
    qsizetype used = 0;
    const Http::HeadStatus status = (mode & 1) ? Http::parseResponse(stream, &head, &used)
                                               : Http::parseRequest(stream, &head, &used);
    if (status == Http::HeadStatus::needMore) FUZZ_CHECK(stream.size() <= Http::kMaxHead);
    if (status != Http::HeadStatus::done) return 0;
    FUZZ_CHECK(used > 0 && used <= stream.size() && used <= Http::kMaxHead);
    FUZZ_CHECK(head.headers.size() <= Http::kMaxHeaders);
    // The head alone reads the same.
    Http::Head again;
    qsizetype usedAgain = 0;
    const QByteArray only = stream.left(used);
    FUZZ_CHECK(((mode & 1)
                    ? Http::parseResponse(only, &again, &usedAgain)
                    : Http::parseRequest(only, &again, &usedAgain)) == Http::HeadStatus::done);
    FUZZ_CHECK(usedAgain == used && again.headers == head.headers && again.status == head.status);
    // One framing at most.
    FUZZ_CHECK(!(head.chunked() && head.has("content-length")));

    const QByteArray rest = stream.sliced(used);
    const Body whole = readBody(head, {rest});
    const Body pieces = readBody(head, chunked(rest, seed));
    FUZZ_CHECK(whole.bad == pieces.bad);
    if (!whole.bad) {
        FUZZ_CHECK(whole.done == pieces.done);
        FUZZ_CHECK(whole.bytes == pieces.bytes);
        if (whole.done) FUZZ_CHECK(whole.used == pieces.used);
    }
    if (!head.chunked() && whole.done) {
        // A body of known length is exactly that many bytes from where the head ends.
        const qint64 length = head.contentLength().value_or(0);
        FUZZ_CHECK(whole.bytes == rest.left(length));
    }
    return 0;
}
