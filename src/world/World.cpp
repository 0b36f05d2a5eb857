#include "World.h"

World::Update World::update(Report&& report, std::string& answer)
{
    answer.reserve(_players.answerSizeHint() + report.text.size() + 2);
    std::lock_guard<std::mutex> lock(_mutex);
    const PlayerClock::time_point now = PlayerClock::now();
    _players.removeStalePlayers(now);
    if (_players.size() >= _maxPlayers && !_players.contains(report.name))
        return Update::TableFull;
    _players.store(std::move(report), now);
    _players.render(answer);
    ++_reportsStored;
    _answerBytes += answer.size();
    return Update::Stored;
}

void World::render(std::string& answer)
{
    answer.reserve(_players.answerSizeHint());
    std::lock_guard<std::mutex> lock(_mutex);
    _players.removeStalePlayers(PlayerClock::now());
    _players.render(answer);
    _answerBytes += answer.size();
}

std::vector<World::PlayerView> World::view()
{
    std::vector<PlayerView> players;
    std::lock_guard<std::mutex> lock(_mutex);
    const PlayerClock::time_point now = PlayerClock::now();
    _players.removeStalePlayers(now);
    players.reserve(_players.size());
    for (const auto& [name, record] : _players.players())
        players.push_back({name, record.x, record.y, record.z,
                           std::chrono::duration<double>(now - record.lastUpdate).count()});
    return players;
}

World::Counts World::counts()
{
    std::lock_guard<std::mutex> lock(_mutex);
    return {_players.size(), _reportsStored, _answerBytes};
}
