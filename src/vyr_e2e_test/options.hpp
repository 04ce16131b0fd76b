// The option table of `vyr-tests`: every option in the order the help lists
// it, with its value type, default, help text and relations.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vyr_e2e_test/arguments.hpp"

namespace vyr_e2e_test::options {

enum class Kind : uint8_t {
  Path,
  Text,
  U8,
  U16,
  U32,
  U64,
  I8,
  NonZeroU32,
  F32,
  Flag,
  ListU16,
  Enum,
};

// Stores one value, written on the command line or taken from a default, into
// its field; returns why the text is not a value of the option's type.
using Store = std::optional<std::string> (*)(Arguments&, std::string_view text, Kind kind);

struct OptionSpec {
  // Long name without the leading hyphens; empty for the positional argument.
  std::string_view name;
  Kind kind;
  Store store;
  // Default as text; empty when the option has none.
  std::string default_text;
  std::string_view help;
  std::span<const EnumValue> values;  // for Kind::Enum
  std::string_view env;               // environment fallback variable, if any
  bool required = false;

  bool takes_value() const { return kind != Kind::Flag; }
  bool positional() const { return name.empty(); }
  // `--device-lock <DEVICE_LOCK>`, `--reuse-package`, `<CONFIGURATION>`.
  std::string display() const;
  // `--device-lock`, `--reuse-package`, `<CONFIGURATION>`.
  std::string flag() const;
};

// Requirement or conflict between two options, by long name.
struct Relation {
  std::string_view option;
  std::string_view other;
};

std::span<const OptionSpec> table();
std::span<const Relation> requirements();
std::span<const Relation> conflicts();

// Index of the option with this long name in `table()`.
std::optional<size_t> find(std::string_view name);

inline constexpr std::string_view command_name = "vyr-tests";
inline constexpr std::string_view version = "0.1.0";
inline constexpr std::string_view about = "Build and run VYR workloads for end-to-end validation";
inline constexpr std::string_view sdk_variable = "TAMREL_SDK_ENABLED";

}  // namespace vyr_e2e_test::options
