#include "replaywindow/ComparisonView.h"

#include <QCheckBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QSplitter>
#include <QTextBlock>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace replaywindow {

namespace {

using Ranges = std::vector<std::pair<qint64, qint64>>;

// A turn's bytes as the pane shows them, and where each byte's characters start and end, so
// that byte ranges can be highlighted.
struct Rendered
{
    QString text;
    std::vector<int> starts;
    std::vector<int> ends;

    // The characters of bytes [from, to), to > from.
    std::pair<int, int> charactersOf(qint64 from, qint64 to) const { return {starts[size_t(from)], ends[size_t(to - 1)]}; }
};

Rendered renderText(const QByteArray &bytes)
{
    Rendered out;
    out.starts.reserve(size_t(bytes.size()) + 1);
    for (const char c : bytes) {
        out.starts.push_back(int(out.text.size()));
        if (c == '\n')
            out.text += QLatin1String("\\n\n");
        else if (c == '\r')
            out.text += QLatin1String("\\r");
        else if (c == '\t')
            out.text += QLatin1String("\\t");
        else if (c == '\\')
            out.text += QLatin1String("\\\\");
        else if (c >= 0x20 && c < 0x7F)
            out.text += QLatin1Char(c);
        else
            out.text += QStringLiteral("\\x%1").arg(quint8(c), 2, 16, QLatin1Char('0'));
        out.ends.push_back(int(out.text.size()) - (c == '\n' ? 1 : 0));
    }
    return out;
}

Rendered renderHex(const QByteArray &bytes)
{
    Rendered out;
    out.starts.reserve(size_t(bytes.size()) + 1);
    for (qint64 i = 0; i < bytes.size(); ++i) {
        if (i % 16 == 0)
            out.text += QStringLiteral("%1 ").arg(i, 8, 16, QLatin1Char('0'));
        out.starts.push_back(int(out.text.size()) + 1);
        out.text += QStringLiteral(" %1").arg(quint8(bytes[i]), 2, 16, QLatin1Char('0'));
        out.ends.push_back(int(out.text.size()));
        if (i % 16 == 15 || i + 1 == bytes.size())
            out.text += u'\n';
    }
    return out;
}

QTextEdit::ExtraSelection selectionOf(QPlainTextEdit *pane, int from, int to, const QTextCharFormat &format)
{
    QTextEdit::ExtraSelection selection;
    selection.cursor = QTextCursor(pane->document());
    selection.cursor.setPosition(from);
    selection.cursor.setPosition(to, QTextCursor::KeepAnchor);
    selection.format = format;
    return selection;
}

} // namespace

ComparisonView::ComparisonView(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("comparisonView"));
    m_summary = new QLabel;
    m_summary->setObjectName(QStringLiteral("comparisonSummary"));
    m_summary->setTextFormat(Qt::PlainText);
    QFont bold = m_summary->font();
    bold.setBold(true);
    m_summary->setFont(bold);
    m_hexBox = new QCheckBox(QStringLiteral("&Hex"));
    m_hexBox->setObjectName(QStringLiteral("comparisonHex"));
    connect(m_hexBox, &QCheckBox::toggled, this, &ComparisonView::setHex);

    m_turns = new QTreeWidget;
    m_turns->setObjectName(QStringLiteral("comparisonTurns"));
    m_turns->setRootIsDecorated(false);
    m_turns->setHeaderLabels({QStringLiteral("Turn"), QStringLiteral("From"), QStringLiteral("Left bytes"),
                              QStringLiteral("Right bytes"), QStringLiteral("Differing"), QStringLiteral("First at")});
    m_turns->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    connect(m_turns, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem *item) {
        if (item)
            showTurn(m_turns->indexOfTopLevelItem(item));
    });

    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    const auto makePane = [&](const char *name) {
        auto *pane = new QPlainTextEdit;
        pane->setObjectName(QLatin1String(name));
        pane->setReadOnly(true);
        pane->setFont(fixed);
        pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        return pane;
    };
    m_left = makePane("comparisonLeft");
    m_right = makePane("comparisonRight");
    m_leftTitle = new QLabel;
    m_rightTitle = new QLabel;
    auto *panes = new QSplitter(Qt::Horizontal);
    for (auto [title, pane] : {std::pair{m_leftTitle, m_left}, std::pair{m_rightTitle, m_right}}) {
        auto *column = new QWidget;
        auto *layout = new QVBoxLayout(column);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(title);
        layout->addWidget(pane);
        panes->addWidget(column);
    }
    // Both panes scroll together, so that the same part of both turns stays in view.
    connect(m_left->verticalScrollBar(), &QScrollBar::valueChanged, m_right->verticalScrollBar(), &QScrollBar::setValue);
    connect(m_right->verticalScrollBar(), &QScrollBar::valueChanged, m_left->verticalScrollBar(), &QScrollBar::setValue);

    auto *top = new QHBoxLayout;
    top->addWidget(m_summary, 1);
    top->addWidget(m_hexBox);
    auto *split = new QSplitter(Qt::Vertical);
    split->addWidget(m_turns);
    split->addWidget(panes);
    split->setStretchFactor(1, 3);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(split, 1);
}

