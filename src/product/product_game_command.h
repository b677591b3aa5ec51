// The product's debug-server commands ("quor_") and the select overlay hook.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/json_reader.h"
#include "product/command_args.h"

namespace tessel {
class HostOverlay;
}

namespace quor {

struct FrontEnd;

using AppendReply = void (*)(void* sink, const char* bytes, size_t n);

// True (1) when the line was a product command; the reply was then appended exactly once.
int product_game_command(const char* line, AppendReply append, void* sink);

// Draws the Japanese select over the frame while it shows.
void selection_overlay_hook(tessel::HostOverlay& overlay);

// Composes the select picture (240x160 15-bit) into surface; the caller holds the front-end mutex.
void compose_selector_surface(FrontEnd& fe, std::vector<uint16_t>& surface);

// Argument rules of the commands.
uint16_t command_port(const tessel::JsonValue& doc);
uint32_t command_frames(const tessel::JsonValue& doc);

std::string quor_status_reply(FrontEnd& fe);
std::string selector_pixels_reply(const uint16_t* surface);

}  // namespace quor
