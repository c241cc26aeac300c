#pragma once
// Whether the save folder's file system can take a receipt, checked before it is accepted: room
// for what is still to come (with a margin), no file larger than the file system stores (FAT:
// 4 GiB less a byte), no name longer than it allows.

#include <QString>
#include <optional>

#include "protocol/receiveplan.h"
#include "protocol/wire.h"

namespace Destination {

// Free bytes are needed for what is to come, and this much more (a share of it, and a little
// for the file system's own records).
inline constexpr qint64 kMarginBytes = 1024 * 1024;
inline constexpr qint64 kMarginShare = 50;  // one fiftieth

// The largest file a FAT file system stores.
inline constexpr qint64 kFatLargestFile = 4LL * 1024 * 1024 * 1024 - 1;

// The type of the file system that holds `path`, as /proc/self/mountinfo names it ("ext4",
// "vfat", "fuse.fusefat"); empty when it cannot be told.
QString fileSystemType(const QString& path);
// Whether that type is a FAT file system, with its 4 GiB limit.
bool isFat(const QString& type);

// What the file system of a save folder does with a receipt: how it takes names, and whether it
// keeps a file written on from where an earlier attempt stopped and a folder's contents when
// the folder is renamed (FAT through FUSE does neither reliably).
struct Traits {
    Names::NameRules names;
    bool continuesFiles = true;
    bool renamesFolders = true;
};

// The traits of the file system that holds `saveDir`: from its type where that tells (ext4,
// vfat, exfat...), else found out by trying, once per file system, with short-lived files in
// `probeFolder` (a folder of this program's on it, which must exist). Characters beyond ASCII
// are tried as `names` needs them (see learn()).
Traits traitsOf(const QString& saveDir, const QString& probeFolder);
// Finds out, where the file system's type does not tell, whether it takes each character of the
// names in `plan` (tried once per file system, in `probeFolder`), and adds those it refuses to
// traits->names.refused.
void learn(Traits* traits, const QString& saveDir, const QString& probeFolder,
           const ReceivePlan& plan);
// Forgets what was found out (for tests).
void forget();
// Takes the file system of `saveDir` for one with `traits` from now on (for tests and pictures,
// which cannot always mount a drive of another kind).
void assume(const QString& saveDir, const Traits& traits);

// Why `saveDir` cannot take `plan` (of which `held` bytes are there already, from an earlier
// attempt), with names counted as `rules` says; nullopt when it can, or when the file system
// cannot be asked.
std::optional<Ext::Reason> check(const QString& saveDir, const ReceivePlan& plan, qint64 held,
                                 const Names::NameRules& rules = {});

}  // namespace Destination
