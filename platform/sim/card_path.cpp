#include "sim/card_path.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>

#include "sim/card.hpp"

namespace vyr_sim {

namespace {

// The cards tests created, by name.
struct Registry {
  std::mutex lock;
  std::map<std::string, std::weak_ptr<SimCard>> cards;
};

Registry& registry() {
  static Registry r;
  return r;
}

// The boards a device path names; each opens a fresh executing card.
constexpr std::string_view boards[] = {"k537"};

// An option of a fresh card: "<key>=<value>" after the name, the value
// decimal or hexadecimal after "0x", from `least` to `most`.
struct CardOption {
  std::string_view key;
  uint64_t least;
  uint64_t most;
  std::string_view accepts;  // the range in words, for messages
  void (*set)(MachineOptions&, uint64_t);
};

constexpr CardOption card_options[] = {
    {"poison", 0, 0xFFFFFFFF, "0 to 0xffffffff",
     [](MachineOptions& o, uint64_t v) { o.poison = static_cast<uint32_t>(v); }},
    {"threads", 0, 256, "0 to 256, where 0 is the pool's default",
     [](MachineOptions& o, uint64_t v) { o.threads = static_cast<unsigned>(v); }},
    {"cap", 1, UINT64_MAX, "1 to 18446744073709551615",
     [](MachineOptions& o, uint64_t v) { o.instruction_cap = v; }},
};

// Sets the options of `items` (the path after the name's comma) on
// `options`, or says which item is wrong and what its option accepts.
std::expected<void, std::string> apply_options(std::string_view items, MachineOptions& options) {
  bool given[std::size(card_options)] = {};
  while (true) {
    const size_t end = items.find(',');
    const std::string_view item = items.substr(0, end);
    const size_t eq = item.find('=');
    const std::string_view key = item.substr(0, eq);
    const auto* option = std::ranges::find(card_options, key, &CardOption::key);
    if (option == std::end(card_options)) {
      std::string known;
      for (size_t i = 0; i < std::size(card_options); ++i) {
        const char* separator = i == 0 ? "" : i + 1 == std::size(card_options) ? " and " : ", ";
        known += fmt::format("{}{} ({})", separator, card_options[i].key, card_options[i].accepts);
      }
      return std::unexpected(fmt::format("unknown option \"{}\"; the options are {}", key, known));
    }
    bool& seen = given[option - card_options];
    if (seen) {
      return std::unexpected(
          fmt::format("option \"{}\" is given more than once; {} takes one value, {}", key, key, option->accepts));
    }
    seen = true;
    std::string_view text = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    int base = 10;
    if (text.starts_with("0x")) {
      text.remove_prefix(2);
      base = 16;
    }
    uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    const bool too_big = ec == std::errc::result_out_of_range;
    if (text.empty() || ptr != text.data() + text.size() || (ec != std::errc() && !too_big)) {
      return std::unexpected(fmt::format("option \"{}\" needs a number; {} takes {}", item, key, option->accepts));
    }
    if (too_big || value < option->least || value > option->most) {
      return std::unexpected(fmt::format("option \"{}\" is out of range; {} takes {}", item, key, option->accepts));
    }
    option->set(options, value);
    if (end == std::string_view::npos) return {};
    items.remove_prefix(end + 1);
  }
}

}  // namespace

std::expected<CardChoice, std::string> choose_card(std::string_view path) {
  constexpr std::string_view prefix = "sim:";
  if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
  const size_t comma = path.find(',');
  const std::string name(path.substr(0, comma));
  {
    Registry& r = registry();
    std::lock_guard guard(r.lock);
    if (auto it = r.cards.find(name); it != r.cards.end()) {
      if (auto card = it->second.lock()) {
        if (comma != std::string_view::npos) return std::unexpected("options given for a card created under its name");
        return CardChoice{std::move(card), {}};
      }
    }
  }
  // Only a board's name opens a card here: a misspelt name must not open a
  // card that runs nothing and so passes every check.
  if (std::ranges::find(boards, name) == std::end(boards)) {
    return std::unexpected(fmt::format("unknown simulated card \"{}\"; the simulated cards are: {}", name,
                                       fmt::join(boards, ", ")));
  }
  CardChoice choice{nullptr, SimCard::executing()};
  if (comma != std::string_view::npos) {
    if (auto applied = apply_options(path.substr(comma + 1), choice.options); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  return choice;
}

void name_card(const std::string& name, const std::weak_ptr<SimCard>& card) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.cards[name] = card;
}

}  // namespace vyr_sim
