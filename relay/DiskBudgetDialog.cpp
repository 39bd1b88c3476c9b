#include "DiskBudgetDialog.h"

#include "runtime/SystemColor.h"
#include "store/DiskBudget.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {

QString budgetText(qint64 bytes)
{
    return bytes > 0 ? DiskBudget::formatBytes(bytes) : QStringLiteral("off");
}

} // namespace

DiskBudgetDialog::DiskBudgetDialog(qint64 current, QWidget *parent)
    : QDialog(parent)
    , m_current(current)
{
    setObjectName(QStringLiteral("diskBudgetDialog"));
    setWindowTitle(QStringLiteral("Disk budget"));

    auto *question = new QLabel(
        QStringLiteral("Traffic the boxes and the recording keep on disk at most (4G, 512M, 1.5G; 0 or off for no budget):"), this);
    question->setObjectName(QStringLiteral("diskBudgetQuestion"));
    question->setWordWrap(true);

    m_edit = new QLineEdit(budgetText(current), this);
    m_edit->setObjectName(QStringLiteral("diskBudgetEdit"));
    m_edit->setAccessibleName(QStringLiteral("Disk budget"));
    m_edit->selectAll();
    question->setBuddy(m_edit);

    m_refusal = new QLabel(this);
    m_refusal->setObjectName(QStringLiteral("diskBudgetRefusal"));
    m_refusal->setTextFormat(Qt::PlainText);
    m_refusal->setWordWrap(true);
    m_refusal->hide();
    // The refusal must read against the dialog's colour, light or dark.
    QPalette colours = m_refusal->palette();
    const QColor background = colours.color(QPalette::Window);
    const bool dark = SystemColor::luminance(background) < 0.18;
    QColor warning = dark ? QColor(0xff, 0x8a, 0x80) : QColor(0xb0, 0x10, 0x10);
    for (int step = 0; step < 20 && SystemColor::contrast(warning, background) < 4.5; ++step)
        warning = dark ? warning.lighter(110) : warning.darker(115);
    colours.setColor(QPalette::WindowText, warning);
    m_refusal->setPalette(colours);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &DiskBudgetDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &DiskBudgetDialog::reject);
    // Typing again takes the refusal away: it was about the text that is gone.
    connect(m_edit, &QLineEdit::textEdited, m_refusal, [this] {
        m_refusal->clear();
        m_refusal->hide();
    });

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(question);
    layout->addWidget(m_edit);
    layout->addWidget(m_refusal);
    layout->addWidget(buttons);
    setMinimumWidth(380);
}

QString DiskBudgetDialog::refusal() const
{
    return m_refusal->text();
}

void DiskBudgetDialog::accept()
{
    const DiskBudget::Parsed parsed = DiskBudget::parse(m_edit->text());
    if (!parsed.error.isEmpty()) {
        m_refusal->setText(parsed.error + QStringLiteral(" The budget stays %1.").arg(budgetText(m_current)));
        m_refusal->setAccessibleName(m_refusal->text());
        m_refusal->show();
        // A wrapped label asks for its height only once shown: the dialog grows to it.
        adjustSize();
        m_edit->selectAll();
        m_edit->setFocus();
        return;
    }
    QDialog::accept();
    emit budgetChosen(parsed.bytes);
}
