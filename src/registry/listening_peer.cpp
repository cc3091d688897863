/*
 * Converts the listening peers report to and from Qt JSON values. Writing goes through toJson()
 * overloads, which walk nested maps and hand each record to its serialize(); reading mirrors this
 * with fromJson() and deserialize(). Reading is tolerant at the level of members: readMember()
 * drops the result of a failed conversion, so one bad member does not stop its siblings from being
 * read.
 */
#include "listening_peer.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

namespace vela::hpm::data {

namespace {

// Writing and reading share these keys, so renaming one changes the report format in both
// directions at once.
const QString kConnectionEndpoint = QStringLiteral("connectionEndpoint");
const QString kDirectTcpEndpoints = QStringLiteral("directTcpEndpoints");
const QString kTcpReverseEndpoints = QStringLiteral("tcpReverseEndpoints");
const QString kSystems = QStringLiteral("systems");
const QString kClients = QStringLiteral("clients");

QJsonValue toJson(const std::vector<QString>& texts)
{
    QJsonArray array;
    for (const auto& text: texts)
        array.push_back(text);
    return array;
}

// Fallback for record types; for a map the overload below is more specialised and is chosen
// instead.
template<typename Record>
QJsonValue toJson(KwJsonContext* ctx, const Record& record)
{
    QJsonValue value;
    serialize(ctx, record, &value);
    return value;
}

// Calls itself for nested maps: for the systems, the outer call sees a map per system id, the
// inner one a record per server id, which goes to serialize().
template<typename Value>
QJsonValue toJson(KwJsonContext* ctx, const std::map<QString, Value>& map)
{
    QJsonObject object;
    for (const auto& [key, value]: map)
        object.insert(key, toJson(ctx, value));
    return object;
}

bool fromJson(KwJsonContext* /*ctx*/, const QJsonValue& value, QString* target)
{
    if (!value.isString())
        return false;
    *target = value.toString();
    return true;
}

// The target is cleared first and filled as elements are read, so a failure leaves a partial list:
// ["a", 5, "b"] returns false with only "a" stored.
bool fromJson(KwJsonContext* ctx, const QJsonValue& value, std::vector<QString>* target)
{
    target->clear();
    if (!value.isArray())
        return false;
    for (const auto& element: value.toArray())
    {
        QString text;
        if (!fromJson(ctx, element, &text))
            return false;
        target->push_back(std::move(text));
    }
    return true;
}

// The decltype return type removes this overload for types without a deserialize(), such as maps
// and strings, leaving those to the overloads written for them.
template<typename Record>
auto fromJson(KwJsonContext* ctx, const QJsonValue& value, Record* target)
    -> decltype(deserialize(ctx, value, target))
{
    return deserialize(ctx, value, target);
}

// Stops at the first bad element and keeps those before it in key order: {"a":{}, "b":1, "c":{}}
// leaves only "a", because 1 is not an object.
template<typename Value>
bool fromJson(KwJsonContext* ctx, const QJsonValue& value, std::map<QString, Value>* target)
{
    target->clear();
    if (!value.isObject())
        return false;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it)
    {
        Value element;
        if (!fromJson(ctx, it.value(), &element))
            return false;
        target->emplace(it.key(), std::move(element));
    }
    return true;
}

/** Reads one member; a missing member leaves the field alone and marks the context. */
template<typename Field>
void readMember(KwJsonContext* ctx, const QJsonObject& object, const QString& key, Field* field)
{
    QJsonValue member;
    ctx->read(object, key, &member, KwJsonContext::Presence::optional);
    // Null counts as missing, so it does not empty a field. A present value of the wrong type does
    // empty a list or map, since their fromJson() clears first.
    if (member.isUndefined() || member.isNull())
        return;
    // A value of the wrong type leaves the field as far as it was read, and the record is still read.
    fromJson(ctx, member, field);
}

} // namespace

QString idToText(const QByteArray& id)
{
    // Passing a bare pointer makes Qt measure the text up to the NUL: the bytes "ab", NUL, "cd"
    // give "ab". Different ids can therefore share one text.
    return QString::fromUtf8(id.constData());
}

void serialize(KwJsonContext* /*ctx*/, const ListeningPeer& value, QJsonValue* target)
{
    QJsonObject object;
    object.insert(kConnectionEndpoint, value.connectionEndpoint);
    object.insert(kDirectTcpEndpoints, toJson(value.directTcpEndpoints));
    *target = object;
}

void serialize(KwJsonContext* /*ctx*/, const BoundClient& value, QJsonValue* target)
{
    QJsonObject object;
    object.insert(kConnectionEndpoint, value.connectionEndpoint);
    object.insert(kTcpReverseEndpoints, toJson(value.tcpReverseEndpoints));
    *target = object;
}

void serialize(KwJsonContext* ctx, const ListeningPeers& value, QJsonValue* target)
{
    QJsonObject object;
    object.insert(kSystems, toJson(ctx, value.systems));
    object.insert(kClients, toJson(ctx, value.clients));
    *target = object;
}

QJsonValue toJson(const ListeningPeers& value)
{
    // The context only satisfies the signature; the serialize() overloads here pass it on or
    // ignore it, so nothing is lost when it is dropped.
    KwJsonContext ctx;
    QJsonValue json;
    serialize(&ctx, value, &json);
    return json;
}

// True means only that the value was an object: {"connectionEndpoint":7} returns true and leaves
// the endpoint as it was.
bool deserialize(KwJsonContext* ctx, const QJsonValue& value, ListeningPeer* target)
{
    if (!value.isObject())
        return false;
    const QJsonObject object = value.toObject();
    readMember(ctx, object, kConnectionEndpoint, &target->connectionEndpoint);
    readMember(ctx, object, kDirectTcpEndpoints, &target->directTcpEndpoints);
    return true;
}

bool deserialize(KwJsonContext* ctx, const QJsonValue& value, BoundClient* target)
{
    if (!value.isObject())
        return false;
    const QJsonObject object = value.toObject();
    readMember(ctx, object, kConnectionEndpoint, &target->connectionEndpoint);
    readMember(ctx, object, kTcpReverseEndpoints, &target->tcpReverseEndpoints);
    return true;
}

bool deserialize(KwJsonContext* ctx, const QJsonValue& value, ListeningPeers* target)
{
    if (!value.isObject())
        return false;
    const QJsonObject object = value.toObject();
    // A bad entry among the systems ends the reading of that map only; the clients are still read.
    readMember(ctx, object, kSystems, &target->systems);
    readMember(ctx, object, kClients, &target->clients);
    return true;
}

} // namespace vela::hpm::data
