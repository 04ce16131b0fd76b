#include "vyr_e2e_test/profile_output.hpp"

#include <iostream>
#include <sstream>

#include "vyr_e2e_test/standard_output.hpp"
#include "vyr_package/files.hpp"

namespace vyr_e2e_test {

std::expected<void, vyr_support::AnyError> write_profile(const vyr_package::Application& application,
                                                         std::span<const uint8_t> output, uint64_t clock_hz,
                                                         const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  auto report = application.profile_report(output, clock_hz);
  if (!report) return std::unexpected(std::move(report.error()));
  auto file = vyr_package::files::File::create(*path);
  if (!file) {
    return std::unexpected(vyr_support::AnyError(
        vyr_support::ContextError(fmt::format("create {}", path->string()), file.error())));
  }
  std::ostringstream encoded;
  if (auto written = report->write(encoded); !written) return std::unexpected(std::move(written.error()));
  const std::string bytes = std::move(encoded).str();
  auto stored = file->write_all(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!stored) return std::unexpected(vyr_package::PackageError::io(stored.error()));
  size_t samples = 0;
  for (const auto& tile : report->tiles) samples += tile.samples.size();
  standard_output::write(fmt::format("profile={} tiles={} samples={}\n", path->string(), report->tiles.size(), samples));
  return {};
}

}  // namespace vyr_e2e_test
