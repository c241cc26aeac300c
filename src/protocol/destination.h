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

// Why `saveDir` cannot take `plan` (of which `held` bytes are there already, from an earlier
// attempt); nullopt when it can, or when the file system cannot be asked.
std::optional<Ext::Reason> check(const QString& saveDir, const ReceivePlan& plan, qint64 held);

}  // namespace Destination
