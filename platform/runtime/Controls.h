#pragma once

#include <QCheckBox>
#include <QPushButton>
#include <QString>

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

private:
    void applyBackColor();

    QString m_tag;
    quint32 m_backColor;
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
