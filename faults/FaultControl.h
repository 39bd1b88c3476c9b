#pragma once

#include "faults/FaultSettings.h"

#include <QObject>

#include <vector>

namespace faults {

class FaultStage;

// What a view of the faults works with: the settings, the two ways' stages with their hold
// queues, the rules' counts and the reset of sides. The relay window provides it.
class FaultControl : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual const FaultSettings &settings() const = 0;
    virtual void setSettings(const FaultSettings &settings) = 0;
    virtual FaultStage &stage(Way way) = 0;
    // Every stage of a way that holds chunks the user may act on, oldest first; the last one
    // is stage(way). Connections that closed while chunks waited for them keep their own.
    virtual std::vector<FaultStage *> stagesOf(Way way) { return {&stage(way)}; }
    // How often each rule fired since the rules were last changed.
    virtual const std::vector<qint64> &ruleFires() const = 0;
    virtual void resetNow(bool client, bool server) = 0;

signals:
    void settingsChanged();
    void ruleFiresChanged();
    void heldChanged(faults::Way way);
};

} // namespace faults
