#pragma once

#include <QDialog>
#include <QtGlobal>

class QLabel;
class QLineEdit;

// Asks for a new disk budget of the boxes and the recording. A text that is not a size is
// refused in words inside the dialog, which stays open with the text selected, so that the
// user can mend it; the budget is only changed by a size that reads.
class DiskBudgetDialog final : public QDialog
{
    Q_OBJECT

public:
    // current: the budget in force, in bytes (0: none); the dialog starts with it.
    explicit DiskBudgetDialog(qint64 current, QWidget *parent = nullptr);

    // Why the last text was refused; empty while none was.
    QString refusal() const;

    void accept() override;

signals:
    // A new budget in bytes (0: none), once OK was given a size that reads.
    void budgetChosen(qint64 bytes);

private:
    qint64 m_current = 0;
    QLineEdit *m_edit = nullptr;
    QLabel *m_refusal = nullptr;
};
