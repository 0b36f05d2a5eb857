#pragma once

#include <Poco/Types.h>
#include <optional>
#include <string>
#include <vector>

// What a configuration file says, once read and checked (see Config.h).
struct Settings
{
    Poco::UInt16 port = 0;
    std::string password;
    // An IPv4 or IPv6 address literal; "::" listens on IPv6 and IPv4 together.
    std::string address = "0.0.0.0";
    // HTTP/1.1 connections kept open between requests.
    bool keepAlive = false;
    // Peers whose X-Real-IP or X-Forwarded-For names the client, as address literals.
    std::vector<std::string> trustedProxies;
    // The player table's cap (Limits::maxPlayers); nothing: the default.
    std::optional<std::size_t> maxPlayers;
    // The keys file of the bots (each its own key); beside the configuration file when
    // relative, once main has placed it (besideConfig). Nothing: the shared password only.
    std::optional<std::string> botKeys;
    // Reports a second allowed to one player; nothing: no limit.
    std::optional<double> reportsPerSecond;
    // NATS servers that join this node to the other nodes of its world; none: a world alone.
    std::vector<std::string> nats;
    // The world's name among the nodes that share NATS: a subject token.
    std::string world = "default";
};
