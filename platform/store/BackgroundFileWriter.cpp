#include "store/BackgroundFileWriter.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <sys/uio.h>
#include <unistd.h>

FileWriteError::FileWriteError(int code, QString reason)
    : m_code(code)
    , m_reason(code != 0 && reason.isEmpty() ? QString::fromLocal8Bit(std::strerror(code)) : std::move(reason))
{
}

namespace FileWrites {

FileWriteError writeFully(int descriptor, const char *data, qint64 size)
{
    return writeFully(size, [&](qint64 done, qint64 left) { return qint64(::write(descriptor, data + done, size_t(left))); });
}

FileWriteError writeFullyAt(int descriptor, const char *data, qint64 size, qint64 offset)
{
    return writeFully(size, [&](qint64 done, qint64 left) {
        return qint64(::pwrite(descriptor, data + done, size_t(left), off_t(offset + done)));
    });
}

FileWriteError writeFully(int descriptor, std::initializer_list<QByteArrayView> parts)
{
    std::vector<iovec> pieces;
    pieces.reserve(parts.size());
    qint64 size = 0;
    for (const QByteArrayView part : parts) {
        if (part.isEmpty())
            continue;
        pieces.push_back(iovec{const_cast<char *>(part.data()), size_t(part.size())});
        size += part.size();
    }
    std::size_t first = 0; // the first piece not yet written whole
    return writeFully(size, [&](qint64, qint64) {
        const ssize_t wrote = ::writev(descriptor, pieces.data() + first, int(pieces.size() - first));
        // A short write: skip what went, and go on inside the piece it stopped in.
        for (ssize_t left = std::max<ssize_t>(wrote, 0); left > 0;) {
            iovec &piece = pieces[first];
            const ssize_t taken = std::min<ssize_t>(left, ssize_t(piece.iov_len));
            piece.iov_base = static_cast<char *>(piece.iov_base) + taken;
            piece.iov_len -= size_t(taken);
            left -= taken;
            if (piece.iov_len == 0)
                ++first;
        }
        return qint64(wrote);
    });
}

} // namespace FileWrites
