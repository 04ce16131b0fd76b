#include "vyr_e2e_test/reference_fixture.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vyr_e2e_test/diagnostic/packing.hpp"
#include "vyr_e2e_test/error.hpp"
#include "vyr_package/files.hpp"
#include "vyr_e2e_test/host_calls.hpp"
#include "vyr_e2e_test/reference.hpp"
#include "vyr_support/checked.hpp"

namespace vyr_e2e_test::reference_fixture {

namespace {

using nlohmann::json;
using vyr_codegen::graph::GraphInput;
using vyr_codegen::graph::HighGraph;
using vyr_codegen::graph::InputKind;

// A missing object or key reads as null.
const json& member(const json& object, std::string_view key) {
  static const json null;
  if (!object.is_object()) return null;
  auto found = object.find(key);
  return found == object.end() ? null : *found;
}

const json& element(const json& array, size_t index) {
  static const json null;
  return array.is_array() && index < array.size() ? array[index] : null;
}

std::expected<std::vector<uint8_t>, AnyError> read_bytes(const std::filesystem::path& path) {
  const auto io_error = [] {
    return std::unexpected(AnyError(vyr_package::IoError(std::error_code(errno, std::generic_category()))));
  };
  std::ifstream file(path, std::ios::binary);
  if (!file) return io_error();
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if (file.bad()) return io_error();
  const std::string text = bytes.str();
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The manifest and its cases array, whose length must be the inference count.
std::expected<json, AnyError> read_manifest(const std::filesystem::path& directory, uint32_t inferences) {
  VYR_TRY_ASSIGN(bytes, read_bytes(directory / "manifest.json"));
  json manifest;
  try {
    manifest = json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {
    return run_failure(e.what());
  }
  const json& cases = member(manifest, "cases");
  if (!cases.is_array()) return run_failure("fixture has no cases");
  if (cases.size() != inferences) {
    return run_failure(fmt::format("fixture has {} cases; set --reference-inferences accordingly", cases.size()));
  }
  return manifest;
}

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

template <class T>
std::expected<T, AnyError> in_context(std::expected<T, AnyError> result, std::string context) {
  return vyr_support::with_context(std::move(result), std::move(context));
}

std::span<const uint32_t> dims_of(const GraphInput& input) { return input.shape.dims; }

// The case's tensors of every host input, by value id, packed.
std::expected<std::vector<uint8_t>, AnyError> case_image(const std::filesystem::path& directory, const json& entry,
                                                         const HighGraph& graph,
                                                         const vyr_package::Application& application,
                                                         const vyr_codegen::package::CompiledPackage& package,
                                                         diagnostic::TensorMap& tensors) {
  for (const GraphInput& input : graph.inputs) {
    if (input.kind == InputKind::Parameter) continue;
    VYR_TRY_ASSIGN(values, tensor(directory, member(member(entry, "inputs"), input.name), dims_of(input)));
    tensors.insert_or_assign(input.value, std::move(values));
  }
  return diagnostic::pack_bindings(application.inputs, package.inputs, tensors);
}

}  // namespace

std::expected<std::filesystem::path, AnyError> tensor_path(const std::filesystem::path& directory, const json& entry,
                                                           std::span<const uint32_t> shape) {
  VYR_TRY_ASSIGN(dims, read_shape(member(entry, "shape")));
  if (!std::equal(dims.begin(), dims.end(), shape.begin(), shape.end())) {
    return run_failure(fmt::format("fixture shape {}, expected {}", vyr_support::debug(dims),
                                   vyr_support::debug(std::vector<uint32_t>(shape.begin(), shape.end()))));
  }
  const json& file = member(entry, "file");
  if (!file.is_string()) return run_failure("fixture tensor has no file");
  const std::filesystem::path path = directory / file.get<std::string>();
  std::optional<uint64_t> size = 4;
  for (uint32_t d : shape) size = size ? vyr_support::checked_mul<uint64_t>(*size, d) : std::nullopt;
  if (!size) return run_failure("fixture tensor size overflow");
  std::error_code ec;
  const uint64_t length = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(AnyError(vyr_package::IoError(ec)));
  if (length != *size) return run_failure(fmt::format("wrong tensor length: {}", path.string()));
  return path;
}

std::expected<diagnostic::HostTensor, AnyError> tensor(const std::filesystem::path& directory, const json& entry,
                                                       std::span<const uint32_t> shape) {
  VYR_TRY_ASSIGN(path, tensor_path(directory, entry, shape));
  VYR_TRY_ASSIGN(bytes, in_context(read_bytes(path), fmt::format("read {}", path.string())));
  diagnostic::HostTensor out{vyr_codegen::tensor::TensorShape(std::vector<uint32_t>(shape.begin(), shape.end())), {}};
  out.values.resize(bytes.size() / 4);
  for (size_t i = 0; i < out.values.size(); ++i) {
    float v;
    std::memcpy(&v, bytes.data() + 4 * i, 4);  // little-endian host
    if (!std::isfinite(v)) return run_failure(fmt::format("nonfinite fixture: {}", path.string()));
    out.values[i] = v;
  }
  return out;
}

std::expected<void, AnyError> validate(const std::filesystem::path& directory, const HighGraph& graph,
                                       uint32_t inferences) {
  VYR_TRY_ASSIGN(manifest, read_manifest(directory, inferences));
  const json& cases = member(manifest, "cases");
  for (const GraphInput& input : graph.inputs) {
    const std::string context = fmt::format("fixture tensor {}", input.name);
    if (input.kind == InputKind::Parameter) {
      const json& entry = member(member(manifest, "parameters"), input.name);
      VYR_TRY_ASSIGN(path, in_context(tensor_path(directory, entry, dims_of(input)), context));
      (void)path;
      continue;
    }
    for (size_t n = 0; n < cases.size(); ++n) {
      const json& entry = member(member(element(cases, n), "inputs"), input.name);
      VYR_TRY_ASSIGN(path, in_context(tensor_path(directory, entry, dims_of(input)), context));
      (void)path;
    }
  }
  if (graph.outputs.size() != 1) return run_failure("fixture requires one graph output");
  const auto shape = graph.value_shape(graph.outputs[0]);
  if (!shape) return run_failure("missing graph output");
  for (size_t n = 0; n < cases.size(); ++n) {
    VYR_TRY_ASSIGN(path, in_context(tensor_path(directory, member(element(cases, n), "expected"), shape->dims),
                                    "fixture expected output"));
    (void)path;
  }
  return {};
}

std::expected<void, AnyError> run(const vyr_runtime::Runtime& runtime, const vyr_package::Application& application,
                                  const HighGraph& graph, const vyr_codegen::package::CompiledPackage& package,
                                  const std::filesystem::path& directory, uint64_t timeout_seconds,
                                  uint32_t inferences) {
  VYR_TRY_ASSIGN(manifest, read_manifest(directory, inferences));
  const json& cases = member(manifest, "cases");
  diagnostic::TensorMap tensors;
  for (const GraphInput& input : graph.inputs) {
    if (input.kind != InputKind::Parameter) continue;
    VYR_TRY_ASSIGN(values, in_context(tensor(directory, member(member(manifest, "parameters"), input.name),
                                             dims_of(input)),
                                      fmt::format("parameter {}", input.name)));
    tensors.insert_or_assign(input.value, std::move(values));
  }
  VYR_TRY_ASSIGN(weights, diagnostic::pack_bindings(application.weights, package.inputs, tensors));
  tensors.clear();
  const DiagnosticTensor* metadata = logical_output(package);
  if (metadata == nullptr) return run_failure("fixture requires output.0 storage metadata");

  std::vector<uint32_t> failed;
  const PrepareStep prepare = [&](uint32_t n) {
    return case_image(directory, element(cases, n), graph, application, package, tensors);
  };
  const CheckStep check = [&](uint32_t n, std::span<const uint8_t> output) -> std::expected<void, AnyError> {
    const json& entry = element(cases, n);
    const json& name = member(entry, "name");
    fmt::print("referenceFixtureCase={}\n", name.is_string() ? name.get<std::string>() : "unnamed");
    std::fflush(stdout);
    VYR_TRY_ASSIGN(expected, tensor(directory, member(entry, "expected"), metadata->shape));
    if (auto written = vyr_package::files::write_file(directory / fmt::format("device-{}.bin", n), output); !written) {
      return std::unexpected(AnyError(written.error()));
    }
    auto verified = verify_logical_output(application, *metadata, output, expected.values, Cosine{0.99});
    if (verified) {
      fmt::print("referenceMaximumAbsoluteError={:.6f} numericalTest=PASS\n", *verified);
      std::fflush(stdout);
    } else {
      fmt::print(stderr, "numericalTest=FAIL {}\n", vyr_support::error_chain_text(verified.error()));
      std::fflush(stderr);
      failed.push_back(n);
    }
    return {};
  };
  VYR_TRY_ASSIGN(last, run_checked_inferences(runtime, application, weights, prepare, timeout_seconds, inferences,
                                              check));
  (void)last;
  if (!failed.empty()) return run_failure(fmt::format("fixture cases failed cosine >0.99: {}", vyr_support::debug(failed)));
  return {};
}

}  // namespace vyr_e2e_test::reference_fixture
