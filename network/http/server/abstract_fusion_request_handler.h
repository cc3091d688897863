#pragma once

#include <type_traits>

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>

#include "platform/http/buffer_source.h"
#include "platform/http/fusion_request_handler_base.h"

namespace vela_http {

namespace detail {

template<typename T, typename = void>
struct HasMemberToJson: std::false_type {};
template<typename T>
struct HasMemberToJson<T, std::void_t<decltype(std::declval<const T&>().toJson())>>: std::true_type {};

/**
 * The JSON value of a record: its member toJson() when it has one, else a free toJson(record)
 * found next to the record's type.
 */
template<typename T>
QJsonValue toJsonValue(const T& value)
{
    if constexpr (std::is_convertible_v<T, QJsonValue>)
        return QJsonValue(value);
    else if constexpr (HasMemberToJson<T>::value)
        return QJsonValue(value.toJson());
    else
        return QJsonValue(toJson(value));
}

/** The compact JSON text of a value (objects, arrays and scalars alike). */
inline QByteArray toJsonText(const QJsonValue& value)
{
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    if (value.isArray())
        return QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact);
    // A scalar: written as the single element of an array, without the brackets.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return text.mid(1, text.size() - 2);
}

} // namespace detail

template<typename Input, typename Output>
class AbstractFusionRequestHandler;

/**
 * Base of handlers that take no request body and answer with one record. A derived handler
 * implements processRequest(connection, request, authInfo) and finishes by calling
 * requestCompleted(result, output) exactly once, from any thread.
 *
 * The record's JSON form is its member toJson() or a free toJson(record) found next to its type.
 */
template<typename Output>
class AbstractFusionRequestHandler<void, Output>: public FusionRequestHandlerBase
{
protected:
    virtual void processRequest(
        HttpServerConnection* connection,
        const Request& request,
        vela::utils::stree::ResourceContainer authInfo) = 0;

    void requestCompleted(FusionRequestResult result, Output output = Output())
    {
        const int statusCode = result.httpStatusCode();
        std::unique_ptr<AbstractMsgBodySource> body;
        if (StatusCode::isMessageBodyAllowed(statusCode))
        {
            if (result.isSuccess())
            {
                body = std::make_unique<BufferSource>(
                    serializationFormatToHttpContentType(outputDataFormat()),
                    detail::toJsonText(detail::toJsonValue(output)));
            }
            else
            {
                body = std::make_unique<BufferSource>(
                    serializationFormatToHttpContentType(DataFormat::json), result.toJsonText());
            }
        }
        completeRequest(&m_completionHandler, statusCode, std::move(body));
    }

    /** The method of the request being served. */
    const QByteArray& requestMethod() const { return m_requestMethod; }

private:
    void processRequest(
        HttpServerConnection* connection,
        vela::utils::stree::ResourceContainer authInfo,
        Request request,
        Response* /*response*/,
        RequestProcessedHandler completionHandler) final
    {
        m_completionHandler = std::move(completionHandler);
        m_requestMethod = request.method;

        FusionRequestResult errorResult;
        if (getDataFormat(request, &errorResult))
        {
            processRequest(connection, request, std::move(authInfo));
            return;
        }
        requestCompleted(std::move(errorResult), Output());
    }

    RequestProcessedHandler m_completionHandler; //< the answer of the request being served
    QByteArray m_requestMethod; //< the method of the request being served
};

} // namespace vela_http
