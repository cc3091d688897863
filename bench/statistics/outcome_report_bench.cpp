// The outcome report over a statistics table of a million rows: GET
// /mediator/statistics/outcomes against the whole mediator run from exec(), for the last hour of
// the rows (about 42,000 of them, 60 steps) and for the whole day (all of them, 1,440 steps), on
// SQLite (a file in a temporary folder) and, when VELA_BENCH_PG_HOST (and _PORT, _USER,
// _PASSWORD, _DB) names a server, on PostgreSQL (a schema of its own, dropped at the end).
// The rows are generated inside the database; filling takes a few seconds and is not measured.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUuid>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include "bench/percentile.h"
#include "platform/http/http_client.h"
#include "platform/utils/log/log.h"
#include "src/statistics/dao/rdb/instance_controller.h"
#include "tests/functional/mediator_runner.h"

namespace vela::hpm::bench {
namespace {

using vela::utils::db::DBResult;
using vela::utils::db::QueryContext;
using vela::utils::db::RdbmsDriverType;

constexpr qint64 kRows = 1'000'000;
constexpr qint64 kSpacingMs = 86; //< 1,000,000 rows over 86,000 s, a little less than a day
constexpr qint64 kBaseMs = 1'766'419'200'000; //< 2025-12-22T16:00:00Z

std::string env(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

/** The columns of a generated row, `i` being its number and `start` its start time. */
QString generatedColumns()
{
    return QStringLiteral(
        "%1 + i * %2, %1 + i * %2 + 200 + (i * 7919) % 3000, "
        "CASE WHEN i % 10 < 8 THEN 0 ELSE i % 7 + 1 END, "
        "'bench-' || i, '198.51.100.' || (i % 250) || ':40000', 'client-' || (i % 5000), "
        "'192.0.2.1:7003', 'srv' || (i % 100) || '.sys', %1 + i * %2 + 5 + (i * 31) % 200, 1")
        .arg(kBaseMs).arg(kSpacingMs);
}

constexpr char kColumns[] =
    "start_time_utc, end_time_utc, result_code, session_id, originating_host_endpoint, "
    "originating_host_name, destination_host_endpoint, destination_host_name, answer_time_utc, "
    "connection_methods";

/** Brings the database to the current structure and fills it with kRows rows. */
bool fill(const vela::utils::db::ConnectionOptions& options)
{
    stats::dao::rdb::InstanceController controller(options);
    const bool postgresql = options.driverType == RdbmsDriverType::postgresql;
    const QString insert = postgresql
        ? QStringLiteral("INSERT INTO connect_session_statistics (%1) SELECT %2 FROM generate_series(0::bigint, %3) AS i")
            .arg(QLatin1String(kColumns), generatedColumns()).arg(kRows - 1)
        : QStringLiteral("INSERT INTO connect_session_statistics (%1) "
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %3) SELECT %2 FROM n")
            .arg(QLatin1String(kColumns), generatedColumns()).arg(kRows - 1);
    const auto run =
        [](QueryContext* context, const QString& statement)
        {
            QSqlQuery query(*context->connection());
            if (query.exec(statement))
                return DBResult::success;
            std::fprintf(stderr, "%s: %s\n", statement.left(80).toUtf8().constData(),
                query.lastError().text().toUtf8().constData());
            return DBResult::ioError;
        };
    auto& executor = controller.queryExecutor();
    return executor.executeUpdateSync([&](QueryContext* context) { return run(context, insert); }) == DBResult::success
        && executor.executeSelectSync(
            [&](QueryContext* context) { return run(context, postgresql ? "VACUUM ANALYZE" : "ANALYZE"); })
            == DBResult::success;
}

/** GETs the report `iterations` times; the time of each in the benchmark's counters. */
void measure(benchmark::State& state, test::MediatorRunner* mediator)
{
    const bool wholeDay = state.range(0) != 0;
    const qint64 untilMs = kBaseMs + kRows * kSpacingMs;
    const qint64 sinceMs = wholeDay ? kBaseMs : untilMs - 3'600'000;
    const QUrl url(QStringLiteral("http://%1/mediator/statistics/outcomes?since=%2.%3&until=%4.%5&step=60")
        .arg(mediator->httpEndpoint().toString())
        .arg(sinceMs / 1000).arg(sinceMs % 1000, 3, 10, QLatin1Char('0'))
        .arg(untilMs / 1000).arg(untilMs % 1000, 3, 10, QLatin1Char('0')));
    vela_http::HttpClient client;
    std::vector<double> milliseconds;
    qint64 sessions = 0;
    for (auto _: state)
    {
        const auto started = std::chrono::steady_clock::now();
        const auto answer = client.get(url);
        milliseconds.push_back(std::chrono::duration<double, std::milli>(
            std::chrono::steady_clock::now() - started).count());
        if (!answer || answer->statusCode != 200)
        {
            state.SkipWithError("the report was not served");
            return;
        }
        sessions = static_cast<qint64>(
            QJsonDocument::fromJson(answer->body).object()["totals"].toObject()["sessions"].toDouble());
    }
    state.counters["sessions"] = static_cast<double>(sessions);
    state.counters["p50_ms"] = vela::bench::percentile(&milliseconds, 0.50);
    state.counters["max_ms"] = vela::bench::percentile(&milliseconds, 1.0);
}

void BM_OutcomesSqlite(benchmark::State& state)
{
    static QTemporaryDir dir;
    static bool filled = false;
    const QString file = dir.filePath(QStringLiteral("statistics.sqlite"));
    if (!filled)
    {
        vela::utils::db::ConnectionOptions options;
        options.dbName = file;
        if (!fill(options))
        {
            state.SkipWithError("could not fill the table");
            return;
        }
        filled = true;
    }
    test::MediatorRunner mediator({"-db/name", file.toStdString(), "-log/logLevel", "warning"});
    if (!mediator.start())
    {
        state.SkipWithError("the mediator did not start");
        return;
    }
    measure(state, &mediator);
}
BENCHMARK(BM_OutcomesSqlite)->Arg(0)->Arg(1)->ArgName("whole_day")->Iterations(10)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

/** A schema of its own on the PostgreSQL server, dropped with everything in it. */
class PgSchema
{
public:
    PgSchema(vela::utils::db::ConnectionOptions options):
        m_options(std::move(options)),
        m_name(QStringLiteral("bench_outcomes_%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(12)))
    {
        m_created = execute(QStringLiteral("CREATE SCHEMA %1").arg(m_name));
    }
    ~PgSchema()
    {
        if (m_created)
            execute(QStringLiteral("DROP SCHEMA %1 CASCADE").arg(m_name));
    }

    bool created() const { return m_created; }
    const QString& name() const { return m_name; }

private:
    bool execute(const QString& statement)
    {
        const QString connectionName = QUuid::createUuid().toString();
        bool ok = false;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName);
            db.setHostName(m_options.hostName);
            db.setPort(m_options.port);
            db.setDatabaseName(m_options.dbName);
            db.setUserName(m_options.userName);
            db.setPassword(m_options.password);
            ok = db.open() && QSqlQuery(db).exec(statement);
        }
        QSqlDatabase::removeDatabase(connectionName);
        return ok;
    }

    const vela::utils::db::ConnectionOptions m_options;
    const QString m_name;
    bool m_created = false;
};

/**
 * The filled schema, shared by the runs of BM_OutcomesPostgresql; dropped in main() while Qt's
 * drivers are still there (not by a static destructor at exit).
 */
std::unique_ptr<PgSchema> pgSchema;

void BM_OutcomesPostgresql(benchmark::State& state)
{
    const std::string host = env("VELA_BENCH_PG_HOST", "");
    if (host.empty())
    {
        state.SkipWithError("set VELA_BENCH_PG_HOST (and _PORT, _USER, _PASSWORD, _DB) to run on PostgreSQL");
        return;
    }
    vela::utils::db::ConnectionOptions options;
    options.driverType = RdbmsDriverType::postgresql;
    options.hostName = QString::fromStdString(host);
    options.port = std::stoi(env("VELA_BENCH_PG_PORT", "5432"));
    options.userName = QString::fromStdString(env("VELA_BENCH_PG_USER", "vela_test"));
    options.password = QString::fromStdString(env("VELA_BENCH_PG_PASSWORD", "vela_test_password"));
    options.dbName = QString::fromStdString(env("VELA_BENCH_PG_DB", "vela_test"));
    std::unique_ptr<PgSchema>& schema = pgSchema;
    if (!schema)
    {
        schema = std::make_unique<PgSchema>(options);
        options.connectOptions = QStringLiteral("options=-csearch_path=%1").arg(schema->name());
        if (!schema->created() || !fill(options))
        {
            state.SkipWithError("could not fill the table");
            return;
        }
    }
    test::MediatorRunner mediator({"-db/driverName", "QPSQL", "-db/hostName", host,
        "-db/port", std::to_string(options.port), "-db/userName", options.userName.toStdString(),
        "-db/password", options.password.toStdString(), "-db/name", options.dbName.toStdString(),
        "-db/connectOptions", QStringLiteral("options=-csearch_path=%1").arg(schema->name()).toStdString(),
        "-log/logLevel", "warning"});
    if (!mediator.start())
    {
        state.SkipWithError("the mediator did not start");
        return;
    }
    measure(state, &mediator);
}
BENCHMARK(BM_OutcomesPostgresql)->Arg(0)->Arg(1)->ArgName("whole_day")->Iterations(10)->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vela::hpm::bench

int main(int argc, char** argv)
{
    vela::utils::log::setMaxLevel(vela::utils::log::Level::warning);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    vela::hpm::bench::pgSchema.reset();
    benchmark::Shutdown();
    return 0;
}
