#pragma once
// Routing of HTTP requests by method and exact path to freshly made handlers.

#include <functional>
#include <map>
#include <memory>

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUrl>

#include "boost/optional.hpp"
#include "platform/http/abstract_message_dispatcher.h"
#include "platform/utils/assert.h"
#include "platform/utils/log/log.h"

namespace vela_http {

/** Registration for every method. */
inline const QByteArray kAnyMethod;
/** Registration for every path: the default factory of a method. */
inline const QString kAnyPath;

using HandlerFactory = std::function<std::unique_ptr<AbstractHttpRequestHandler>()>;

/** Paths matched exactly, byte by byte in UTF-8: no prefix, pattern or trailing-slash matching. */
class ExactPathMatcher
{
public:
    /** False when `path` is already registered (the first registration stays). */
    bool add(const QString& path, HandlerFactory factory)
    {
        return m_factories.emplace(path.toUtf8(), std::move(factory)).second;
    }

    /** The factory of `path`, with the path parameters it yields (none for exact matching). */
    const HandlerFactory* match(const QString& path, RequestPathParams* /*params*/) const
    {
        const auto it = m_factories.find(path.toUtf8());
        return it == m_factories.end() ? nullptr : &it->second;
    }

private:
    std::map<QByteArray, HandlerFactory> m_factories; //< path (UTF-8) to factory
};

/**
 * Handler factories by HTTP method (compared byte by byte; kAnyMethod for all) and path. The maps are
 * filled before the server listens and only read afterwards, so lookups take no lock.
 */
template<typename PathMatcher>
class BasicMessageDispatcher: public AbstractMessageDispatcher
{
public:
    /**
     * Registers `factory` for `method` and `path`. False, with nothing changed, when the pair (or
     * the default factory of the method, for kAnyPath) is taken.
     */
    template<typename Handler>
    bool registerRequestProcessor(
        const QString& path,
        std::function<std::unique_ptr<Handler>()> factory,
        const QByteArray& method = kAnyMethod)
    {
        VELA_ASSERT(static_cast<bool>(factory), "factoryFunc");
        HandlerFactory handlerFactory;
        if (factory)
        {
            handlerFactory =
                [factory = std::move(factory)]() -> std::unique_ptr<AbstractHttpRequestHandler>
                {
                    return factory();
                };
        }

        PathMatchContext& context = m_factories[method];
        if (path == kAnyPath)
        {
            if (context.defaultFactory)
                return false;
            context.defaultFactory = std::move(handlerFactory);
            return true;
        }
        return context.pathMatcher.add(path, std::move(handlerFactory));
    }

    std::unique_ptr<AbstractHttpRequestHandler> getHandler(
        const QByteArray& method, const QString& path) const override
    {
        const auto it = m_factories.find(method);
        if (it != m_factories.end())
        {
            if (auto handler = matchPath(it->second, path))
                return handler;
        }
        const auto anyMethod = m_factories.find(kAnyMethod);
        if (anyMethod == m_factories.end())
            return nullptr;
        return matchPath(anyMethod->second, path);
    }

    void applyModRewrite(QUrl* url) const override
    {
        if (m_rewriteRules.empty())
            return;
        const QString path = url->path(QUrl::FullyDecoded);
        // The greatest prefix not greater than the path.
        auto it = m_rewriteRules.upper_bound(path);
        if (it == m_rewriteRules.begin())
            return;
        --it;
        if (!path.startsWith(it->first, Qt::CaseSensitive))
            return;
        QString newPath = path;
        newPath.replace(it->first, it->second);
        VELA_VERBOSE(this, "Rewriting url '%1' to '%2'", path, newPath);
        url->setPath(newPath);
    }

    /** Adds a rewrite rule: paths starting with `prefix` get it replaced by `replacement`. */
    void addModRewriteRule(const QString& prefix, const QString& replacement)
    {
        m_rewriteRules[prefix] = replacement;
    }

private:
    struct PathMatchContext
    {
        HandlerFactory defaultFactory; //< made for paths with no registration; may be empty
        PathMatcher pathMatcher; //< the factories by path
    };

    static std::unique_ptr<AbstractHttpRequestHandler> matchPath(
        const PathMatchContext& context, const QString& path)
    {
        RequestPathParams params;
        const HandlerFactory* factory = context.pathMatcher.match(path, &params);
        if (!factory || !*factory)
        {
            if (context.defaultFactory)
                return context.defaultFactory();
            return nullptr;
        }
        auto handler = (*factory)();
        if (handler)
            handler->setRequestPathParams(std::move(params));
        return handler;
    }

    std::map<QString, QString> m_rewriteRules; //< path prefix to its replacement
    std::map<QByteArray, PathMatchContext> m_factories; //< method to its factories
};

/** The dispatcher the servers own. */
class MessageDispatcher: public BasicMessageDispatcher<ExactPathMatcher>
{
};

} // namespace vela_http
