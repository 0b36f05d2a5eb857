#include "Metrics.h"

#include <cstdio>
#include <sstream>

namespace
{

class Exposition
{
public:
    void family(const char* name, const char* type, const char* help)
    {
        _name = name;
        _out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    }

    template <typename T> void sample(const T& value, const std::string& labels = "")
    {
        _out << _name;
        if (!labels.empty())
            _out << '{' << labels << '}';
        _out << ' ' << value << '\n';
    }

    std::string text() const { return _out.str(); }

private:
    std::ostringstream _out;
    std::string _name;
};

} // namespace

std::string renderMetrics(const MetricsSources& sources)
{
    using Route = Counters::Route;
    using Refusal = Counters::Refusal;
    const auto requests = [&](Route route) { return sources.counters.requests[static_cast<int>(route)]; };
    const auto refusals = [&](Refusal refusal)
    { return sources.counters.refusals[static_cast<int>(refusal)]; };

    Exposition out;
    out.family("quorvane_players", "gauge", "Players known now: reported within the last 10 seconds.");
    out.sample(sources.world.players);

    out.family("quorvane_reports_stored_total", "counter", "Reports stored since start.");
    out.sample(sources.world.reportsStored);

    out.family("quorvane_reports_refused_total", "counter",
               "Reports refused since start, by the status of the answer.");
    out.sample(refusals(Refusal::BadRequest), "status=\"400\",reason=\"bad_report\"");
    out.sample(refusals(Refusal::TooLarge), "status=\"413\",reason=\"too_large\"");
    out.sample(refusals(Refusal::TableFull), "status=\"503\",reason=\"table_full\"");
    out.sample(refusals(Refusal::Busy), "status=\"503\",reason=\"answers_held\"");

    // Reports are not counted apart: every one answered is either stored or refused,
    // which keeps a shared counter off the report path.
    const Poco::UInt64 reports = sources.world.reportsStored + refusals(Refusal::BadRequest) +
                                 refusals(Refusal::TooLarge) + refusals(Refusal::TableFull) +
                                 refusals(Refusal::Busy);
    out.family("quorvane_requests_total", "counter",
               "Requests admitted since start, by route (updatePosition: reports stored or refused).");
    out.sample(reports, "route=\"updatePosition\"");
    out.sample(requests(Route::SendMessage), "route=\"sendMessage\"");
    out.sample(requests(Route::Map), "route=\"map\"");
    out.sample(requests(Route::MapData), "route=\"map.json\"");
    out.sample(requests(Route::Players), "route=\"players\"");
    out.sample(requests(Route::Metrics), "route=\"metrics\"");
    out.sample(requests(Route::Other), "route=\"other\"");

    out.family("quorvane_password_refusals_total", "counter",
               "Requests refused since start for a missing or wrong password (501, or 401 on the read-only "
               "routes).");
    out.sample(sources.counters.passwordRefusals);

    out.family("quorvane_answer_bytes_total", "counter",
               "Bytes of player lists rendered since start, for reports and /players.");
    out.sample(sources.world.answerBytes);

    out.family("quorvane_connection_threads", "gauge",
               "Connection threads: serving a connection (busy) and kept by the pool (pooled).");
    out.sample(sources.threads.busy, "state=\"busy\"");
    out.sample(sources.threads.pooled, "state=\"pooled\"");

    out.family("quorvane_start_time_seconds", "gauge", "Start time of the process since the Unix epoch.");
    char start[32];
    std::snprintf(start, sizeof(start), "%.3f", sources.startTime);
    out.sample(std::string(start));
    return out.text();
}
