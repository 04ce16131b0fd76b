/*
 * Writes a cycle profile report only when a path is given. It builds the report first, so report
 * errors return before any file is touched. It then streams the report through the output-file
 * writer. Only after a successful write does it print a summary with the tile count and the
 * samples summed across all tiles.
 */
#include "vyr_e2e_test/profile_output.hpp"


#include "vyr_e2e_test/standard_output.hpp"
#include "vyr_support/files/output_file.hpp"

namespace vyr_e2e_test {

std::expected<void, vyr_support::AnyError> write_profile(const vyr_package::Application& application,
                                                         std::span<const uint8_t> output, uint64_t clock_hz,
                                                         const std::optional<std::filesystem::path>& path) {
  if (!path) return {};
  auto report = application.profile_report(output, clock_hz);
  if (!report) return std::unexpected(std::move(report.error()));
  auto stored = vyr_support::files::write_output_file(
      *path, [&](std::ostream& file) -> std::expected<void, vyr_support::AnyError> {
        if (auto written = report->write(file); !written) return std::unexpected(std::move(written.error()));
        return {};
      });
  // A failed create or write returns here, so no summary is printed.
  if (!stored) return stored;
  size_t samples = 0;
  for (const auto& tile : report->tiles) samples += tile.samples.size();
  standard_output::write(fmt::format("profile={} tiles={} samples={}\n", path->string(), report->tiles.size(), samples));
  return {};
}

}  // namespace vyr_e2e_test
