#include "faults/ui/ChunkEditDialog.h"

#include "faults/FaultSettings.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace faults {

ChunkEditDialog::ChunkEditDialog(const QByteArray &bytes, QWidget *parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("chunkEditDialog"));
    setWindowTitle(QStringLiteral("Edit Held Chunk"));
    m_text = new QRadioButton(QStringLiteral("As &text"), this);
    m_text->setObjectName(QStringLiteral("editAsText"));
    m_hex = new QRadioButton(QStringLiteral("As &hex"), this);
    m_hex->setObjectName(QStringLiteral("editAsHex"));
    m_text->setChecked(true);
    m_edit = new QPlainTextEdit(this);
    m_edit->setObjectName(QStringLiteral("chunkEdit"));
    m_edit->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    m_edit->setPlainText(asText(bytes));
    m_problem = new QLabel(this);
    m_problem->setTextFormat(Qt::PlainText);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    m_ok = buttons->button(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(m_hex, &QRadioButton::toggled, this, &ChunkEditDialog::switchMode);
    connect(m_edit, &QPlainTextEdit::textChanged, this, &ChunkEditDialog::check);

    auto *modes = new QHBoxLayout;
    modes->addWidget(m_text);
    modes->addWidget(m_hex);
    modes->addStretch();
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(modes);
    layout->addWidget(m_edit);
    layout->addWidget(m_problem);
    layout->addWidget(buttons);
    resize(520, 320);
}

// Control bytes other than line feed and tab show as their Control Pictures (U+2400 on), so
// that a text box, which would fold a carriage return into a line end, keeps every byte.
QString ChunkEditDialog::asText(const QByteArray &bytes)
{
    QString text;
    text.reserve(bytes.size());
    for (const char byte : bytes) {
        const uchar b = uchar(byte);
        if (b == '\n' || b == '\t')
            text += QChar(b);
        else if (b < 0x20)
            text += QChar(0x2400 + b);
        else if (b == 0x7F)
            text += QChar(0x2421);
        else
            text += QChar(b);
    }
    return text;
}

QByteArray ChunkEditDialog::fromText(const QString &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.unicode() >= 0x2400 && c.unicode() < 0x2420) {
            out += char(c.unicode() - 0x2400);
            continue;
        }
        if (c.unicode() == 0x2421) {
            out += char(0x7F);
            continue;
        }
        if (c.unicode() <= 0xFF) {
            out += char(c.unicode());
            continue;
        }
        const qsizetype length = c.isHighSurrogate() && i + 1 < text.size() ? 2 : 1;
        out += text.mid(i, length).toUtf8();
        i += length - 1;
    }
    return out;
}

std::optional<QByteArray> ChunkEditDialog::bytes() const
{
    if (m_showingHex)
        return bytesFromHex(m_edit->toPlainText());
    return fromText(m_edit->toPlainText());
}

void ChunkEditDialog::setHexMode(bool hex)
{
    (hex ? m_hex : m_text)->setChecked(true);
}

bool ChunkEditDialog::hexMode() const
{
    return m_showingHex;
}

void ChunkEditDialog::setEditedText(const QString &text)
{
    m_edit->setPlainText(text);
}

void ChunkEditDialog::switchMode(bool hex)
{
    if (hex == m_showingHex)
        return;
    const std::optional<QByteArray> current = bytes();
    if (!current) {
        // Hex that does not read stays hex until it does.
        QSignalBlocker block(m_hex);
        m_hex->setChecked(true);
        return;
    }
    m_showingHex = hex;
    m_edit->setPlainText(hex ? hexOf(*current) : asText(*current));
}

void ChunkEditDialog::check()
{
    const std::optional<QByteArray> current = bytes();
    m_ok->setEnabled(current.has_value());
    m_problem->setText(current ? QStringLiteral("%1 bytes").arg(current->size())
                               : QStringLiteral("Write whole bytes: two hex digits each."));
}

} // namespace faults
