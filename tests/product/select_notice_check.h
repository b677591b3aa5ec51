// Reading a notice back from the game host's select picture ("quor_selector_pixels"): the rows
// a notice of a given text covers, drawn here as the host draws them, against the reply's rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "product/product_game_command.h"
#include "product/select_overlay.h"

namespace quor::test {

// The pixel digits of rows [top, 144) of a picture reply; empty when the reply holds no picture.
inline std::string picture_rows(const std::string& reply, int32_t top) {
  const size_t data = reply.find("\"data\":\"");
  if (data == std::string::npos || top < 0 || top > 144) return {};
  const size_t row = 240 * 6;
  const size_t from = data + 8 + static_cast<size_t>(top) * row;
  if (from + (144 - static_cast<size_t>(top)) * row > reply.size()) return {};
  return reply.substr(from, (144 - static_cast<size_t>(top)) * row);
}

// The same rows of a picture that shows text as a notice; *top receives the band's first row.
inline std::string notice_rows(const std::string& text, int32_t* top) {
  SelectionArtStore store;
  store.surface.assign(240 * 160, 0);
  SelectNotice notice;
  show_select_notice(notice, text);
  *top = compose_select_notice(store, notice);
  return picture_rows(selector_pixels_reply(store.surface.data()), *top);
}

// True when the reply's picture shows text as the notice, with a message for the failure.
inline bool picture_shows_notice(const std::string& reply, const std::string& text, std::string* why) {
  int32_t top = 0;
  const std::string want = notice_rows(text, &top);
  if (top >= 144) {
    *why = "the text makes no notice";
    return false;
  }
  const std::string got = picture_rows(reply, top);
  if (got == want) return true;
  *why = got.empty() ? "no picture in the reply: " + reply.substr(0, 200)
                     : "the picture's rows " + std::to_string(top) + " to 143 do not show \"" + text + "\"";
  return false;
}

}  // namespace quor::test
