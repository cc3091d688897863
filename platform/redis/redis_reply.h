#pragma once

#include <cstdint>
#include <vector>

#include <QtCore/QByteArray>

struct redisReply;

namespace vela::redis {

/** One reply of a Redis server, copied out of hiredis's reply object. */
struct RedisReply
{
    enum class Type
    {
        nil,
        status, //< +OK and the like: `text`
        error, //< -ERR ...: `text`
        string, //< bulk string: `text`
        integer, //< `integer`
        array, //< `elements`
    };

    Type type = Type::nil;
    QByteArray text;
    std::int64_t integer = 0;
    std::vector<RedisReply> elements;

    static RedisReply fromHiredis(const redisReply& reply);

    bool isError() const { return type == Type::error; }
};

} // namespace vela::redis
