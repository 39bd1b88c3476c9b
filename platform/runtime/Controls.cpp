#include "runtime/Controls.h"

#include "runtime/SystemColor.h"

#include <QEvent>

CommandButton::CommandButton(const QString &caption, QWidget *parent)
    : QPushButton(caption, parent)
    , m_backColor(SystemColor::kButtonFace)
{
}

void CommandButton::setBackColor(quint32 color)
{
    m_backColor = color;
    applyBackColor();
}

void CommandButton::applyBackColor()
{
    // The face follows the desktop's colours for a system colour, so start from the inherited
    // palette each time rather than from the one set before.
    QPalette face = parentWidget() ? parentWidget()->palette() : QPalette();
    if (m_backColor != SystemColor::kButtonFace)
        face.setColor(QPalette::Button, SystemColor::resolve(m_backColor, face));
    setPalette(face);
}

void CommandButton::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::ParentChange)
        applyBackColor();
    QPushButton::changeEvent(event);
}

int ValueCheckBox::Value() const
{
    switch (checkState()) {
    case Qt::Unchecked: return 0;
    case Qt::Checked: return 1;
    case Qt::PartiallyChecked: return 2;
    }
    return 0;
}

void ValueCheckBox::setValue(int value)
{
    setCheckState(value == 1 ? Qt::Checked : value == 2 ? Qt::PartiallyChecked : Qt::Unchecked);
}
