/*
 * Translates the receive mode and the job state between the model's global enums and the enums QML
 * sees, one pair of overloads for each. The leading :: is needed, because inside this namespace
 * the bare names mean the QML-side namespaces.
 */
#include "ui/enums.h"

namespace panel::qmlenum {

ReceiveMode::Value toQml(::ReceiveMode mode) {
    switch (mode) {
        case ::ReceiveMode::everyone:
            return ReceiveMode::Everyone;
        case ::ReceiveMode::known:
            return ReceiveMode::Known;
        case ::ReceiveMode::off:
            return ReceiveMode::Off;
    }
    // The switch has no default, so compilers can warn about an unhandled enumerator; this return
    // only serves numbers outside the enum.
    return ReceiveMode::Everyone;
}

::ReceiveMode fromQml(ReceiveMode::Value mode) {
    switch (mode) {
        case ReceiveMode::Everyone:
            return ::ReceiveMode::everyone;
        case ReceiveMode::Known:
            return ::ReceiveMode::known;
        case ReceiveMode::Off:
            return ::ReceiveMode::off;
    }
    return ::ReceiveMode::everyone;
}

JobState::Value toQml(::JobState state) {
    switch (state) {
        case ::JobState::running:
            return JobState::Running;
        case ::JobState::done:
            return JobState::Done;
        case ::JobState::failed:
            return JobState::Failed;
    }
    return JobState::Running;
}

::JobState fromQml(JobState::Value state) {
    switch (state) {
        case JobState::Running:
            return ::JobState::running;
        case JobState::Done:
            return ::JobState::done;
        case JobState::Failed:
            return ::JobState::failed;
    }
    return ::JobState::running;
}

}  // namespace panel::qmlenum
