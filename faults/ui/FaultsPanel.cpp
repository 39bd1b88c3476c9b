#include "faults/ui/FaultsPanel.h"

#include "faults/FaultControl.h"
#include "faults/FaultOptions.h"
#include "faults/ui/HoldQueueView.h"
#include "faults/ui/RulesView.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <limits>

namespace faults {

namespace {

constexpr int kMaxMs = 3'600'000;

QSpinBox *spin(QWidget *parent, const char *name, int low, int high, int value, const QString &suffix)
{
    auto *box = new QSpinBox(parent);
    box->setObjectName(QLatin1String(name));
    box->setRange(low, high);
    box->setValue(value);
    box->setSuffix(suffix);
    box->setAccessibleName(QLatin1String(name));
    return box;
}

QString wayKey(Way way)
{
    return way == Way::ClientToServer ? QStringLiteral("c2s") : QStringLiteral("s2c");
}

} // namespace

FaultsPanel::FaultsPanel(FaultControl &control, QWidget *parent)
    : QWidget(parent, Qt::Window)
    , m_control(control)
{
    setObjectName(QStringLiteral("faultsPanel"));
    setWindowTitle(QStringLiteral("Faults"));

    auto *faultsBox = new QGroupBox(QStringLiteral("Faults"), this);
    auto *faultsLayout = new QVBoxLayout(faultsBox);
    faultsLayout->addWidget(createFaultsGrid());
    auto *actions = new QHBoxLayout;
    auto *applyButton = new QPushButton(QStringLiteral("Appl&y"), faultsBox);
    applyButton->setObjectName(QStringLiteral("applyFaults"));
    connect(applyButton, &QPushButton::clicked, this, &FaultsPanel::apply);
    actions->addWidget(applyButton);
    actions->addSpacing(24);
    const struct
    {
        const char *caption;
        const char *name;
        bool client;
        bool server;
    } resets[] = {{"Reset &client", "resetClient", true, false},
                  {"Reset &server", "resetServer", false, true},
                  {"Reset &both", "resetBoth", true, true}};
    for (const auto &reset : resets) {
        auto *button = new QPushButton(QString::fromUtf8(reset.caption), faultsBox);
        button->setObjectName(QLatin1String(reset.name));
        connect(button, &QPushButton::clicked, this, [this, client = reset.client, server = reset.server] {
            m_control.resetNow(client, server);
        });
        actions->addWidget(button);
    }
    actions->addStretch();
    auto *save = new QPushButton(QStringLiteral("Sa&ve…"), faultsBox);
    save->setObjectName(QStringLiteral("saveFaults"));
    auto *load = new QPushButton(QStringLiteral("&Load…"), faultsBox);
    load->setObjectName(QStringLiteral("loadFaults"));
    connect(save, &QPushButton::clicked, this, &FaultsPanel::chooseAndSave);
    connect(load, &QPushButton::clicked, this, &FaultsPanel::chooseAndLoad);
    actions->addWidget(save);
    actions->addWidget(load);
    faultsLayout->addLayout(actions);
    m_fileNote = new QLabel(faultsBox);
    m_fileNote->setObjectName(QStringLiteral("faultsFileNote"));
    m_fileNote->setTextFormat(Qt::PlainText);
    m_fileNote->setWordWrap(true);
    faultsLayout->addWidget(m_fileNote);

    auto *heldBox = new QGroupBox(QStringLiteral("Held chunks"), this);
    auto *heldLayout = new QVBoxLayout(heldBox);
    m_holdQueue = new HoldQueueView(m_control, heldBox);
    heldLayout->addWidget(m_holdQueue);

    auto *rulesBox = new QGroupBox(QStringLiteral("Rules, tried in order"), this);
    auto *rulesLayout = new QVBoxLayout(rulesBox);
    m_rules = new RulesView(m_control, rulesBox);
    rulesLayout->addWidget(m_rules);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(faultsBox);
    layout->addWidget(heldBox, 1);
    layout->addWidget(rulesBox, 1);

    connect(&m_control, &FaultControl::settingsChanged, this, [this] { showSettings(m_control.settings()); });
    showSettings(m_control.settings());
    resize(820, 760);
}

QWidget *FaultsPanel::createFaultsGrid()
{
    auto *grid = new QWidget(this);
    auto *layout = new QGridLayout(grid);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("Client → Server"), grid), 0, 1);
    layout->addWidget(new QLabel(QStringLiteral("Server → Client"), grid), 0, 2);
    for (Way way : kWays)
        m_ways[size_t(way)] = createWayControls(way, grid);
    // Each row's label carries the access key and leads to the client→server box.
    const struct
    {
        const char *caption;
        QCheckBox *WayControls::*box;
    } rows[] = {{"&Delay ± jitter", &WayControls::delayOn}, {"&Rate", &WayControls::rateOn},
                {"Sl&ice ± variation, gap", &WayControls::sliceOn}, {"Li&mit, then", &WayControls::limitOn},
                {"Blac&k hole, close after", &WayControls::blackHoleOn}, {"Sl&ow close", &WayControls::slowCloseOn},
                {"&Hold", &WayControls::holdOn}};
    int row = 1;
    for (const auto &entry : rows) {
        auto *label = new QLabel(QString::fromUtf8(entry.caption), grid);
        label->setBuddy(m_ways[0].*entry.box);
        layout->addWidget(label, row, 0);
        for (Way way : kWays) {
            QCheckBox *box = m_ways[size_t(way)].*entry.box;
            box->setAccessibleName(QString::fromUtf8(entry.caption).remove(u'&') + u' ' + wayName(way));
            auto *cell = new QHBoxLayout;
            cell->addWidget(box);
            // The values that belong to the box stand beside it, in the order they were made.
            for (QObject *child : box->property("values").value<QObjectList>())
                cell->addWidget(qobject_cast<QWidget *>(child));
            cell->addStretch();
            layout->addLayout(cell, row, 1 + int(way));
        }
        ++row;
    }
    return grid;
}

