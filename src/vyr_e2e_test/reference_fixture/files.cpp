/*
 * Reads a fixture directory's manifest and raw tensor files. manifest loads manifest.json under a
 * size cap, parses it and requires its cases array to match the inference count. tensor_path
 * checks an entry's declared shape against the expected one and the file's size against that
 * shape. tensor then reads exactly that many bytes and decodes them as finite f32 values. member
 * and element return a shared static null for anything missing or of the wrong type, so lookups
 * chain freely and the failure appears where that null is checked.
 */
#include "vyr_e2e_test/reference_fixture/files.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vyr_e2e_test/error.hpp"
#include "vyr_support/files/bounded_read.hpp"
#include "vyr_support/checked.hpp"
#include "vyr_support/debug.hpp"
#include "vyr_support/files/error.hpp"

namespace vyr_e2e_test::reference_fixture::files {

namespace {

using nlohmann::json;

// The largest manifest worth reading: it holds names, shapes and file paths
// only, and 16 MiB takes 4096 entries even when each path is PATH_MAX long.
constexpr uint64_t manifest_maximum_bytes = uint64_t{4096} * 4096;

// Exceptions from the JSON reader become RunError values carrying its message, so callers see no
// exceptions.
std::expected<json, RunError> parse_json(std::span<const uint8_t> bytes) {
  try {
    return json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {
    return run_error(e.what());
  }
}

// Accepts only an array of integers, each from 0 to UINT32_MAX. [2, 3] gives {2, 3}, while [-1],
// [4294967296] and a float such as 2.0 fail.
std::expected<std::vector<uint32_t>, AnyError> read_shape(const json& value) {
  if (!value.is_array()) return run_failure(fmt::format("invalid type: {}, expected a sequence", value.type_name()));
  std::vector<uint32_t> dims;
  for (const json& d : value) {
    if (!d.is_number_integer()) {
      return run_failure(fmt::format("invalid type: {}, expected u32", d.type_name()));
    }
    // Literal numbers may be held signed even when they are not negative.
    const bool fits = d.is_number_unsigned() ? d.get<uint64_t>() <= UINT32_MAX
                                             : d.get<int64_t>() >= 0 && d.get<int64_t>() <= int64_t{UINT32_MAX};
    if (!fits) {
      return run_failure(fmt::format("invalid value: integer `{}`, expected u32", d.dump()));
    }
    dims.push_back(d.get<uint32_t>());
  }
  return dims;
}

// Bytes of a tensor of this shape, unless they overflow 64 bits.
std::optional<uint64_t> tensor_bytes(std::span<const uint32_t> shape) {
  // Starts from 4 bytes per f32 element and multiplies in each dimension, staying nullopt once any
  // product overflows. Shape {2, 3} gives 24, and the empty shape gives 4, a single scalar.
  std::optional<uint64_t> size = 4;
  for (uint32_t d : shape) size = size ? vyr_support::checked_mul<uint64_t>(*size, d) : std::nullopt;
  return size;
}

}  // namespace

// The same static null is returned for a non-object and for an absent key, so callers cannot tell
// these apart. The reference stays valid for the program's lifetime.
const json& member(const json& object, std::string_view key) {
  static const json null;
  if (!object.is_object()) return null;
  auto found = object.find(key);
  return found == object.end() ? null : *found;
}

// An out-of-range index or a non-array both yield the static null.
const json& element(const json& array, size_t index) {
  static const json null;
  return array.is_array() && index < array.size() ? array[index] : null;
}

std::expected<json, AnyError> read_manifest(const std::filesystem::path& directory) {
  // Neither the system's error nor the JSON reader's says which file it met.
  const std::filesystem::path path = directory / "manifest.json";
  VYR_TRY_ASSIGN(bytes, vyr_support::files::read_file_bounded(path, {manifest_maximum_bytes, "fixture manifest"}));
  return vyr_support::with_context(parse_json(bytes), fmt::format("read {}", path.string()));
}

// A missing or non-array cases member fails, and so does a count different from inferences. Three
// cases with inferences set to 2 fails and reports 3 cases.
std::expected<void, AnyError> check_cases(const json& manifest, uint32_t inferences) {
  const json& cases = member(manifest, "cases");
  if (!cases.is_array()) return run_failure("fixture has no cases");
  if (cases.size() != inferences) {
    return run_failure(fmt::format("fixture has {} cases; set --reference-inferences accordingly", cases.size()));
  }
  return {};
}

std::expected<json, AnyError> manifest(const std::filesystem::path& directory, uint32_t inferences) {
  VYR_TRY_ASSIGN(manifest, read_manifest(directory));
  if (auto checked = check_cases(manifest, inferences); !checked) return std::unexpected(checked.error());
  return manifest;
}

std::expected<std::filesystem::path, AnyError> tensor_path(const std::filesystem::path& directory, const json& entry,
                                                           std::span<const uint32_t> shape) {
  VYR_TRY_ASSIGN(dims, read_shape(member(entry, "shape")));
  // Both rank and values must match, so [1, 4] does not match [4].
  if (!std::equal(dims.begin(), dims.end(), shape.begin(), shape.end())) {
    return run_failure(fmt::format("fixture shape {}, expected {}", vyr_support::debug(dims),
                                   vyr_support::debug(std::vector<uint32_t>(shape.begin(), shape.end()))));
  }
  const json& file = member(entry, "file");
  if (!file.is_string()) return run_failure("fixture tensor has no file");
  const std::filesystem::path path = directory / file.get<std::string>();
  const std::optional<uint64_t> size = tensor_bytes(shape);
  if (!size) return run_failure("fixture tensor size overflow");
  std::error_code ec;
  // A file_size failure becomes an OS error naming the path. The file must then be exactly 4 bytes
  // per element, so shape {2, 3} needs 24 bytes.
  const uint64_t length = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(vyr_support::files::os_failure(fmt::format("read {}", path.string()), ec.value()));
  if (length != *size) return run_failure(fmt::format("wrong tensor length: {}", path.string()));
  return path;
}

std::expected<diagnostic::HostTensor, AnyError> tensor(const std::filesystem::path& directory, const json& entry,
                                                       std::span<const uint32_t> shape) {
  VYR_TRY_ASSIGN(path, tensor_path(directory, entry, shape));
  // Its shape gives the file's size, and no more is read. The file may have
  // changed since its length was checked (or, like a procfs file, report no
  // length at all): what was read must fit the shape.
  const uint64_t size = *tensor_bytes(shape);
  auto bytes = vyr_support::files::read_file_bounded(path, {size, "fixture tensor"});
  if (!bytes) {
    // A read error whose cause is an IoError with code 0 is reported as a wrong length. Any other
    // error is returned unchanged.
    const auto* cause = dynamic_cast<const vyr_support::files::IoError*>(bytes.error().cause());
    if (cause == nullptr || cause->code() != 0) return std::unexpected(bytes.error());
  }
  if (!bytes || bytes->size() != size) return run_failure(fmt::format("wrong tensor length: {}", path.string()));
  diagnostic::HostTensor out{vyr_codegen::tensor::TensorShape(std::vector<uint32_t>(shape.begin(), shape.end())), {}};
  // The byte count equals size here, so it is a multiple of 4 and every value is whole.
  out.values.resize(bytes->size() / 4);
  for (size_t i = 0; i < out.values.size(); ++i) {
    float v;
    std::memcpy(&v, bytes->data() + 4 * i, 4);  // little-endian host
    // One NaN or infinity rejects the whole tensor.
    if (!std::isfinite(v)) return run_failure(fmt::format("nonfinite fixture: {}", path.string()));
    out.values[i] = v;
  }
  return out;
}

}  // namespace vyr_e2e_test::reference_fixture::files
