/*
 * Serves outcome reports over a time range given in the query string. processRequest() checks the
 * client and the method, lets parseRange() turn since, until and step into a bounded range, takes
 * a place in the shared running counter, and queues one database select per part of the report. A
 * shared ReportJoin then owns the place and the completion handler: parts merge into it under its
 * mutex as they finish, and the last one answers. The counter goes up in processRequest() and
 * comes down in RunningSlot's destructor, so a report holds its place until its join is destroyed.
 */
#include "src/http/outcomes_handler.h"

#include <chrono>
#include <mutex>
#include <utility>

#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QUrlQuery>

#include "platform/http/http_server_connection.h"
#include "platform/utils/log/log.h"
#include "src/http/access_restricted_handler.h"
#include "src/http/json_answer.h"

namespace vela::hpm::http {

namespace {

constexpr int kOk = 200;
constexpr int kBadRequest = 400;
constexpr int kInternalServerError = 500;
constexpr int kServiceUnavailable = 503;

/** Releases a place among the running reports when the last copy goes. */
class RunningSlot
{
public:
    // Takes over a place already counted: the caller must have raised `running` beforehand, as the
    // destructor lowers it whenever a context is held.
    explicit RunningSlot(std::shared_ptr<OutcomesHandler::Context> context): m_context(std::move(context)) {}
    // Moving empties the source, so the place is given back once, by the object that ends up with
    // the context. Declaring this constructor also rules out copies, which would each lower the
    // counter.
    RunningSlot(RunningSlot&& other) noexcept: m_context(std::move(other.m_context)) {}
    RunningSlot& operator=(RunningSlot&&) = delete;
    ~RunningSlot()
    {
        if (m_context)
            m_context->running.fetch_sub(1, std::memory_order_acq_rel);
    }

private:
    std::shared_ptr<OutcomesHandler::Context> m_context;
};

/**
 * The parts of one report as they come back from the database: merged under a lock; the last
 * part answers the request, with the report or with the first failure.
 */
struct ReportJoin
{
    ReportJoin(stats::OutcomeRange range, std::size_t parts, RunningSlot slot,
        vela_http::RequestProcessedHandler completionHandler)
        :
        range(range),
        m_remaining(parts),
        m_slot(std::move(slot)),
        m_completionHandler(std::move(completionHandler))
    {
        m_report.range = range;
        m_report.steps.resize(static_cast<std::size_t>(range.stepCount()));
    }

    void partDone(vela::utils::db::DBResult result, const stats::OutcomeReport& part)
    {
        using vela::utils::db::DBResult;
        // Filled by the last part only and called after the lock is released, so neither the JSON
        // conversion nor the handler runs under the mutex.
        vela_http::RequestProcessedHandler completionHandler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // With three parts ending in success, an error and cancelled, m_remaining goes from 3
            // to 2, 1 and 0: the first is merged, the second sets m_result, the third leaves it
            // alone and answers with the second's error.
            if (result == DBResult::success)
                stats::mergeOutcomes(part, &m_report);
            else if (m_result == DBResult::success)
                m_result = result;
            if (--m_remaining > 0)
                return;
            completionHandler = std::move(m_completionHandler);
        }
        // answer() reads the result and the report without the lock: every other part has counted
        // down by now and changes them no more.
        answer(std::move(completionHandler));
    }

    const stats::OutcomeRange range;

private:
    void answer(vela_http::RequestProcessedHandler completionHandler)
    {
        using vela::utils::db::DBResult;
        if (m_result == DBResult::success)
        {
            completionHandler(jsonAnswer(kOk, m_report.toJson()));
        }
        else if (m_result == DBResult::cancelled)
        {
            completionHandler(errorAnswer(kServiceUnavailable, QStringLiteral("unavailable"),
                QStringLiteral("The statistics database is not running")));
        }
        else
        {
            VELA_WARNING(vela::utils::log::Tag::main(), "Outcome report query failed: %1",
                vela::utils::db::toString(m_result));
            completionHandler(errorAnswer(kInternalServerError, QStringLiteral("databaseError"),
                QStringLiteral("The statistics query failed (%1)").arg(vela::utils::db::toString(m_result))));
        }
    }

