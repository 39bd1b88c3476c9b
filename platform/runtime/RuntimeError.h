#pragma once

#include <QString>

#include <stdexcept>

// A failed property access, socket call or conversion. It ends the handler in which it happens,
// and every handler that called that one; the window reports its message to the user.
class RuntimeError : public std::runtime_error
{
public:
    explicit RuntimeError(const QString &message)
        : std::runtime_error(message.toStdString())
        , m_message(message)
    {
    }

    const QString &message() const { return m_message; }

private:
    QString m_message;
};

// A socket call that the endpoint cannot carry out in its present state or with these values.
class SocketError final : public RuntimeError
{
public:
    using RuntimeError::RuntimeError;
};

// A text that does not hold the number that a conversion needs.
class ConversionError final : public RuntimeError
{
public:
    using RuntimeError::RuntimeError;
};
