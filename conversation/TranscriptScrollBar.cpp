#include "conversation/TranscriptScrollBar.h"

#include <QSignalBlocker>
#include <QStyle>
#include <QStyleOptionSlider>

#include <utility>

namespace conversation {

TranscriptScrollBar::TranscriptScrollBar(Qt::Orientation orientation, QWidget *parent)
    : QScrollBar(orientation, parent)
{
}

void TranscriptScrollBar::setState(int maximum, int pageStep, int value)
{
    const QSignalBlocker quiet(this);
    m_settingState = true;
    setRange(0, maximum);
    setPageStep(pageStep);
    setValue(value);
    m_settingState = false;
    // Between the new range and the new value the slider stands elsewhere for a moment:
    // only where it ends up counts.
    if (std::exchange(m_changedMeanwhile, false) && !showsCurrentLook())
        QScrollBar::sliderChange(SliderValueChange);
}

TranscriptScrollBar::Look TranscriptScrollBar::currentLook() const
{
    QStyleOptionSlider option;
    initStyleOption(&option);
    Look look;
    look.slider = style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, this);
    // The arrows are drawn disabled at the ends.
    look.atMinimum = option.sliderValue == option.minimum;
    look.atMaximum = option.sliderValue == option.maximum;
    return look;
}

bool TranscriptScrollBar::showsCurrentLook() const
{
    // A transient scroll bar shows itself on every change, so it keeps the usual way.
    return m_painted && !style()->styleHint(QStyle::SH_ScrollBar_Transient, nullptr, this)
        && *m_painted == currentLook();
}

void TranscriptScrollBar::sliderChange(SliderChange change)
{
    if (m_settingState) {
        m_changedMeanwhile = true;
        return;
    }
    // A repaint already due shows the newest state whatever is skipped here.
    if (showsCurrentLook())
        return;
    QScrollBar::sliderChange(change);
}

void TranscriptScrollBar::paintEvent(QPaintEvent *event)
{
    m_painted = currentLook();
    QScrollBar::paintEvent(event);
}

} // namespace conversation