    std::mutex m_mutex; //< guards the members below
    std::size_t m_remaining; //< parts not back yet
    vela::utils::db::DBResult m_result = vela::utils::db::DBResult::success; //< the first failure
    stats::OutcomeReport m_report; //< the parts merged so far
    RunningSlot m_slot; //< the place among the running reports, released with the join
    vela_http::RequestProcessedHandler m_completionHandler; //< taken by the last part
};

qint64 nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
}

/** Whole decimal digits only, at most `maxDigits` of them. */
std::optional<qint64> readDigits(const QString& text, int maxDigits)
{
    // The length limit keeps the arithmetic within 64 bits: the longest number read here has 12
    // digits, and even times 1000 it stays below 10^15. Refusing empty text also refuses "now-"
    // without a number.
    if (text.isEmpty() || text.size() > maxDigits)
        return std::nullopt;
    qint64 value = 0;
    for (const QChar c: text)
    {
        // Compared with the ASCII digits, because QChar::isDigit() also accepts digits of other
        // scripts, which the subtraction below would turn into wrong values.
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
    }
    return value;
}

/** Epoch seconds with up to 3 decimals, in ms. */
std::optional<qint64> readEpochSeconds(const QString& text)
{
    const int dot = text.indexOf(QLatin1Char('.'));
    const auto seconds = readDigits(dot < 0 ? text : text.left(dot), 12);
    if (!seconds)
        return std::nullopt;
    qint64 milliseconds = 0;
    if (dot >= 0)
    {
        QString fraction = text.mid(dot + 1);
        if (fraction.isEmpty() || fraction.size() > 3)
            return std::nullopt;
        const auto digits = readDigits(fraction, 3);
        if (!digits)
            return std::nullopt;
        milliseconds = *digits;
        // Scales the fraction by its length: "12.5" gives 5, multiplied twice to 500, so 12500 ms
        // in all; "12.050" gives 50, not multiplied, so 12050 ms.
        for (int i = fraction.size(); i < 3; ++i)
            milliseconds *= 10;
    }
    return *seconds * 1000 + milliseconds;
}

std::optional<qint64> readIsoTime(const QString& text)
{
    // A zone is required: a time without one would be read in the mediator's own zone.
    static const QRegularExpression pattern(QStringLiteral(
        "^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}(:\\d{2}(\\.\\d{1,3})?)?(Z|[+-]\\d{2}:\\d{2})$"));
    // The pattern checks the form only: 2026-02-30T00:00Z passes it and is refused by isValid()
    // below.
    if (!pattern.match(text).hasMatch())
        return std::nullopt;
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!time.isValid())
        return std::nullopt;
    return time.toMSecsSinceEpoch();
}

} // namespace

OutcomesHandler::OutcomesHandler(std::shared_ptr<Context> context):
    m_context(std::move(context))
{
}

std::optional<qint64> OutcomesHandler::parseTime(const QString& text, qint64 now)
{
    std::optional<qint64> result;
    if (text == QLatin1String("now"))
    {
        result = now;
    }
    else if (text.startsWith(QLatin1String("now-")))
    {
        // With now at 1000000 ms, "now-90" gives 910000. If the digits do not read, the result
        // stays empty and the time is refused.
        if (const auto seconds = readDigits(text.mid(4), 11))
            result = now - *seconds * 1000;
    }
    else if (!text.isEmpty() && text[0].isDigit() && !text.contains(QLatin1Char('-')))
    {
        // An ISO date starts with a digit too; its dashes are what send it to the last branch.
        result = readEpochSeconds(text);
    }
    else
    {
        result = readIsoTime(text);
    }
    // Holds for every form: a "now-" that reaches back before 1970 is refused, not cut to 0.
    if (result && (*result < 0 || *result > kMaxTimeMs))
        return std::nullopt;
    return result;
}

