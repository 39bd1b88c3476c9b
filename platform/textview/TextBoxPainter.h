#pragma once

#include "text/ByteDisplay.h"

class QAbstractScrollArea;
class QPainter;
class TextBoxGeometry;
class TextBoxModel;

// Paints the rows of a text box that are on screen: the text of each line as laid out, the
// selection (a selected line break as a space-wide mark after its line) and the caret.
class TextBoxPainter final
{
public:
    TextBoxPainter(const QAbstractScrollArea &box, const TextBoxModel &model,
                   const ByteDisplay::DisplayLineIndex &lines, const TextBoxGeometry &geometry);

    // On the box's viewport.
    void paint(QPainter &painter, bool showCaret) const;

private:
    const QAbstractScrollArea &m_box;
    const TextBoxModel &m_model;
    const ByteDisplay::DisplayLineIndex &m_lines;
    const TextBoxGeometry &m_geometry;
};
