#pragma once
// Words for what the protocol and the model report by code: the catalogue texts a user reads, in
// the current language. The window and the command line both draw on these.

#include <QString>

#include "core/model.h"
#include "protocol/address.h"
#include "protocol/wire.h"

// The failure as a sentence, e.g. "Connection closed before the transfer finished". `peer` is
// the other device's name, for the failures that name it; `receiving` words what this device's
// own disk refused ("Not enough space for … from Alpha") rather than the other's.
QString errorText(const TransferError& error, const QString& peer = QString(),
                  bool receiving = false);
// Why `text` is not an address that a device can be reached at.
QString addressErrorText(AddressError error, const QString& text);
// What keeps part of the app from working, e.g. "Not visible to other devices: …".
QString problemText(const Problem& problem);
// The name of a receiving mode, as the settings show it: "Ask me", "Known only", "Off".
QString receiveModeText(ReceiveMode mode);
// `path` with the user's home folder written as "~".
QString homeShortened(const QString& path);
// A transfer's speed in decimal units with three figures: "950 KB/s", "42.1 MB/s", "4.2 MB/s".
QString rateText(double bytesPerSecond);
// How long is left, in the current language: "5 s left", "3 min left", "1 h 5 min left".
QString timeLeftText(double seconds);
// The failure of an ended job as its row and notification say it: errorText(), except that a
// connection that broke, or a destination that stopped taking bytes, after the transfer began
// names the device and what happened.
QString jobErrorText(const TransferJob& job);
// Why `text` is too long to send, by how many characters; empty when it can be sent.
QString textTooLongText(const QString& text);
// "42.1 MB/s · 1 min left" for a running transfer; empty until its speed is known.
QString transferDetail(std::optional<double> bytesPerSecond, qint64 remainingBytes);
// The line of a running job: "Waiting for Anna to accept…" while the other side is asked, then
// its speed and time left once the speed is known; empty otherwise.
QString jobLine(const TransferJob& job);

// A share as the user reads it: "52 %".
QString shareText(double fraction);
// "Resuming — 52 % already here", for a transfer that continues one cut off earlier.
QString resumingText(double alreadyHere);
// "Resuming — 52 % already there", for a send that continues one cut off earlier, once the
// receiver has shown what it holds.
QString resumingThereText(double alreadyThere);

// A device key in groups of four, as it is read out to compare: "3fa9 c21b 07de …".
QString groupedKey(const QString& key);
// The first 8 characters of a device key (all of it when shorter), as keys are shown.
QString shortKey(const QString& key);
// Items by name, as a request or a receipt names them: "report.pdf"; "report.pdf and
// photo.jpg"; "report.pdf, photo.jpg and 3 more". Empty for none.
QString itemsText(const QStringList& names);
// What a request brings: its items by name, or the header's name when it names none.
QString requestWhat(const QString& name, const QStringList& items);
// The title of a job's row, in the current language: the one item's name, else "3 items".
QString jobTitle(const TransferJob& job);
// For a receipt that ended well, the names its items were saved under where they differ from
// the names they were sent under: "Saved as “note 3.txt”", and whether names inside them were
// changed to suit the drive; empty when every name was kept.
QString savedAsText(const TransferJob& job);

// The question about an incoming transfer, as the window's dialog and the command line ask it:
// "Anna wants to send you", then its items, its summary ("3 files · 1.5 KB") and the key line (or,
// without a key, an empty line and the unencrypted warning), one per line.
// A text request asks "Anna wants to send you a text" and shows the start of it.
QString requestTitle(const IncomingRequest& request);
// The start of a text on one line: blanks and line breaks as single spaces, control characters
// as U+FFFD, at most `maxChars` characters and "…" when there is more.
QString textPreview(const QString& text, qsizetype maxChars = 200);
QString requestBody(const IncomingRequest& request);
