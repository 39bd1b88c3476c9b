#pragma once

#include "session/Recording.h"

#include <QString>

#include <functional>
#include <memory>

class QTreeWidget;
class QTreeWidgetItem;

namespace conversation {

// Connections that did not come through the relay: read from capture files, or made by
// replaying one. They show in the conversation window's connection list after the live ones,
// under an item of their own that stands for all of them, each marked with where it came from
// ("from capture.pcapng", "replay of #3"). Their numbers are those of their own recording.
class OpenedConnections final
{
public:
    // Where a connection came from, in the words the list shows.
    using OriginOf = std::function<QString(quint32)>;
    // The list's column that shows where a connection came from.
    static constexpr int kFromColumn = 8;

    explicit OpenedConnections(QTreeWidget &list);

    // The recording to show, shared with whoever adds to it; nullptr shows none.
    void setRecording(std::shared_ptr<const session::Recording> recording, OriginOf origin);
    const session::Recording *recording() const { return m_recording.get(); }
    // Makes the rows again from the recording, keeping the selection and the current row.
    void refresh();

    // True for the item that stands for all opened connections and for their rows.
    static bool isOpened(const QTreeWidgetItem *item);
    // The item for all of them, nullptr while there are none.
    QTreeWidgetItem *group() const { return m_group; }
    // The row of a connection, nullptr when it has none.
    QTreeWidgetItem *rowOf(quint32 connection) const;
    // The live rows are the list's top-level items before this index.
    int liveEnd() const;

private:
    QTreeWidget &m_list;
    std::shared_ptr<const session::Recording> m_recording;
    OriginOf m_origin;
    QTreeWidgetItem *m_group = nullptr;
};

} // namespace conversation
