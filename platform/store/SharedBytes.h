#pragma once

#include <QByteArray>

namespace SharedBytes {

// length bytes of whole from pos, sharing whole's allocation rather than copying it: the
// result keeps that allocation alive for as long as it lives, so a block that a cache drops
// meanwhile stays readable. Needs 0 <= pos, pos + length <= whole.size().
inline QByteArray slice(const QByteArray &whole, qsizetype pos, qsizetype length)
{
    if (pos == 0 && length == whole.size())
        return whole;
    if (length <= 0)
        return QByteArray();
    QByteArray::DataPointer shared = const_cast<QByteArray &>(whole).data_ptr(); // takes a reference
    shared.ptr += pos;
    shared.size = length;
    return QByteArray(std::move(shared));
}

// Whether second starts where first ends in the same allocation: two slices read one after the
// other into one buffer. joined() is then both as one array without a copy; else null.
inline bool follows(const QByteArray &first, const QByteArray &second)
{
    auto &a = const_cast<QByteArray &>(first).data_ptr();
    auto &b = const_cast<QByteArray &>(second).data_ptr();
    return a.d_ptr() != nullptr && a.d_ptr() == b.d_ptr() && a.data() + a.size == b.data();
}

inline QByteArray joined(const QByteArray &first, const QByteArray &second)
{
    if (!follows(first, second))
        return QByteArray();
    QByteArray::DataPointer shared = const_cast<QByteArray &>(first).data_ptr(); // takes a reference
    shared.size += second.size();
    return QByteArray(std::move(shared));
}

} // namespace SharedBytes