void ComparisonView::setConversations(const replay::Conversation &left, const QString &leftName,
                                      const replay::Conversation &right, const QString &rightName,
                                      const replay::IgnoreRules &rules)
{
    m_rules = rules;
    m_leftName = leftName;
    m_rightName = rightName;
    m_comparison = replay::compareConversations(left, right, rules);
    m_summary->setText(m_comparison.summary());
    fillList();
    int first = 0;
    for (size_t i = 0; i < m_comparison.turns.size(); ++i) {
        if (m_comparison.turns[i].differs()) {
            first = int(i);
            break;
        }
    }
    m_shown = -1;
    if (!m_comparison.turns.empty())
        m_turns->setCurrentItem(m_turns->topLevelItem(first));
    else
        showTurn(-1);
}

QString ComparisonView::summaryText() const
{
    return m_summary->text();
}

void ComparisonView::fillList()
{
    m_turns->clear();
    for (const replay::TurnComparison &turn : m_comparison.turns) {
        auto *item = new QTreeWidgetItem(m_turns);
        item->setText(0, QString::number(turn.number));
        item->setText(1, turn.end == replay::End::Dialler ? QStringLiteral("client") : QStringLiteral("server"));
        item->setText(2, turn.inLeft ? QString::number(turn.left.size()) : QStringLiteral("none"));
        item->setText(3, turn.inRight ? QString::number(turn.right.size()) : QStringLiteral("none"));
        item->setText(4, turn.differs() ? QString::number(turn.differingBytes) : QStringLiteral("identical"));
        item->setText(5, turn.differs() ? QString::number(turn.firstDifference) : QString());
        if (turn.differs()) {
            QFont font = item->font(4);
            font.setBold(true);
            item->setFont(4, font);
        }
    }
}

void ComparisonView::showTurn(int index)
{
    m_shown = index >= 0 && index < int(m_comparison.turns.size()) ? index : -1;
    if (m_shown >= 0 && m_turns->currentItem() != m_turns->topLevelItem(m_shown))
        m_turns->setCurrentItem(m_turns->topLevelItem(m_shown));
    showPair();
}

void ComparisonView::setHex(bool hex)
{
    if (m_hexBox->isChecked() != hex)
        m_hexBox->setChecked(hex);
    m_hex = hex;
    showPair();
}

void ComparisonView::showPair()
{
    if (m_shown < 0) {
        m_left->clear();
        m_right->clear();
        m_leftTitle->clear();
        m_rightTitle->clear();
        return;
    }
    const replay::TurnComparison &turn = m_comparison.turns[size_t(m_shown)];
    const replay::DifferingSpans spans = replay::differingSpans(turn, m_rules);
    QTextCharFormat differing;
    differing.setBackground(QColor(0xFF, 0xB0, 0x80));
    differing.setFontWeight(QFont::Bold);
    QTextCharFormat ignored;
    ignored.setForeground(palette().color(QPalette::Disabled, QPalette::Text));
    ignored.setFontItalic(true);
    const auto fill = [&](QPlainTextEdit *pane, QLabel *title, const QString &name, const QByteArray &bytes, bool present,
                          std::pair<qint64, qint64> span) {
        title->setText(present ? QStringLiteral("%1: turn %2, %3 bytes").arg(name).arg(turn.number).arg(bytes.size())
                               : QStringLiteral("%1: no such turn").arg(name));
        const Rendered rendered = m_hex ? renderHex(bytes) : renderText(bytes);
        pane->setPlainText(rendered.text);
        QList<QTextEdit::ExtraSelection> selections;
        for (const auto &[from, to] : m_rules.ignoredRanges(bytes)) {
            const auto [start, end] = rendered.charactersOf(from, to);
            selections << selectionOf(pane, start, end, ignored);
        }
        if (span.second > span.first) {
            const auto [start, end] = rendered.charactersOf(span.first, span.second);
            selections << selectionOf(pane, start, end, differing);
        }
        pane->setExtraSelections(selections);
        if (span.second > span.first) {
            QTextCursor at(pane->document());
            at.setPosition(rendered.starts[size_t(span.first)]);
            pane->setTextCursor(at);
            pane->ensureCursorVisible();
        }
    };
    fill(m_left, m_leftTitle, m_leftName, turn.left, turn.inLeft, spans.left);
    fill(m_right, m_rightTitle, m_rightName, turn.right, turn.inRight, spans.right);
}

std::vector<std::pair<int, int>> ComparisonView::highlighted(bool left) const
{
    std::vector<std::pair<int, int>> ranges;
    for (const QTextEdit::ExtraSelection &selection : pane(left)->extraSelections()) {
        if (selection.format.background().style() != Qt::NoBrush)
            ranges.emplace_back(selection.cursor.selectionStart(), selection.cursor.selectionEnd());
    }
    return ranges;
}

} // namespace replaywindow
