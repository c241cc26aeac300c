// The header text by itself: strict UTF-8, strict JSON, an object, the field rules. Any header
// that reads must write back to a text that reads as the same header, and `fileCount` must
// agree with the entries.

#include "fuzzutil.h"
#include "protocol/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray text(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<FileHeader> header = FileHeader::fromBytes(text);
    if (!header) return 0;

    const QByteArray written = header->toBytes();
    const std::optional<FileHeader> again = FileHeader::fromBytes(written);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *header);
    FUZZ_CHECK(again->toBytes() == written);
    // The object form reads back the same as well.
    const std::optional<FileHeader> viaJson = FileHeader::fromJson(header->toJson());
    FUZZ_CHECK(viaJson.has_value() && *viaJson == *header);

    int files = 0;
    if (header->files) {
        for (const FileEntry& e : *header->files) files += e.isDir ? 0 : 1;
    } else {
        files = 1;
    }
    FUZZ_CHECK(header->fileCount() == files);
    return 0;
}