std::optional<stats::OutcomeRange> OutcomesHandler::parseRange(const QUrl& url, qint64 now, QString* error)
{
    const auto fail =
        [error](QString reason)
        {
            *error = std::move(reason);
            return std::nullopt;
        };

    // Measured in encoded form, where a space counts as three characters (%20), and before the
    // items are split, so an overlong query is refused without being parsed.
    const QString rawQuery = url.query(QUrl::FullyEncoded);
    if (rawQuery.size() > kMaxQueryLength)
        return fail(QStringLiteral("The query is %1 bytes long; at most %2 are read").arg(rawQuery.size()).arg(kMaxQueryLength));

    // Optional, to tell a missing parameter from an empty one: without since the default applies,
    // while "since=" goes to parseTime() and is refused.
    std::optional<QString> sinceText, untilText, stepText;
    QSet<QString> seen;
    for (const auto& [key, value]: QUrlQuery(url).queryItems(QUrl::FullyDecoded))
    {
        if (seen.contains(key))
            return fail(QStringLiteral("Parameter '%1' is given more than once").arg(key.left(64)));
        seen.insert(key);
        if (key == QLatin1String("since"))
            sinceText = value;
        else if (key == QLatin1String("until"))
            untilText = value;
        else if (key == QLatin1String("step"))
            stepText = value;
        else if (key == QLatin1String("format") && value.compare(QLatin1String("json"), Qt::CaseInsensitive) == 0)
            continue; //< the only format there is
        else
            return fail(QStringLiteral("Unknown parameter '%1'; known: since, until, step, format=json").arg(key.left(64)));
    }

    const QString timeForms = QStringLiteral(
        "epoch seconds, ISO 8601 with a zone (2026-12-23T19:00:00Z), now or now-SECONDS, "
        "from 1970 to 9999");
    stats::OutcomeRange range;
    range.untilMs = now;
    if (untilText)
    {
        const auto until = parseTime(*untilText, now);
        if (!until)
            return fail(QStringLiteral("until '%1' does not read: %2").arg(untilText->left(64), timeForms));
        range.untilMs = *until;
    }
    // The default start counts back from until, not from now, so until must be settled first.
    range.sinceMs = range.untilMs - kDefaultRangeSeconds * 1000;
    if (sinceText)
    {
        const auto since = parseTime(*sinceText, now);
        if (!since)
            return fail(QStringLiteral("since '%1' does not read: %2").arg(sinceText->left(64), timeForms));
        range.sinceMs = *since;
    }
    // Only the default start can be negative here, when until lies close to 1970; parseTime()
    // refuses negative times from the query.
    if (range.sinceMs < 0)
        range.sinceMs = 0;
    if (range.sinceMs >= range.untilMs)
        return fail(QStringLiteral("since (%1) must be before until (%2)")
            .arg(stats::utcTimeText(range.sinceMs), stats::utcTimeText(range.untilMs)));

    const qint64 spanMs = range.untilMs - range.sinceMs;
    if (stepText)
    {
        const auto step = readDigits(*stepText, 6);
        if (!step || *step < kMinStepSeconds || *step > kMaxStepSeconds)
        {
            return fail(QStringLiteral("step '%1' is not a whole number of seconds from %2 to %3")
                .arg(stepText->left(64)).arg(kMinStepSeconds).arg(kMaxStepSeconds));
        }
        range.stepMs = *step * 1000;
        // Asked only after stepMs is set, since the count depends on it. The limit also bounds the
        // entries ReportJoin allocates, one per step.
        if (range.stepCount() > kMaxSteps)
        {
            return fail(QStringLiteral("step %1 s cuts the range into %2 steps; at most %3 are served")
                .arg(*step).arg(range.stepCount()).arg(kMaxSteps));
        }
    }
    else
    {
        // Division rounded up: the smallest whole number of seconds that keeps the span within
        // kMaxSteps steps. If the limit were 1000 steps, a span of 2000001 ms would give (2000001
        // + 999999) / 1000000 = 3 s; rounding down to 2 s would need 1001 steps.
        const qint64 fittingSeconds = (spanMs + kMaxSteps * 1000 - 1) / (kMaxSteps * 1000);
        range.stepMs = std::max(kDefaultStepSeconds, fittingSeconds) * 1000;
        if (range.stepMs > kMaxStepSeconds * 1000)
        {
            return fail(QStringLiteral("The range of %1 s is longer than %2 steps of at most %3 s")
                .arg(spanMs / 1000).arg(kMaxSteps).arg(kMaxStepSeconds));
        }
    }
    return range;
}

