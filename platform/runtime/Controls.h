#pragma once

#include <QCheckBox>
#include <QImage>
#include <QPushButton>
#include <QString>
#include <QStyleOption>

#include <vector>

// A command button with the two properties that the window keeps on it besides its caption:
// a free text Tag, and the colour of its face.
class CommandButton final : public QPushButton
{
    Q_OBJECT

public:
    explicit CommandButton(const QString &caption, QWidget *parent = nullptr);

    const QString &Tag() const { return m_tag; }
    void setTag(const QString &tag) { m_tag = tag; }

    quint32 BackColor() const { return m_backColor; }
    // 0x00BBGGRR or 0x80000000 plus a system colour index.
    void setBackColor(quint32 color);

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // A face as the style drew it, and what it was drawn for.
    struct Face
    {
        QStyle::State state;
        QStyleOptionButton::ButtonFeatures features;
        QString text;
        QSize size;
        qint64 palette = 0;
        QString font;
        QImage::Format format = QImage::Format_Invalid;
        const QStyle *style = nullptr;
        QImage image;
    };

    void applyBackColor();
    const QImage &faceFor(const QStyleOptionButton &option, QImage::Format format);

    QString m_tag;
    quint32 m_backColor;
    // The last few faces drawn, newest first.
    std::vector<Face> m_faces;
};

// A check box read as 0 (unchecked), 1 (checked) or 2 (grayed).
class ValueCheckBox final : public QCheckBox
{
    Q_OBJECT

public:
    using QCheckBox::QCheckBox;

    int Value() const;
    void setValue(int value);
};
