// Device paths of simulated cards: "sim:<board>" with options after the
// board's name ("sim:k537,threads=4"), or the name a test created a card
// under. The parser is the "sim:" port's path check and chooses the card
// each open gets; nothing else opens a card from a path.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "sim/machine.hpp"

namespace vyr_sim {

class SimCard;

// What a device path opens: the card a test created under its name, or else
// a fresh card with these options.
struct CardChoice {
  std::shared_ptr<SimCard> created;
  MachineOptions options;
};

// The card `path` opens ("sim:" may be left off), or why it opens none: the
// text names the name or option at fault and what is accepted there.
std::expected<CardChoice, std::string> choose_card(std::string_view path);

// "sim:<name>" opens `card` while it lives, before any board of that name.
void name_card(const std::string& name, const std::weak_ptr<SimCard>& card);

}  // namespace vyr_sim
