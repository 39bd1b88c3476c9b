#pragma once

#include "faults/FaultSettings.h"

#include <QWidget>

#include <array>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace faults {

class FaultControl;
class HoldQueueView;
class RulesView;

// The Faults window: every fault of both ways side by side, the chunks held, the rules, the
// resets, and saving and loading it all. A box that switches a fault on or off takes effect at
// once; changed numbers take effect with Apply.
class FaultsPanel final : public QWidget
{
    Q_OBJECT

public:
    explicit FaultsPanel(FaultControl &control, QWidget *parent = nullptr);

    // What the controls say now.
    FaultSettings editedSettings() const;
    // Writes the current settings to the file / reads them from it and applies them; an
    // empty string when that worked, what went wrong otherwise (also shown in the window).
    QString saveTo(const QString &path);
    QString loadFrom(const QString &path);

    HoldQueueView *holdQueue() const { return m_holdQueue; }
    RulesView *rules() const { return m_rules; }

private:
    struct WayControls
    {
        QCheckBox *delayOn = nullptr;
        QSpinBox *delayMs = nullptr;
        QSpinBox *jitterMs = nullptr;
        QCheckBox *rateOn = nullptr;
        QSpinBox *rate = nullptr;
        QCheckBox *sliceOn = nullptr;
        QSpinBox *sliceBytes = nullptr;
        QSpinBox *sliceVariation = nullptr;
        QSpinBox *sliceGapMs = nullptr;
        QCheckBox *limitOn = nullptr;
        QSpinBox *limitBytes = nullptr;
        QComboBox *limitEnding = nullptr;
        QCheckBox *blackHoleOn = nullptr;
        QSpinBox *blackHoleMs = nullptr;
        QCheckBox *slowCloseOn = nullptr;
        QSpinBox *slowCloseMs = nullptr;
        QCheckBox *holdOn = nullptr;
    };
    QWidget *createFaultsGrid();
    WayControls createWayControls(Way way, QWidget *parent);
    void showSettings(const FaultSettings &settings);
    void apply();
    void chooseAndSave();
    void chooseAndLoad();

    FaultControl &m_control;
    std::array<WayControls, kWayCount> m_ways;
    HoldQueueView *m_holdQueue = nullptr;
    RulesView *m_rules = nullptr;
    QLabel *m_fileNote = nullptr;
    bool m_showing = false;
};

} // namespace faults
