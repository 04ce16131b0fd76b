// The files of a reference fixture, read from outside the project: the
// "manifest.json" and the raw little-endian f32 tensor files its entries
// name. Nothing here knows the graph: callers pass the shapes they expect.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vyr_e2e_test/diagnostic/host_tensor.hpp"
#include "vyr_support/error.hpp"

namespace vyr_e2e_test::reference_fixture::files {

using vyr_support::AnyError;

// A missing object or key, or an index past an array's end, reads as null.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key);
const nlohmann::json& element(const nlohmann::json& array, size_t index);

// The manifest as it is, whatever its cases.
std::expected<nlohmann::json, AnyError> read_manifest(const std::filesystem::path& directory);

// Refuses a manifest whose "cases" is not an array of `inferences` entries,
// one case per inference.
std::expected<void, AnyError> check_cases(const nlohmann::json& manifest, uint32_t inferences);

// The manifest, once its "cases" array has `inferences` entries.
std::expected<nlohmann::json, AnyError> manifest(const std::filesystem::path& directory, uint32_t inferences);

// The file of a tensor entry ({"shape": [...], "file": "..."}) once its
// shape and size match `shape`.
std::expected<std::filesystem::path, AnyError> tensor_path(const std::filesystem::path& directory,
                                                           const nlohmann::json& entry,
                                                           std::span<const uint32_t> shape);

// The tensor of an entry; every value must be finite.
std::expected<diagnostic::HostTensor, AnyError> tensor(const std::filesystem::path& directory,
                                                       const nlohmann::json& entry, std::span<const uint32_t> shape);

}  // namespace vyr_e2e_test::reference_fixture::files
