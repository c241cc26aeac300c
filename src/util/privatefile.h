#pragma once
// Files that only their owner may read: the device's private key, and anything else of the kind.

#include <QByteArray>
#include <QString>

// Creates `path` and any missing parents; new folders are private to the owner. False with
// *error set when that cannot be done.
bool makePrivateFolder(const QString& path, QString* error);

// Replaces `path` by a file holding `data`, readable and writable by the owner only from its
// first byte. The bytes go to a new private file in the same folder that is renamed over `path`
// when complete, so the old file stays intact on any failure.
bool writePrivateFile(const QString& path, const QByteArray& data, QString* error);
