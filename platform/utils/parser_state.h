#pragma once

namespace vela::utils {

/**
 * What a message parser reports after a step. Values 1 and 2 both mean that more data is needed
 * (in the middle of a message, or before the first byte of one).
 */
enum class ParserState: int
{
    init = 0,
    readingMessage = 1, //< in the middle of a message; more data is needed
    needMoreData = 2, //< before the start of a message; more data is needed
    readingBody = 3, //< the message head is complete; body bytes follow
    done = 4, //< a whole message has been parsed
    failed = 5, //< the input cannot be parsed
};

/** What a message serializer reports after a step. */
enum class SerializerState: int
{
    needMoreBufferSpace = 1, //< the buffer is full; call again with an empty buffer
    done = 2, //< the whole message has been written
};

} // namespace vela::utils
