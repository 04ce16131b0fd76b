// The files of a reference fixture: the input is the "manifest.json" text,
// then the data files "0.bin", "1.bin", ..., each after a "\n%%\n"
// separator, written into a directory of this process and read there for a
// graph of one parameter w [4, 3], one input x [2, 4] and an output [2, 3]:
// - a manifest is taken for one inference count only, its number of cases;
// - a tensor entry's file is taken only when its shape is the expected one
//   and its length is exactly the tensor's bytes;
// - a tensor read from one of the input's files holds that file's values,
//   and is refused exactly when one of them is not finite; any tensor
//   holds as many values as its shape has elements.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "target.hpp"
#include "vyr_e2e_test/reference_fixture/files.hpp"

namespace {

namespace fs = std::filesystem;
namespace files = vyr_e2e_test::reference_fixture::files;
using nlohmann::json;

constexpr std::string_view separator = "\n%%\n";
constexpr size_t most_files = 8;
const std::vector<uint32_t> parameter_shape = {4, 3};
const std::vector<uint32_t> input_shape = {2, 4};
const std::vector<uint32_t> output_shape = {2, 3};

// The directory the files are laid out in: made at the first input, in
// /dev/shm where there is one, named after this process, and removed with
// what was laid out in it however the process ends. The removal may run in a
// signal handler or after every static object is gone, so it reads only
// these plain values.
char directory_name[4096] = {};
int directory_fd = -1;

void remove_directory() {
  if (directory_fd < 0) return;
  ::unlinkat(directory_fd, "manifest.json", 0);
  static_assert(most_files <= 10, "data file names are one digit");
  char data_file[] = "0.bin";
  for (size_t i = 0; i < most_files; ++i) {
    data_file[0] = static_cast<char>('0' + i);
    ::unlinkat(directory_fd, data_file, 0);
  }
  ::close(directory_fd);
  directory_fd = -1;
  ::rmdir(directory_name);
}

const fs::path& directory() {
  static const fs::path dir = [] {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const std::string pattern = (base / fmt::format("vyr-fuzz-fixture-{}-XXXXXX", ::getpid())).string();
    if (pattern.size() >= sizeof directory_name) vyr_fuzz::fail("the fixture directory's name is too long");
    std::memcpy(directory_name, pattern.c_str(), pattern.size() + 1);
    if (::mkdtemp(directory_name) == nullptr) vyr_fuzz::fail("cannot make the fixture directory");
    directory_fd = ::open(directory_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd < 0) {
      ::rmdir(directory_name);
      vyr_fuzz::fail("cannot open the fixture directory");
    }
    vyr_fuzz::at_end(remove_directory);
    return fs::path(directory_name);
  }();
  return dir;
}

void write(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) vyr_fuzz::fail("cannot write a fixture file");
}

// Writes the manifest and the data files; returns the data files' bytes.
std::vector<std::string_view> lay_out(std::string_view input) {
  for (const auto& entry : fs::directory_iterator(directory())) fs::remove(entry.path());
  std::vector<std::string_view> parts;
  while (parts.size() <= most_files) {
    const size_t at = input.find(separator);
    parts.push_back(input.substr(0, at));
    if (at == std::string_view::npos) break;
    input.remove_prefix(at + separator.size());
  }
  write(directory() / "manifest.json", parts[0]);
  for (size_t i = 1; i < parts.size(); ++i) write(directory() / fmt::format("{}.bin", i - 1), parts[i]);
  return {parts.begin() + 1, parts.end()};
}

void check_tensor(const json& entry, const std::vector<uint32_t>& shape, const std::vector<std::string_view>& data) {
  auto path = files::tensor_path(directory(), entry, shape);
  auto values = files::tensor(directory(), entry, shape);
  if (values && !path) vyr_fuzz::fail("a tensor was read from an entry whose file is refused");
  if (!path) {
    if (vyr_support::error_chain_text(path.error()).empty()) vyr_fuzz::fail("a refusal without a message");
    return;
  }
  const json& declared = files::member(entry, "shape");
  if (!declared.is_array() || declared.size() != shape.size()) vyr_fuzz::fail("an entry of another rank was taken");
  for (size_t i = 0; i < shape.size(); ++i) {
    if (!declared[i].is_number_integer() || declared[i].get<int64_t>() != int64_t{shape[i]}) {
      vyr_fuzz::fail("an entry of another shape was taken");
    }
  }
  uint64_t elements = 1;
  for (uint32_t d : shape) elements *= d;
  std::error_code ec;
  if (fs::file_size(*path, ec) != 4 * elements || ec) vyr_fuzz::fail("a file of another length was taken");
  if (values && values->values.size() != elements) vyr_fuzz::fail("a tensor holds other than its shape's elements");

  // A file of the input: its bytes as floats, refused on a non-finite one.
  const std::string name = files::member(entry, "file").get<std::string>();
  for (size_t k = 0; k < data.size(); ++k) {
    if (name != fmt::format("{}.bin", k)) continue;
    std::vector<float> expected(data[k].size() / 4);
    std::memcpy(expected.data(), data[k].data(), 4 * expected.size());
    bool finite = true;
    for (float v : expected) finite = finite && std::isfinite(v);
    if (values.has_value() != finite) vyr_fuzz::fail("a tensor's finiteness was judged wrongly");
    if (values && values->values != expected) vyr_fuzz::fail("a tensor holds other values than its file");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vyr_fuzz::quiet();
  const auto laid = lay_out(std::string_view(reinterpret_cast<const char*>(data), size));
  std::optional<json> manifest;
  for (uint32_t inferences : {1u, 2u}) {
    auto read = files::manifest(directory(), inferences);
    if (!read) continue;
    const json& cases = files::member(*read, "cases");
    if (!cases.is_array() || cases.size() != inferences) vyr_fuzz::fail("a manifest of another case count was taken");
    if (manifest) vyr_fuzz::fail("a manifest was taken for two inference counts");
    manifest = std::move(*read);
  }
  if (!manifest) return 0;
  check_tensor(files::member(files::member(*manifest, "parameters"), "w"), parameter_shape, laid);
  const json& cases = files::member(*manifest, "cases");
  for (size_t n = 0; n < cases.size(); ++n) {
    const json& entry = files::element(cases, n);
    check_tensor(files::member(files::member(entry, "inputs"), "x"), input_shape, laid);
    check_tensor(files::member(entry, "expected"), output_shape, laid);
  }
  return 0;
}