FaultsPanel::WayControls FaultsPanel::createWayControls(Way way, QWidget *parent)
{
    const QByteArray key = wayKey(way).toLatin1();
    const auto name = [&](const char *what) { return QByteArray(key + '_' + what); };
    WayControls c;
    const auto box = [&](const char *what, QList<QObject *> values) {
        auto *check = new QCheckBox(parent);
        check->setObjectName(QLatin1String(name(what)));
        check->setProperty("values", QVariant::fromValue(QObjectList(values)));
        connect(check, &QCheckBox::toggled, this, [this] {
            if (!m_showing)
                apply();
        });
        return check;
    };
    c.delayMs = spin(parent, name("delayMs"), 0, kMaxMs, 200, QStringLiteral(" ms"));
    c.jitterMs = spin(parent, name("jitterMs"), 0, kMaxMs, 0, QStringLiteral(" ms"));
    c.delayOn = box("delay", {c.delayMs, c.jitterMs});
    c.rate = spin(parent, name("rate"), 1, std::numeric_limits<int>::max(), 1000000, QStringLiteral(" B/s"));
    c.rateOn = box("rate", {c.rate});
    c.sliceBytes = spin(parent, name("sliceBytes"), 1, 16 * 1024 * 1024, 7, QStringLiteral(" B"));
    c.sliceVariation = spin(parent, name("sliceVariation"), 0, 16 * 1024 * 1024, 0, QStringLiteral(" B"));
    c.sliceGapMs = spin(parent, name("sliceGapMs"), 0, kMaxMs, 0, QStringLiteral(" ms"));
    c.sliceOn = box("slice", {c.sliceBytes, c.sliceVariation, c.sliceGapMs});
    c.limitBytes = spin(parent, name("limitBytes"), 0, std::numeric_limits<int>::max(), 1000, QStringLiteral(" B"));
    c.limitEnding = new QComboBox(parent);
    c.limitEnding->setObjectName(QLatin1String(name("limitEnding")));
    c.limitEnding->addItems({QStringLiteral("close"), QStringLiteral("reset")});
    c.limitOn = box("limit", {c.limitBytes, c.limitEnding});
    c.blackHoleMs = spin(parent, name("blackHoleMs"), 0, kMaxMs, 0, QStringLiteral(" ms"));
    c.blackHoleMs->setSpecialValueText(QStringLiteral("never"));
    c.blackHoleOn = box("blackHole", {c.blackHoleMs});
    c.slowCloseMs = spin(parent, name("slowCloseMs"), 0, kMaxMs, 1000, QStringLiteral(" ms"));
    c.slowCloseOn = box("slowClose", {c.slowCloseMs});
    c.holdOn = box("hold", {});
    return c;
}

