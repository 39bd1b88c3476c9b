#pragma once

#include <QRect>
#include <QScrollBar>

#include <optional>

namespace conversation {

// The transcript's scroll bar, repainted only when what it shows changes. While the view
// follows a flood its range grows on every frame, yet over a few thousand entries the slider
// stays at the bottom: repainting it anyway cost the window's thread more than painting the
// rows did (the style fills the tall groove through a pool of threads and waits for them).
class TranscriptScrollBar final : public QScrollBar
{
    Q_OBJECT
public:
    explicit TranscriptScrollBar(Qt::Orientation orientation, QWidget *parent = nullptr);

    // Range, page step and value as one change, without signals: the view that sets them needs
    // no word back, and the scroll area answers a new range by laying out both bars again,
    // which repaints them. Only for a bar that is always shown.
    void setState(int maximum, int pageStep, int value);

protected:
    void sliderChange(SliderChange change) override;
    void paintEvent(QPaintEvent *event) override;

private:
    struct Look
    {
        QRect slider;
        bool atMinimum = false;
        bool atMaximum = false;
        bool operator==(const Look &other) const
        {
            return slider == other.slider && atMinimum == other.atMinimum && atMaximum == other.atMaximum;
        }
    };
    Look currentLook() const;
    bool showsCurrentLook() const;

    // What the last paint showed; none before the first.
    std::optional<Look> m_painted;
    bool m_settingState = false;
    bool m_changedMeanwhile = false;
};

} // namespace conversation
