#pragma once

#include "world/MessagePost.h"

#include <optional>
#include <string>

// A bot's message as the nodes of a world store it in the world's message stream,
// little-endian: u8 version, u16 From's length, From, u8 1 when To follows (0 when the
// message is for every bot), u16 To's length, To, u32 Text's length, Text. The Id and the
// send time are the stream's own.
std::string writeMessage(const MessagePost& post);

// Nothing for bytes that are no message of this version, or whose names or text are
// longer than a node accepts from a bot (the limits as raw bytes).
std::optional<MessagePost> readMessage(const char* data, std::size_t size, std::size_t maxNameBytes,
                                       std::size_t maxTextBytes);
