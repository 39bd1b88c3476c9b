/*
 * Cuts chunk after chunk from one leased buffer: room() picks the place, the caller reads there,
 * and take() advances m_used by what arrived.
 */
#include "net/ReceiveArena.h"

#include "store/SharedBytes.h"

char *ReceiveArena::room(qint64 wanted)
{
    const qint64 left = capacity();
    // With 256 KiB buffers, 50 KiB left and 60 KiB wanted takes a new lease; 100 KiB left and 200
    // KiB wanted reads into the rest.
    if (m_lease.data == nullptr || (left < wanted && left < m_buffers.bufferSize() / 4)) {
        m_lease = m_buffers.lease();
        m_used = 0;
    }
    return m_lease.data + m_used;
}

QByteArray ReceiveArena::take(qint64 got)
{
    const QByteArray chunk = SharedBytes::slice(m_lease.bytes, m_used, got);
    m_used += got;
    if (capacity() == 0)
        m_lease = {};
    return chunk;
}
