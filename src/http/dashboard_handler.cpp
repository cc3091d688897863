/*
 * Serves a small fixed set of files from memory. loadFiles() reads the compiled-in resources into
 * a map keyed by full request path, and handlers share that map through a Files object. Each
 * handler is bound to one path at construction; processRequest() checks the client and the method,
 * looks its path up and answers with the stored bytes. No resource is read while a request is
 * served, so a file that failed to load stays a 404 for as long as that map is used.
 */
#include "src/http/dashboard_handler.h"

#include <QtCore/QFile>

#include "platform/http/buffer_source.h"
#include "platform/utils/log/log.h"
#include "src/http/access_restricted_handler.h"
#include "src/http/json_answer.h"

// At global scope: the macro declares the registration function in the enclosing namespace.
static void initDashboardResources()
{
    // The resources are compiled into this library; make sure they are registered.
    Q_INIT_RESOURCE(dashboard);
}

namespace vela::hpm::http {

namespace {

constexpr int kOk = 200;
constexpr int kNotFound = 404;

/** Nothing but the mediator itself: no other origin, no inline script, no framing. */
constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// One row of the table below. requestPath is a suffix to kHandlerPath: "" is the page itself, and
// "/dashboard.css" becomes "/mediator/dashboard/dashboard.css".
struct Resource
{
    const char* requestPath;
    const char* resourcePath;
    const char* contentType;
};

constexpr Resource kResources[] = {
    {"", ":/dashboard/dashboard.html", "text/html; charset=utf-8"},
    {"/dashboard.css", ":/dashboard/dashboard.css", "text/css; charset=utf-8"},
    {"/dashboard.js", ":/dashboard/dashboard.js", "text/javascript; charset=utf-8"},
    {"/chart.min.js", ":/dashboard/chart.min.js", "text/javascript; charset=utf-8"},
};

} // namespace

std::map<QString, DashboardHandler::File> DashboardHandler::loadFiles()
{
    initDashboardResources();
    std::map<QString, File> files;
    for (const Resource& resource: kResources)
    {
        QFile file(QString::fromLatin1(resource.resourcePath));
        if (!file.open(QIODevice::ReadOnly))
        {
            VELA_ERROR(vela::utils::log::Tag::main(), "The dashboard file %1 is not in the build: %2",
                QString::fromLatin1(resource.resourcePath), file.errorString());
            // One missing file does not stop the others from being served; its absence from the
            // map is what later produces the 404.
            continue;
        }
        files.emplace(
            QString::fromLatin1(kHandlerPath) + QString::fromLatin1(resource.requestPath),
            File{QByteArray(resource.contentType), file.readAll()});
    }
    return files;
}

DashboardHandler::DashboardHandler(std::shared_ptr<const Files> files, QString path):
    m_files(std::move(files)),
    m_path(std::move(path))
{
}

void DashboardHandler::processRequest(
    vela_http::HttpServerConnection* connection,
    vela::utils::stree::ResourceContainer /*authInfo*/,
    vela_http::Request request,
    vela_http::Response* response,
    vela_http::RequestProcessedHandler completionHandler)
{
    // The order matters: admit() leaves completionHandler empty when it refuses, and the short
    // circuit then keeps admitGetOnly() from being called with it. Checking the address before the
    // lookup also means that a refused client gets the same 403 whether or not the file is in the
    // build.
    if (!AccessRestrictedHandler::admit(vela::utils::log::Tag(this), m_files->allowedNetworks.get(),
            m_files->settingName, connection, request, &completionHandler)
        || !admitGetOnly(request, response, &completionHandler))
    {
        return;
    }

    // The lookup uses the path given at construction, not the URL of the request, so the request
    // cannot select another file.
    const auto it = m_files->byPath.find(m_path);
    if (it == m_files->byPath.end())
    {
        completionHandler(errorAnswer(kNotFound, QStringLiteral("notFound"),
            QStringLiteral("%1 is not in this build").arg(m_path)));
        return;
    }
    // The headers have to be in place before completionHandler() is called, as that call hands the
    // answer over.
    vela_http::insertOrReplaceHeader(&response->headers, "Content-Security-Policy", kContentSecurityPolicy);
    vela_http::insertOrReplaceHeader(&response->headers, "X-Content-Type-Options", "nosniff");
    vela_http::insertOrReplaceHeader(&response->headers, "Referrer-Policy", "no-referrer");
    // "no-cache" lets a browser store the file but makes it ask again before reusing it, so a page
    // from an earlier build is not used unchecked.
    vela_http::insertOrReplaceHeader(&response->headers, "Cache-Control", "no-cache");
    completionHandler(vela_http::RequestResult(
        kOk, std::make_unique<vela_http::BufferSource>(it->second.contentType, it->second.body)));
}

} // namespace vela::hpm::http
