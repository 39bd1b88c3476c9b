#include "runtime/Controls.h"

#include "runtime/SystemColor.h"

#include <QEvent>
#include <QPaintEngine>
#include <QPainter>

#include <algorithm>

namespace {

// A button's few captions and states (Listen, Listening, Close; enabled or not) come round
// again with every connection.
constexpr std::size_t kFacesKept = 8;

} // namespace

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
    if (m_backColor != SystemColor::kButtonFace) {
        const QColor back = SystemColor::resolve(m_backColor, face);
        face.setColor(QPalette::Button, back);
        // A face of its own keeps a caption that can be read on it, whatever the palette's
        // button text is (white on bright green in a dark palette).
        face.setColor(QPalette::ButtonText, SystemColor::readableOn(back));
    }
    setPalette(face);
}

void CommandButton::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::ParentChange)
        applyBackColor();
    QPushButton::changeEvent(event);
}

// Laying out and shaping the caption is most of what the style's drawing costs, and the window
// repaints its buttons twice a connection with captions it has drawn before. An opaque button
// over a plain background is drawn once per look into an image of the screen's own format,
// from the same background, and copied from there after: the pixels are the style's.
void CommandButton::paintEvent(QPaintEvent * /*event*/)
{
    QStyleOptionButton option;
    initStyleOption(&option);
    QPainter painter(this);
    const QBrush background = palette().brush(backgroundRole());
    const QPaintEngine *engine = painter.paintEngine();
    QPaintDevice *target = engine ? engine->paintDevice() : nullptr;
    const QTransform toDevice = painter.deviceTransform();
    const bool copyable = autoFillBackground() && !testAttribute(Qt::WA_StyleSheet) && option.icon.isNull()
                          && background.style() == Qt::SolidPattern && background.isOpaque()
                          && target && target->devType() == QInternal::Image && devicePixelRatio() == 1
                          && toDevice.type() <= QTransform::TxTranslate && toDevice.dx() == qRound(toDevice.dx())
                          && toDevice.dy() == qRound(toDevice.dy());
    if (!copyable) {
        style()->drawControl(QStyle::CE_PushButton, &option, &painter, this);
        return;
    }
    const QImage &face = faceFor(option, static_cast<QImage *>(target)->format());
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(option.rect.topLeft(), face);
}

const QImage &CommandButton::faceFor(const QStyleOptionButton &option, QImage::Format format)
{
    const qint64 paletteKey = palette().cacheKey();
    const QString fontKey = font().key();
    const auto same = [&](const Face &face) {
        return face.state == option.state && face.features == option.features && face.size == option.rect.size()
               && face.palette == paletteKey && face.format == format && face.style == style()
               && face.text == option.text && face.font == fontKey;
    };
    const auto found = std::find_if(m_faces.begin(), m_faces.end(), same);
    if (found != m_faces.end()) {
        std::rotate(m_faces.begin(), found, found + 1);
        return m_faces.front().image;
    }
    Face face{option.state, option.features, option.text, option.rect.size(), paletteKey, fontKey, format, style(), {}};
    face.image = QImage(option.rect.size(), format);
    // What the widget's own background fill leaves under the style's drawing.
    face.image.fill(palette().color(backgroundRole()));
    {
        // Set up as a painter on the widget is.
        QPainter painter(&face.image);
        painter.setFont(font());
        painter.setPen(palette().color(foregroundRole()));
        painter.setBrush(palette().brush(backgroundRole()));
        painter.setLayoutDirection(layoutDirection());
        QStyleOptionButton atOrigin = option;
        atOrigin.rect.moveTopLeft(QPoint(0, 0));
        style()->drawControl(QStyle::CE_PushButton, &atOrigin, &painter, this);
    }
    if (m_faces.size() >= kFacesKept)
        m_faces.pop_back();
    m_faces.insert(m_faces.begin(), std::move(face));
    return m_faces.front().image;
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
