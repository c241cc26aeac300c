#pragma once
// Words for what the protocol and the model report by code: the catalogue texts a user reads, in
// the current language. The window and the command line both draw on these.

#include <QString>

#include "core/model.h"
#include "protocol/wire.h"

// The failure as a sentence, e.g. "Connection closed before the transfer finished".
QString errorText(const TransferError& error);
// What keeps part of the app from working, e.g. "Not visible to other devices: …".
QString problemText(const Problem& problem);
// `path` with the user's home folder written as "~".
QString homeShortened(const QString& path);
// The first 8 characters of a device key (all of it when shorter), as keys are shown.
QString shortKey(const QString& key);
// The question about an incoming transfer, as the window's dialog and the command line ask it:
// "Anna wants to send you", then its name, its summary and the key line (or, without a key, an
// empty line and the unencrypted warning), one per line.
QString requestTitle(const IncomingRequest& request);
QString requestBody(const IncomingRequest& request);
