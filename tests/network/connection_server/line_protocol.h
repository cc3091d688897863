#pragma once

#include <atomic>
#include <cstddef>

#include <QtCore/QByteArray>

#include "platform/utils/parser_state.h"

namespace vela::network::server::test {

/** A text line; the wire form is the text and '\n'. */
struct LineMessage
{
    QByteArray text;
};

/** Reads lines; a line that starts with '!' cannot be parsed (failed). */
class LineParser
{
public:
    void setMessage(LineMessage* message) { m_message = message; }

    /** Bytes consumed by every parser of the process, for tests that wait for a read. */
    static std::atomic<int>& consumedBytes()
    {
        static std::atomic<int> count{0};
        return count;
    }

    utils::ParserState parse(const QByteArray& data, std::size_t* bytesProcessed)
    {
        utils::ParserState state = parseLine(data, bytesProcessed);
        consumedBytes() += static_cast<int>(*bytesProcessed);
        return state;
    }

    void reset() { m_partial.clear(); }
    QByteArray fetchMessageBody() { return QByteArray(); }

private:
    utils::ParserState parseLine(const QByteArray& data, std::size_t* bytesProcessed)
    {
        const int end = data.indexOf('\n');
        if (end < 0)
        {
            m_partial.append(data.constData(), data.size());
            *bytesProcessed = static_cast<std::size_t>(data.size());
            return m_partial.isEmpty()
                ? utils::ParserState::needMoreData : utils::ParserState::readingMessage;
        }
        m_partial.append(data.constData(), end);
        *bytesProcessed = static_cast<std::size_t>(end + 1);
        const bool bad = m_partial.startsWith('!');
        m_message->text = m_partial;
        m_partial.clear();
        return bad ? utils::ParserState::failed : utils::ParserState::done;
    }

    LineMessage* m_message = nullptr; //< filled when a line is complete
    QByteArray m_partial; //< bytes of the line so far
};

/** Writes a line into the buffer's capacity, in as many pieces as needed. */
class LineSerializer
{
public:
    void setMessage(const LineMessage* message)
    {
        m_message = message;
        m_offset = 0;
    }

    utils::SerializerState serialize(QByteArray* buffer, std::size_t* bytesWritten)
    {
        const QByteArray wire = m_message->text + '\n';
        const int space = buffer->capacity() - buffer->size();
        const int count = std::min(space, wire.size() - m_offset);
        buffer->append(wire.constData() + m_offset, count);
        m_offset += count;
        *bytesWritten = static_cast<std::size_t>(count);
        return m_offset == wire.size()
            ? utils::SerializerState::done : utils::SerializerState::needMoreBufferSpace;
    }

private:
    const LineMessage* m_message = nullptr; //< not owned
    int m_offset = 0; //< bytes of the wire form written so far
};

} // namespace vela::network::server::test
