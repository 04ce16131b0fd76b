/*
 * Gives the package records a factory and debug printers. Application::make returns a default
 * Application with only the compiler version string filled in. Each debug_fmt method opens a named
 * record on a DebugWriter and adds fields in a fixed order. It ends the chain with finish().
 * Fields that hold other records or lists of them are passed whole to field(), so printing an
 * Application goes down through its nested records.
 */
#include "vyr_package/lib.hpp"

namespace vyr_package {

// Every member except compiler_version keeps the default from its declaration.
Application Application::make() {
  Application app;
  // Sets the compiler version string to "0.1.0".
  app.compiler_version = "0.1.0";
  return app;
}

// Field labels use snake_case names such as memory_size, not the camelCase names of the schema.
void Segment::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Segment")
      .field("address", address)
      .field("memory_size", memory_size)
      .field("flags", flags)
      .field("data", data)
      .finish();
}

// Prints the four tile words in the same order as their byte positions, followed by the segments.
void TileImage::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("TileImage")
      .field("physical_tile", physical_tile)
      .field("entry_address", entry_address)
      .field("reserved", reserved)
      .field("completion_address", completion_address)
      .field("segments", segments)
      .finish();
}

void RegionSlice::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("RegionSlice")
      .field("tile", tile)
      .field("address", address)
      .field("file_offset", file_offset)
      .field("length", length)
      .finish();
}

// The slices field is a list of RegionSlice records, each printed by RegionSlice::debug_fmt.
void Binding::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Binding")
      .field("name", name)
      .field("element_type", element_type)
      .field("shape", shape)
      .field("slices", slices)
      .finish();
}

void HostPage::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("HostPage").field("id", id).field("size", size).finish();
}

void HostSlice::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("HostSlice")
      .field("page", page)
      .field("page_offset", page_offset)
      .field("host_offset", host_offset)
      .field("length", length)
      .finish();
}

// The batch-end lists are printed after the slice lists they relate to, in the same
// input-then-output order.
void HostCall::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("HostCall")
      .field("name", name)
      .field("command", command)
      .field("phases", phases)
      .field("invocations", invocations)
      .field("input_slices", input_slices)
      .field("output_slices", output_slices)
      .field("input_batch_ends", input_batch_ends)
      .field("output_batch_ends", output_batch_ends)
      .finish();
}

// The calls field holds the HostCall records, so each call is printed in full here.
void HostExchange::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("HostExchange")
      .field("startup_mark", startup_mark)
      .field("command_page", command_page)
      .field("command_offset", command_offset)
      .field("pages", pages)
      .field("attach_pages", attach_pages)
      .field("calls", calls)
      .finish();
}

void EntryPoint::debug_fmt(vyr_support::DebugWriter& w) const {
  // Name comes before the two reserved words here, although the schema places the reserved words
  // first.
  w.record("EntryPoint").field("name", name).field("reserved0", reserved0).field("reserved1", reserved1).finish();
}

void DeviceConfigWrite::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("DeviceConfigWrite").field("offset", offset).field("value", value).finish();
}

void TileProfilePlan::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("TileProfilePlan").field("tile", tile).field("steps", steps).finish();
}

void DebugSymbol::debug_fmt(vyr_support::DebugWriter& w) const {
  // Prints the name before the address, the reverse of their order in the schema.
  w.record("DebugSymbol").field("name", name).field("address", address).finish();
}

void DebugRegion::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("DebugRegion")
      .field("name", name)
      .field("tile", tile)
      .field("address", address)
      .field("size", size)
      .finish();
}

// The record starts with compiler_version and then the tile images, bindings and host exchange,
// followed by the remaining lists.
void Application::debug_fmt(vyr_support::DebugWriter& w) const {
  w.record("Application")
      .field("compiler_version", compiler_version)
      .field("tiles", tiles)
      .field("inputs", inputs)
      .field("outputs", outputs)
      .field("weights", weights)
      .field("host_exchange", host_exchange)
      .field("entry_points", entry_points)
      .field("device_config_writes", device_config_writes)
      .field("profile_tiles", profile_tiles)
      .field("debug_symbols", debug_symbols)
      .field("debug_regions", debug_regions)
      .finish();
}

}  // namespace vyr_package