FaultSettings FaultsPanel::editedSettings() const
{
    FaultSettings settings;
    settings.rules = m_control.settings().rules;
    for (Way way : kWays) {
        const WayControls &c = m_ways[size_t(way)];
        WayFaults &f = settings.of(way);
        if (c.delayOn->isChecked())
            f.delay = Delay{c.delayMs->value(), std::min(c.jitterMs->value(), c.delayMs->value())};
        if (c.rateOn->isChecked())
            f.rateBytesPerSecond = c.rate->value();
        if (c.sliceOn->isChecked())
            f.slice = Slice{c.sliceBytes->value(), std::min(c.sliceVariation->value(), c.sliceBytes->value() - 1),
                            c.sliceGapMs->value()};
        if (c.limitOn->isChecked())
            f.limit = Limit{c.limitBytes->value(), c.limitEnding->currentIndex() == 1 ? Ending::Reset : Ending::Close};
        if (c.blackHoleOn->isChecked())
            f.blackHole = BlackHole{c.blackHoleMs->value()};
        if (c.slowCloseOn->isChecked())
            f.slowCloseMs = c.slowCloseMs->value();
        f.hold = c.holdOn->isChecked();
    }
    return settings;
}

void FaultsPanel::showSettings(const FaultSettings &settings)
{
    m_showing = true;
    for (Way way : kWays) {
        const WayControls &c = m_ways[size_t(way)];
        const WayFaults &f = settings.of(way);
        c.delayOn->setChecked(f.delay.has_value());
        if (f.delay) {
            c.delayMs->setValue(f.delay->ms);
            c.jitterMs->setValue(f.delay->jitterMs);
        }
        c.rateOn->setChecked(f.rateBytesPerSecond.has_value());
        if (f.rateBytesPerSecond)
            c.rate->setValue(int(std::min<qint64>(*f.rateBytesPerSecond, c.rate->maximum())));
        c.sliceOn->setChecked(f.slice.has_value());
        if (f.slice) {
            c.sliceBytes->setValue(f.slice->bytes);
            c.sliceVariation->setValue(f.slice->variation);
            c.sliceGapMs->setValue(f.slice->gapMs);
        }
        c.limitOn->setChecked(f.limit.has_value());
        if (f.limit) {
            c.limitBytes->setValue(int(std::min<qint64>(f.limit->bytes, c.limitBytes->maximum())));
            c.limitEnding->setCurrentIndex(f.limit->ending == Ending::Reset ? 1 : 0);
        }
        c.blackHoleOn->setChecked(f.blackHole.has_value());
        if (f.blackHole)
            c.blackHoleMs->setValue(f.blackHole->closeAfterMs);
        c.slowCloseOn->setChecked(f.slowCloseMs.has_value());
        if (f.slowCloseMs)
            c.slowCloseMs->setValue(*f.slowCloseMs);
        c.holdOn->setChecked(f.hold);
    }
    m_showing = false;
}

void FaultsPanel::apply()
{
    m_control.setSettings(editedSettings());
}

QString FaultsPanel::saveTo(const QString &path)
{
    apply();
    const QString error = saveSettingsFile(m_control.settings(), path);
    m_fileNote->setText(error.isEmpty() ? QStringLiteral("Saved to %1").arg(path)
                                        : QStringLiteral("Could not save %1: %2").arg(path, error));
    return error;
}

QString FaultsPanel::loadFrom(const QString &path)
{
    const SettingsParse loaded = loadSettingsFile(path);
    if (!loaded.settings) {
        m_fileNote->setText(QStringLiteral("Could not load %1").arg(loaded.error));
        return loaded.error;
    }
    m_control.setSettings(*loaded.settings);
    m_fileNote->setText(QStringLiteral("Loaded %1").arg(path));
    return QString();
}

void FaultsPanel::chooseAndSave()
{
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save Faults"), QString(),
                                                      QStringLiteral("Faults (*.json)"));
    if (!path.isEmpty())
        saveTo(path);
}

void FaultsPanel::chooseAndLoad()
{
    const QString path = QFileDialog::getOpenFileName(this, QStringLiteral("Load Faults"), QString(),
                                                      QStringLiteral("Faults (*.json)"));
    if (!path.isEmpty())
        loadFrom(path);
}

} // namespace faults
