/*
 * Renders the server's figures in Prometheus text format. renderMetrics walks a MetricsSources
 * snapshot in a fixed order and writes each family through Exposition, which keeps the current
 * family name so each sample needs only its value, labels and suffix. Every family is written on
 * each call except the cluster families, which appear only when the front counts carry cluster
 * figures. Nothing here reads live state; the caller gathers the snapshot first.
 */
#include "Metrics.h"

#include <cstdio>
#include <sstream>

namespace
{

// Builds the text in one stream. family must come before its samples, since sample prefixes the
// name last given to family; a sample before any family would have no name.
class Exposition
{
public:
    void family(const char* name, const char* type, const char* help)
    {
        _name = name;
        _out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    }

    // Writes the name, suffix, optional {labels} and value on one line: after family "x",
    // sample(5, "le=\"1\"", "_bucket") gives x_bucket{le="1"} 5. Labels go in as given, with no
    // escaping.
    template <typename T> void sample(const T& value, const std::string& labels = "", const char* suffix = "")
    {
        _out << _name << suffix;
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
    using Refusal = Counters::Refusal;
    // The counter arrays are indexed by the enum's value, so each enum member maps to one slot of
    // the snapshot's array.
    const auto refusals = [&](Refusal refusal)
    { return sources.counters.refusals[static_cast<int>(refusal)]; };

    Exposition out;
    out.family("quorvane_players", "gauge", "Players known now: reported within the last 10 seconds.");
    out.sample(sources.world.players);

    out.family("quorvane_reports_stored_total", "counter", "Reports stored since start.");
    out.sample(sources.world.reportsStored);

    out.family("quorvane_reports_refused_total", "counter",
               "Reports refused since start, by the status of the answer.");
    // Each refusal kind is one sample of the same family, told apart by its status and reason
    // labels.
    out.sample(refusals(Refusal::BadRequest), "status=\"400\",reason=\"bad_report\"");
    out.sample(refusals(Refusal::TooLarge), "status=\"413\",reason=\"too_large\"");
    out.sample(refusals(Refusal::TableFull), "status=\"503\",reason=\"table_full\"");

    out.family("quorvane_requests_total", "counter", "Requests admitted since start, by route.");
    // One sample per route, labelled with the route table's label, in the table's order.
    for (std::size_t route = 0; route < ROUTE_COUNT; ++route)
        out.sample(sources.counters.requests[route], std::string("route=\"") + ROUTES[route].label + "\"");

    out.family("quorvane_password_refusals_total", "counter",
               "Requests refused since start for a missing or wrong password (501, or 401 on the read-only "
               "routes), and every request of a client held back for wrong passwords (429).");
    out.sample(sources.counters.passwordRefusals);

    // Keys per bot and the rate per bot.
    out.family("quorvane_refused_total", "counter",
               "Requests refused since start for a name that is not the key's own (403), or for a report "
               "faster than ReportsPerSecond (429).");
    using BotRefusal = Counters::BotRefusal;
    // Bot refusals are indexed by the BotRefusal enum, as report refusals are by Refusal.
    out.sample(sources.counters.botRefusals[static_cast<int>(BotRefusal::NotYourName)],
               "reason=\"not_your_name\"");
    out.sample(sources.counters.botRefusals[static_cast<int>(BotRefusal::Rate)], "reason=\"rate\"");

    out.family("quorvane_answer_bytes_total", "counter",
               "Bytes of player lists rendered since start, for reports and /players.");
    out.sample(sources.world.answerBytes);

    out.family("quorvane_read_lock_hold_seconds", "histogram",
               "Time each read of the world (/players, /map.json, and reports whose near answer "
               "reads the whole world) held the world's lock.");
    const LockHolds::Snapshot& holds = sources.readLockHolds;
    for (std::size_t i = 0; i < holds.buckets.size(); ++i)
    {
        char bound[32];
        // Bounds are kept in microseconds and written in seconds with %g, so a bound of 2500 reads
        // as le="0.0025".
        std::snprintf(bound, sizeof(bound), "%g", double(LockHolds::BOUNDS_US[i]) / 1e6);
        out.sample(holds.buckets[i], "le=\"" + std::string(bound) + "\"", "_bucket");
    }
    // The +Inf bucket is given the total count of holds.
    out.sample(holds.count, "le=\"+Inf\"", "_bucket");
    out.sample(holds.sumSeconds, "", "_sum");
    out.sample(holds.count, "", "_count");

    out.family("quorvane_read_lock_hold_max_seconds", "gauge",
               "The longest time a read of the world held the world's lock since start.");
    // The maximum is a gauge beside the histogram, since the histogram keeps only bucket counts
    // and a sum.
    out.sample(holds.maxSeconds);

    out.family("quorvane_shared_answers_total", "counter",
               "Readers served a whole-world answer built for another reader, by route.");
    out.sample(sources.shared.players, "route=\"players\"");
    out.sample(sources.shared.map, "route=\"map.json\"");

    out.family("quorvane_answers_total", "counter", "Answers written since start, by status.");
    // Statuses come in the iteration order of the snapshot's answers container, one sample each.
    for (const auto& [status, count] : sources.front.answers)
        out.sample(count, "status=\"" + std::to_string(status) + "\"");

    out.family(
        "quorvane_connections", "gauge",
        "Connections open, and of those waiting on their clients (a request or body still coming, an "
        "answer being taken, an unread body drained, idle between kept requests, waiting for an event).");
    // waiting is a part of open, not added to it.
    out.sample(sources.front.open, "state=\"open\"");
    out.sample(sources.front.waiting, "state=\"waiting\"");

    out.family(
        "quorvane_held_bytes", "gauge",
        "Bytes that waiting connections hold: headers being read or parsed, bodies, answers not yet taken.");
    out.sample(sources.front.heldBytes);
    out.family("quorvane_held_bytes_limit", "gauge", "The memory budget of waiting connections.");
    out.sample(sources.front.budgetBytes);

    out.family("quorvane_connections_closed_total", "counter",
               "Waiting connections closed to make room, by what was short: a waiting place, or memory.");
    out.sample(sources.front.closedForPlace, "reason=\"places\"");
    out.sample(sources.front.closedForMemory, "reason=\"memory\"");

    out.family("quorvane_streams_overflowed_total", "counter",
               "Event streams ended because their client took less than was pushed to it (back pressure).");
    out.sample(sources.front.streamsOverflowed);

    out.family("quorvane_serving_threads", "gauge", "Threads that accept and serve connections.");
    out.sample(sources.front.threads);

    out.family("quorvane_messages_stored_total", "counter", "Messages stored since start.");
    out.sample(sources.messages.stored);

    out.family("quorvane_messages_delivered_total", "counter",
               "Messages given to readers since start, counted once per reader that got one.");
    out.sample(sources.messages.delivered);

    out.family("quorvane_messages_dropped_total", "counter",
               "Messages dropped since start: past their age, or the oldest for a new one past the count.");
    out.sample(sources.messages.expired, "reason=\"expired\"");
    // Both drop causes share one family and are told apart by reason.
    out.sample(sources.messages.overflowed, "reason=\"full\"");

    out.family("quorvane_messages", "gauge", "Messages kept now.");
    out.sample(sources.messages.kept);

    out.family("quorvane_message_bytes", "gauge", "Bytes of the messages kept now.");
    out.sample(sources.messages.bytes);

    out.family("quorvane_requests_waiting", "gauge", "Requests waiting for a message.");
    out.sample(sources.messages.waiting);

    // Event streams (/events): every stream takes messages, some also who comes near.
    out.family("quorvane_streams", "gauge", "Event streams open, and of those watching who comes near.");
    out.sample(sources.messages.streams, "kind=\"open\"");
    // The open count comes from the board's figures, the near count from the world's watching
    // figures.
    out.sample(sources.watching.watches, "kind=\"near\"");
    out.family("quorvane_events_sent_total", "counter", "Events given to streams since start, by kind.");
    out.sample(sources.messages.eventsSent, "kind=\"message\"");
    out.sample(sources.watching.sent, "kind=\"near\"");

    // Cluster families are written only when a cluster snapshot is present, so a node serving
    // without one exposes none of them.
    if (const std::optional<ClusterCounts>& cluster = sources.front.cluster)
    {
        out.family(
            "quorvane_cluster_connected", "gauge",
            "1 while this node is joined to its world's other nodes through NATS, 0 while it serves alone.");
        // connected and messagesReady are written as 1 or 0, as their help texts state.
        out.sample(cluster->connected ? 1 : 0);
        out.family("quorvane_cluster_reports_published_total", "counter",
                   "Reports accepted here and sent to the other nodes since start.");
        out.sample(cluster->published);
        out.family("quorvane_cluster_reports_applied_total", "counter",
                   "Other nodes' reports stored here since start.");
        out.sample(cluster->applied);
        out.family("quorvane_cluster_reports_outrun_total", "counter",
                   "Other nodes' reports not stored because a later report of the player was held.");
        out.sample(cluster->older);
        out.family("quorvane_cluster_reports_dropped_total", "counter",
                   "Reports accepted here but not sent: NATS away, the queue full or the publish refused.");
        out.sample(cluster->dropped);
        out.family("quorvane_cluster_lag_seconds", "gauge",
                   "Age of the oldest report of the last batch applied from another node, when applied.");
        char lag[32];
        // The lag is preformatted with six fixed decimals and passed as text, since the stream's
        // default formatting switches to scientific notation for small values.
        std::snprintf(lag, sizeof(lag), "%.6f", cluster->lagSeconds);
        out.sample(std::string(lag));
        out.family("quorvane_cluster_messages_ready", "gauge",
                   "1 while messages are stored in the world's NATS stream, 0 while they are refused.");
        out.sample(cluster->messagesReady ? 1 : 0);
        out.family("quorvane_cluster_messages_stored_total", "counter",
                   "Messages sent here and stored in the world's stream since start.");
        out.sample(cluster->messagesStored);
        out.family("quorvane_cluster_messages_refused_total", "counter",
                   "Messages sent here that the world's stream did not confirm (answered 503) since start.");
        out.sample(cluster->messagesRefused);
        out.family("quorvane_cluster_messages_applied_total", "counter",
                   "Messages of the world's stream put on this node's board since start.");
        out.sample(cluster->messagesApplied);
    }

    out.family("quorvane_start_time_seconds", "gauge", "Start time of the process since the Unix epoch.");
    char start[32];
    // The stream's default six significant digits would turn a seconds-since-epoch value into
    // scientific notation and drop its fraction, so three fixed decimals are written as text.
    std::snprintf(start, sizeof(start), "%.3f", sources.startTime);
    out.sample(std::string(start));
    return out.text();
}
