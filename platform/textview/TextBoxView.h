#pragma once

#include "text/ByteDisplay.h"
#include "text/EditHistory.h"
#include "textview/TextBoxClipboard.h"
#include "textview/TextBoxGeometry.h"
#include "textview/TextBoxKeys.h"
#include "textview/TextBoxPainter.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QTimer>

#include <memory>

class FontCoverage;
class QLabel;
class TextBoxModel;

// The multi-line text box of the relay window: shows a TextBoxModel and applies the user's edits
// to it. The model is the truth; this only decodes and lays out the lines on screen, so that
// appending to a box costs time in proportion to the chunk and painting in proportion to what
// is visible. Updates caused by the model are gathered and shown a few dozen times a second.
// Where things are on screen, painting, the clipboard and the keys are classes of their own;
// this widget ties them to the model, the scroll bar and the widget's events.
class TextBoxView final : public QAbstractScrollArea
{
    Q_OBJECT

public:
    explicit TextBoxView(QWidget *parent = nullptr);
    ~TextBoxView() override;

    // Copying puts the exact bytes on the clipboard in this format, beside the plain text.
    static constexpr const char *kBytesMimeType = TextBoxClipboard::kBytesMimeType;

    TextBoxModel *model() const { return m_model; }

    // Link mode appends each chunk to two boxes: the second then reuses what the first
    // found of the chunk's lines.
    void shareChunkScansWith(TextBoxView *other);

    // Characters that no installed font has are shown as a box, without the search through
    // every font that Qt makes for them. Without one, text is laid out as it is.
    void setFontCoverage(std::shared_ptr<const FontCoverage> coverage);

    // The line above the box's first row that says how much of its beginning the store dropped
    // for its disk budget; empty while nothing was. It is no part of the text: it is neither
    // selected, copied nor sent.
    QString droppedMarkerText() const;

    // The model size that the screen has caught up with.
    qint64 displayedSize() const { return m_displayedSize; }

    bool isUndoAvailable() const;
    bool isRedoAvailable() const;
    bool canPaste() const;

    QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;

public slots:
    void undo();
    void redo();
    void cut();
    void copy();
    void paste();
    void deleteSelection();
    void selectAll();

signals:
    // A deferred update is on screen: displayedSize() equals the model size it was made for.
    void viewCaughtUp();

protected:
    bool event(QEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void keyPressEvent(QKeyEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void changeEvent(QEvent *event) override;
    void timerEvent(QTimerEvent *event) override;

private:
    friend class TextBoxAccessible;
    friend class TextBoxKeys;

    void onTextReset();
    void onAppended(qint64 oldSize);
    void onEdited(qint64 pos, qint64 removed, qint64 inserted);
    void onSelectionChanged();
    void showDroppedMarker();
    void placeDroppedMarker();

    void scheduleRefresh();
    void refresh();
    void relayoutAll();
    void syncScrollBar();

    void moveCaret(qint64 pos, bool extend);
    void moveVertically(int rows, bool extend);
    void replaceRange(qint64 from, qint64 to, const QByteArray &bytes, bool typing);
    void typeText(const QString &text);
    void restartBlink();

    TextBoxModel *m_model;
    QLabel *m_droppedMarker = nullptr;
    ByteDisplay::DisplayLineIndex m_lines;
    std::shared_ptr<ByteDisplay::ChunkScanCache> m_chunkScans;
    TextBoxGeometry m_geometry;
    TextBoxPainter m_painter;
    TextBoxKeys m_keys;
    EditHistory m_history;

    QTimer m_refreshTimer;
    QBasicTimer m_blinkTimer;
    qint64 m_displayedSize = 0;
    // The model size that the next paint shows, or -1.
    qint64 m_paintedSize = -1;
    qint64 m_lastPaintUs = 0;
    qreal m_preferredX = -1;
    int m_layoutWidth = -1;
    bool m_caretScrollPending = false;
    bool m_applyingEdit = false;
    bool m_syncingScrollBar = false;
    bool m_caretShown = true;
    bool m_selecting = false;
};
