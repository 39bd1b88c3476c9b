/*
 * Moves the passed mark forward only, announcing each advance with opened().
 */
#include "net/SendGate.h"

void SendGate::pass(quint64 upTo)
{
    if (upTo <= m_passed)
        return;
    m_passed = upTo;
    emit opened();
}
