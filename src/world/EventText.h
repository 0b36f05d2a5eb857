#pragma once

#include "Near.h"

#include <Poco/Types.h>
#include <memory>
#include <string>
#include <string_view>

// The texts of a stream's events, each whole: lines, then the blank line that ends it.
// Each is built once and shared, immutable, by every stream that takes it.
using EventText = std::shared_ptr<const std::string>;

// A message: its Id as the event's id, and the message as one line of JSON with the members
// of an item of /messages. members is the kept rendering (MessageBoard), age in seconds.
EventText messageEvent(Poco::UInt64 id, const std::string& members, double age);
// Messages were dropped before the stream could give them: first is the first Id it can
// still give.
EventText lostEvent(Poco::UInt64 first);
// A player came within reach of the stream's player; writtenName is its name as an answer
// writes it (escaped, without quotes).
EventText enterEvent(std::string_view writtenName, const Point& at, const Point& you);
EventText leaveEvent(std::string_view writtenName);

// The comment a stream sends after a silence, and its last event when its reader fell too
// far behind.
extern const char* const EVENT_PING;
extern const char* const EVENT_RESET;
