#pragma once

#include <QByteArray>
#include <QDialog>

#include <optional>

class QPlainTextEdit;
class QRadioButton;
class QLabel;
class QPushButton;

namespace faults {

// Edits one held chunk byte for byte, as text (one character per byte, control bytes as their
// Control Pictures; a character beyond that is written as its UTF-8 bytes) or as hex digits.
class ChunkEditDialog final : public QDialog
{
    Q_OBJECT

public:
    explicit ChunkEditDialog(const QByteArray &bytes, QWidget *parent = nullptr);

    // The edited bytes; nullopt while the hex does not read as whole bytes.
    std::optional<QByteArray> bytes() const;
    void setHexMode(bool hex);
    bool hexMode() const;
    void setEditedText(const QString &text);

    static QString asText(const QByteArray &bytes);
    static QByteArray fromText(const QString &text);

private:
    void switchMode(bool hex);
    void check();

    QPlainTextEdit *m_edit = nullptr;
    QRadioButton *m_text = nullptr;
    QRadioButton *m_hex = nullptr;
    QLabel *m_problem = nullptr;
    QPushButton *m_ok = nullptr;
    bool m_showingHex = false;
};

} // namespace faults
