#pragma once
// The named values that pass between the window's QML and the bridge: who may send to this
// device, the answer to an incoming request and the state of a transfer. QML reads them as
// ReceiveMode.Everyone, Answer.Accept, JobState.Running; the bridge turns them into the model's
// own values and back.

#include <QtQml/qqmlregistration.h>

#include <QObject>

#include "core/transfers.h"

namespace panel::qmlenum {

namespace ReceiveMode {
Q_NAMESPACE
QML_ELEMENT
enum Value { Everyone, Known, Off };
Q_ENUM_NS(Value)
}  // namespace ReceiveMode

namespace Answer {
Q_NAMESPACE
QML_ELEMENT
// Closed: the dialog went away without a button (a tap outside it, Escape); that is a no.
enum Value { Accept, Always, Decline, Closed };
Q_ENUM_NS(Value)
}  // namespace Answer

namespace JobState {
Q_NAMESPACE
QML_ELEMENT
enum Value { Running, Done, Failed };
Q_ENUM_NS(Value)
}  // namespace JobState

ReceiveMode::Value toQml(::ReceiveMode mode);
::ReceiveMode fromQml(ReceiveMode::Value mode);
JobState::Value toQml(::JobState state);
::JobState fromQml(JobState::Value state);

}  // namespace panel::qmlenum
