#pragma once

// Finds access keys (Alt+letter) that two controls of one window answer to: Qt then moves
// between them on each press instead of acting, so the second one can never be reached.
#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QMap>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QStringList>
#include <QTabBar>
#include <QWidget>

namespace accesskeys {

// The access key of a caption ("Save &raw…" answers to Alt+R), empty when it has none.
inline QKeySequence of(const QString &caption)
{
    return QKeySequence::mnemonic(caption);
}

inline QString nameOf(const QObject *object, const QString &caption)
{
    QString what = QString(caption).remove(u'&');
    if (!object->objectName().isEmpty())
        what += QStringLiteral(" (%1)").arg(object->objectName());
    return what;
}

// Keys taken in one scope (a window, or one menu), each with what takes it.
class Scope
{
public:
    explicit Scope(QString name)
        : m_name(std::move(name))
    {
    }
    void add(const QKeySequence &key, const QString &what)
    {
        if (!key.isEmpty())
            m_keys[key.toString(QKeySequence::PortableText)] << what;
    }
    void addCaption(const QObject *object, const QString &caption) { add(of(caption), nameOf(object, caption)); }
    QStringList clashes() const
    {
        QStringList out;
        for (auto it = m_keys.cbegin(); it != m_keys.cend(); ++it)
            if (it.value().size() > 1)
                out << QStringLiteral("%1 in %2: %3").arg(it.key(), m_name, it.value().join(QStringLiteral(", ")));
        return out;
    }

private:
    QString m_name;
    QMap<QString, QStringList> m_keys;
};

inline void addMenu(const QMenu *menu, const QString &name, QStringList &clashes);

inline void addActions(const QList<QAction *> &actions, Scope &scope, const QString &name, QStringList &clashes)
{
    for (const QAction *action : actions) {
        if (action->isSeparator())
            continue;
        scope.addCaption(action, action->text());
        if (const QMenu *sub = action->menu())
            addMenu(sub, name + u'/' + QString(action->text()).remove(u'&'), clashes);
    }
}

// A menu is a scope of its own: its items' keys work only while it is open.
inline void addMenu(const QMenu *menu, const QString &name, QStringList &clashes)
{
    Scope scope(QStringLiteral("menu ") + name);
    addActions(menu->actions(), scope, name, clashes);
    clashes << scope.clashes();
}

// Every clash in window: the captions of its buttons, check and radio boxes, group boxes,
// tabs and labels with a buddy, its menu bar, its window-wide shortcuts and actions with an
// Alt key, and each menu reachable from it (checked on its own). Hidden controls count: they
// are shown while the window is open.
inline QStringList clashesIn(QWidget *window)
{
    QStringList clashes;
    Scope scope(window->objectName().isEmpty() ? QString::fromLatin1(window->metaObject()->className())
                                               : window->objectName());
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (w->window() != window) {
            if (auto *menu = qobject_cast<QMenu *>(w))
                addMenu(menu, nameOf(menu, menu->title()), clashes);
            continue;
        }
        if (auto *button = qobject_cast<QAbstractButton *>(w)) {
            scope.addCaption(button, button->text());
            if (button->shortcut() != of(button->text()))
                scope.add(button->shortcut(), nameOf(button, button->text()));
        } else if (auto *label = qobject_cast<QLabel *>(w); label && label->buddy()) {
            scope.addCaption(label, label->text());
        } else if (auto *group = qobject_cast<QGroupBox *>(w)) {
            scope.addCaption(group, group->title());
        } else if (auto *tabs = qobject_cast<QTabBar *>(w)) {
            for (int i = 0; i < tabs->count(); ++i)
                scope.addCaption(tabs, tabs->tabText(i));
        } else if (auto *bar = qobject_cast<QMenuBar *>(w)) {
            addActions(bar->actions(), scope, QStringLiteral("menu bar"), clashes);
        }
    }
    for (const QShortcut *shortcut : window->findChildren<QShortcut *>())
        for (const QKeySequence &key : shortcut->keys())
            scope.add(key, QStringLiteral("shortcut %1").arg(key.toString()));
    for (const QAction *action : window->findChildren<QAction *>()) {
        if (action->shortcutContext() == Qt::WidgetShortcut || action->associatedObjects().isEmpty())
            continue;
        for (const QKeySequence &key : action->shortcuts())
            scope.add(key, nameOf(action, action->text()) + QStringLiteral(" shortcut"));
    }
    clashes << scope.clashes();
    return clashes;
}

} // namespace accesskeys