void OutcomesHandler::processRequest(
    vela_http::HttpServerConnection* connection,
    vela::utils::stree::ResourceContainer /*authInfo*/,
    vela_http::Request request,
    vela_http::Response* response,
    vela_http::RequestProcessedHandler completionHandler)
{
    if (!AccessRestrictedHandler::admit(vela::utils::log::Tag(this), m_context->allowedNetworks.get(),
            m_context->settingName, connection, request, &completionHandler)
        || !admitGetOnly(request, response, &completionHandler))
    {
        return;
    }
    vela_http::insertOrReplaceHeader(&response->headers, "Cache-Control", "no-store");

    QString error;
    // The clock is read once for the whole request, so since=now-60 with until=now spans exactly
    // 60000 ms.
    const auto range = parseRange(request.url, nowMs(), &error);
    if (!range)
    {
        VELA_DEBUG(this, "Bad outcome report request from %1: %2", connection->clientEndpoint(), error);
        completionHandler(errorAnswer(kBadRequest, QStringLiteral("badRequest"), error));
        return;
    }

    // fetch_add returns the count before this request: with a limit of 2 and two reports running
    // it returns 2, so the request is refused and its own increment taken back. Counting and
    // testing in one atomic step keeps two simultaneous requests from both taking the last place.
    if (m_context->running.fetch_add(1, std::memory_order_acq_rel) >= m_context->maxConcurrentReports)
    {
        m_context->running.fetch_sub(1, std::memory_order_acq_rel);
        VELA_DEBUG(this, "Outcome report for %1 refused: %2 reports are running already",
            connection->clientEndpoint(), static_cast<qulonglong>(m_context->maxConcurrentReports));
        vela_http::insertOrReplaceHeader(&response->headers, "Retry-After", "1");
        completionHandler(errorAnswer(kServiceUnavailable, QStringLiteral("busy"),
            QStringLiteral("Too many outcome reports running (stats/maxConcurrentReports), try again later")));
        return;
    }

    // The parts of the report run on the report connections, at once where the driver splits
    // them; the last one to finish answers. Nothing here touches this handler: the connection may
    // drop it while the queries run. The answer is handed to the connection, which posts it to
    // its own thread.
    const auto parts = stats::outcomeParts(m_context->executor->connectionOptions().driverType, *range);
    // From here the join owns the place and the completion handler, so nothing below may answer or
    // lower the counter itself. It expects one partDone() call per part: with fewer the request
    // would stay unanswered.
    auto join = std::make_shared<ReportJoin>(
        *range, parts.size(), RunningSlot(m_context), std::move(completionHandler));
    for (const stats::OutcomePart part: parts)
    {
        // Each part fills a report of its own, so the queries share no results and only the merge
        // needs the lock. The captured join keeps the range and the handler alive until the last
        // callback is gone.
        m_context->executor->executeSelect(
            [join, part, report = std::make_shared<stats::OutcomeReport>()](
                vela::utils::db::QueryContext* queryContext) mutable
            {
                const auto result = stats::queryOutcomes(queryContext, join->range, report.get(), part);
                join->partDone(result, *report);
                return result;
            },
            [join](vela::utils::db::QueryContext* queryContext, vela::utils::db::DBResult result)
            {
                // Work that never ran (the executor has stopped) is reported here only.
                if (!queryContext)
                    join->partDone(result, stats::OutcomeReport());
            });
    }
}

} // namespace vela::hpm::http
