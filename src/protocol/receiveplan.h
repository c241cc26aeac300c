#pragma once
// Where an incoming transfer's items go, decided from its header alone: which top-level items it
// makes in the save folder (under what name it asks for them), which folders, and which file
// each stretch of the contents fills. No file system is touched here; the disk writer reserves
// the names and writes.

#include <QList>
#include <QString>
#include <optional>

#include "protocol/names.h"
#include "protocol/wire.h"

struct ReceivePlan {
    // A top-level item of the save folder, asked for under `name`; it may end up under a
    // numbered name ("photo 2.jpg") when that one is taken.
    struct Top {
        QString name;
        bool folder = false;
        std::optional<qint64> mtime = std::nullopt;  // ms since the epoch, when the sender told
        bool operator==(const Top&) const = default;
    };
    // A folder entry: `path` below its top.
    struct Folder {
        int top = 0;
        QString path;
        std::optional<qint64> mtime = std::nullopt;
        bool operator==(const Folder&) const = default;
    };
    // One file's stretch of the contents, in content order. `top` -1: an entry left out (an
    // unsafe name): its bytes are read and dropped, so that the files after it stay aligned.
    // `path` is below its top, empty for a single file (the top itself).
    struct File {
        int top = -1;
        QString path;
        qint64 size = 0;
        std::optional<qint64> mtime = std::nullopt;
        bool operator==(const File&) const = default;
    };

    QList<Top> tops;
    QList<Folder> folders;
    QList<File> files;
    // Bytes that are written (left-out entries not counted), at least 1.
    qint64 total = 1;
    // The save folder's file system takes names whatever their letter case (see fit()).
    bool foldsCase = false;
    // Names below the top-level items that fit() changed.
    int renamedInside = 0;

    // A single file (no "files"), one folder ("files" without "batch"), or a batch of items
    // side by side ("files" and "batch"). Names are cleaned (a batch's top-level names as a
    // single item's), entries with an unsafe component are left out, negative sizes count as 0.
    static ReceivePlan make(const FileHeader& header);

    // Fits every name to a file system that takes names by `rules`: a name it refuses becomes
    // one it takes (Names::fitName), and names that it would take for one (letter case,
    // normalization, the same name twice) are numbered apart within their folder, the first
    // keeping its name, as clashes in the save folder are ("A 2.txt"). The same header and
    // rules always give the same names.
    void fit(const Names::NameRules& rules);
};
