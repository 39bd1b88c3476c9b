#pragma once

#include "runtime/WindowRuntime.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <functional>
#include <utility>

// The real runtime, with the log folder moved and the clock optionally replaced.
class TestRuntime final : public QtWindowRuntime
{
public:
    explicit TestRuntime(QString folder)
        : m_folder(std::move(folder))
    {
    }
    QString applicationFolder() const override { return m_folder; }
    QDateTime now() const override { return m_clock ? m_clock() : QtWindowRuntime::now(); }
    QLocale locale() const override { return QLocale(QLocale::English, QLocale::UnitedKingdom); }
    void yieldToEventPump() override
    {
        QtWindowRuntime::yieldToEventPump();
        if (m_afterYield)
            m_afterYield();
    }
    // Lets a test run more of the event loop inside a wait, to order events as it needs.
    void setAfterYield(std::function<void()> hook) { m_afterYield = std::move(hook); }
    void setFolder(const QString &folder) { m_folder = folder; }
    QString boxStorageParent() const override
    {
        return m_boxStorageParent.isEmpty() ? QtWindowRuntime::boxStorageParent() : m_boxStorageParent;
    }
    // Where the window that this runtime is given to keeps its boxes' files.
    void setBoxStorageParent(const QString &folder) { m_boxStorageParent = folder; }
    void setClock(std::function<QDateTime()> clock) { m_clock = std::move(clock); }

private:
    QString m_folder;
    QString m_boxStorageParent;
    std::function<QDateTime()> m_clock;
    std::function<void()> m_afterYield;
};
