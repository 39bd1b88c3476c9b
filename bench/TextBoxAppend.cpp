// textbox-bench: what showing traffic costs the window's thread, without sockets. Appends a
// load to two boxes, as link mode puts each chunk into two boxes of one column, and lets the
// event loop run between chunks as it would between reads.
//
//   textbox-bench --load lines38 --mib 1024 [--chunk KiB] [--no-share]
//   loads: lines38, lines60 (text lines ending in CR LF), binary, oneline (no line feed)
//
// Reports: append time per box pass, time in the event loop between chunks (the boxes'
// refreshes), total time until both boxes showed every byte (with copying the chunks), the
// longest single step of the thread (one chunk into both boxes, or one event-loop pass),
// while feeding, and the growth of the peak resident size per appended MB.
#include "text/TextBoxModel.h"
#include "textview/TextBoxView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHBoxLayout>
#include <QWidget>

#include <cstdio>
#include <random>

namespace {

qint64 peakKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').front().toLongLong();
    }
    return 0;
}

QByteArray makeChunk(const QByteArray &load, qsizetype size, quint64 &counter)
{
    QByteArray chunk;
    chunk.reserve(size + 64);
    if (load == "binary") {
        std::mt19937_64 random(counter++);
        chunk.resize(size);
        for (qsizetype i = 0; i + 8 <= size; i += 8) {
            const quint64 value = random();
            memcpy(chunk.data() + i, &value, 8);
        }
        return chunk;
    }
    if (load == "oneline") {
        chunk.fill('x', size);
        return chunk;
    }
    const int width = load == "lines60" ? 60 : 38;
    QByteArray line(width - 2, 'a');
    line += "\r\n";
    while (chunk.size() < size) {
        const QByteArray number = QByteArray::number(counter++);
        line.replace(0, number.size(), number);
        chunk += line;
    }
    chunk.truncate(size);
    return chunk;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QByteArray load = "lines38";
    qint64 mib = 256;
    qint64 chunkKiB = 256;
    bool share = true;
    const QStringList args = app.arguments();
    if (args.contains(QLatin1String("--no-share")))
        share = false;
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == QLatin1String("--load"))
            load = args[i + 1].toLatin1();
        else if (args[i] == QLatin1String("--mib"))
            mib = args[i + 1].toLongLong();
        else if (args[i] == QLatin1String("--chunk"))
            chunkKiB = args[i + 1].toLongLong();
    }

    QWidget window;
    auto *layout = new QHBoxLayout(&window);
    TextBoxView *boxes[2] = {new TextBoxView, new TextBoxView};
    for (TextBoxView *box : boxes) {
        box->setFixedSize(265, 153);
        layout->addWidget(box);
    }
    // As the window does, unless measuring without it.
    if (share)
        boxes[0]->shareChunkScansWith(boxes[1]);
    window.show();
    QCoreApplication::processEvents();

    // Chunks made up front, so that making them is not measured.
    const qint64 total = mib << 20;
    const qint64 chunkSize = chunkKiB << 10;
    std::vector<QByteArray> chunks;
    quint64 counter = 0;
    for (qint64 made = 0; made < std::min<qint64>(total, 64 << 20); made += chunkSize)
        chunks.push_back(makeChunk(load, std::min(chunkSize, total - made), counter));
    const qint64 peakBefore = peakKiB();

    QElapsedTimer clock;
    clock.start();
    qint64 appendNs = 0;
    qint64 eventsNs = 0;
    qint64 longestNs = 0;
    qint64 longestAppendNs = 0;
    qint64 appended = 0;
    size_t next = 0;
    while (appended < total) {
        // Fresh bytes for every chunk past the first 64 MiB would cost the generator; the same
        // chunks again are fresh QByteArray copies so that no box shares them with an earlier one.
        QByteArray chunk = chunks[next++ % chunks.size()];
        if (next > chunks.size())
            chunk.detach();
        chunk.truncate(std::min<qint64>(chunk.size(), total - appended));
        QElapsedTimer step;
        step.start();
        for (TextBoxView *box : boxes) {
            box->model()->append(chunk);
            box->model()->setSelStart(box->model()->size());
        }
        const qint64 spent = step.nsecsElapsed();
        appendNs += spent;
        longestNs = std::max(longestNs, spent);
        longestAppendNs = std::max(longestAppendNs, spent);
        appended += chunk.size();
        step.restart();
        QCoreApplication::processEvents();
        eventsNs += step.nsecsElapsed();
        longestNs = std::max(longestNs, step.nsecsElapsed());
    }
    const qint64 fedMs = clock.elapsed();
    auto caughtUp = [&] {
        for (TextBoxView *box : boxes) {
            if (box->displayedSize() != box->model()->size())
                return false;
        }
        return true;
    };
    // Waiting here sleeps until the refresh timers fire, so it does not count as a step.
    while (!caughtUp())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    const qint64 shownMs = clock.elapsed();
    const double mb = double(total) / 1e6;
    std::printf("load %s, %lld MiB in %lld KiB chunks into 2 boxes%s: append %.0f ms (%.0f MB/s per box pass), "
                "events %.0f ms, fed %lld ms, shown %lld ms, longest step %.1f ms (appending %.1f ms), peak +%.2f bytes per appended byte\n",
                load.constData(), static_cast<long long>(mib), static_cast<long long>(chunkKiB),
                share ? "" : " (not sharing scans)", appendNs / 1e6,
                2 * mb / (appendNs / 1e9), eventsNs / 1e6, static_cast<long long>(fedMs), static_cast<long long>(shownMs),
                longestNs / 1e6, longestAppendNs / 1e6, double(peakKiB() - peakBefore) * 1024.0 / double(total));
    return 0;
}
