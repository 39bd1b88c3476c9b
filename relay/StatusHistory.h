#pragma once

#include <QDateTime>
#include <QString>
#include <QWidget>

#include <deque>

class QListWidget;

// The recent events and notes of the status line, each whole, in a small window of their
// own: the status line shows one line of each, cut at its end, and this the rest.
class StatusHistory final : public QWidget
{
    Q_OBJECT

public:
    static constexpr std::size_t kKept = 500;

    explicit StatusHistory(QWidget *parent = nullptr);

    enum class Kind { Event, Warning };
    // time: wall-clock microseconds since 1970 UTC, as the recording keeps them; -1 for now.
    void add(Kind kind, const QString &text, qint64 time = -1);
    // The texts kept, oldest first.
    QStringList texts() const;

    // Shows the window with the newest entry in view.
    void open();

protected:
    void showEvent(QShowEvent *event) override;

private:
    struct Entry
    {
        qint64 time; // microseconds since 1970 UTC
        Kind kind;
        QString text;
    };
    void fill();
    void appendItem(const Entry &entry);

    std::deque<Entry> m_entries;
    QListWidget *m_list = nullptr;
};
