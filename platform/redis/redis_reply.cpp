/*
 * Converts hiredis's C reply tree into RedisReply values by recursion, deep-copying text, so the
 * result stays usable after hiredis frees its reply.
 */
#include "redis_reply.h"

#include <hiredis/hiredis.h>

namespace vela::redis {

RedisReply RedisReply::fromHiredis(const redisReply& reply)
{
    RedisReply result;
    switch (reply.type)
    {
        case REDIS_REPLY_STATUS:
            result.type = Type::status;
            // Taking the length from hiredis keeps zero bytes inside the text.
            result.text = QByteArray(reply.str, static_cast<int>(reply.len));
            break;
        case REDIS_REPLY_ERROR:
            result.type = Type::error;
            result.text = QByteArray(reply.str, static_cast<int>(reply.len));
            break;
        case REDIS_REPLY_STRING:
            result.type = Type::string;
            result.text = QByteArray(reply.str, static_cast<int>(reply.len));
            break;
        case REDIS_REPLY_INTEGER:
            result.type = Type::integer;
            result.integer = reply.integer;
            break;
        case REDIS_REPLY_ARRAY:
            result.type = Type::array;
            result.elements.reserve(reply.elements);
            // Nested arrays become nested replies in the same order; an empty array keeps type
            // array, distinct from nil.
            for (std::size_t i = 0; i < reply.elements; ++i)
                result.elements.push_back(fromHiredis(*reply.element[i]));
            break;
        // Covers the nil reply and any type without a case above.
        default:
            result.type = Type::nil;
            break;
    }
    return result;
}

} // namespace vela::redis
