/*
 * Writes the debug forms of an activity kind, one endpoint activity and one row patch, naming
 * every field in a record so that dumps of a scheduled phase read field by field.
 */
#include "vyr_codegen/exchange/phase.hpp"

namespace vyr_codegen::exchange {

void debug_fmt(vyr_support::DebugWriter& w, ExchangeActivityKind kind) {
  // The switch covers all three enumerators; any other value writes nothing.
  switch (kind) {
    case ExchangeActivityKind::Send: w.write("Send"); return;
    case ExchangeActivityKind::Receive: w.write("Receive"); return;
    case ExchangeActivityKind::PartnerBusy: w.write("PartnerBusy"); return;
  }
}

void ExchangeActivity::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ExchangeActivity")
      .field("transfer", transfer)
      .field("start", start)
      .field("end", end)
      .field("horizon", horizon)
      .field("address", address)
      .field("words", words)
      .field("receivers", receivers)
      .field("kind", kind)
      .field("paired", paired)
      .finish();
}

void ExchangeRowPatch::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("ExchangeRowPatch").field("values", values).field("word_index", word_index).finish();
}

}  // namespace vyr_codegen::exchange
