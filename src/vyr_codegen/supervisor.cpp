#include "vyr_codegen/supervisor.hpp"

namespace vyr_codegen::supervisor {

void TileAddress::debug_fmt(vyr_support::DebugWriter& w) const {
  if (const auto* a = std::get_if<Absolute>(&value)) {
    w.tuple("Absolute").field(a->address).finish();
    return;
  }
  const auto& r = std::get<Relative>(value);
  w.record("Relative").field("pointer", r.pointer).field("offset", r.offset).finish();
}

void TileStep::Compute::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Compute")
      .field("symbol", symbol)
      .field("address", address)
      .field("addresses", addresses)
      .field("scalars", scalars)
      .field("sample_before", sample_before)
      .field("sample_after", sample_after)
      .finish();
}

}  // namespace vyr_codegen::supervisor
