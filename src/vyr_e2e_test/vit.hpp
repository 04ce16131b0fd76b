// Options of the ViT encoder workload.
#pragma once

#include <cstdint>
#include <optional>

namespace vyr_e2e_test::vit {

enum class Model : uint8_t {
  SiglipSo400m,
  PeCoreL14Capacity,
};

struct Options {
  Model vit_model = Model::SiglipSo400m;
  uint32_t vit_batch = 1;
  uint32_t vit_layers = 1;
  bool vit_small = false;
  std::optional<uint32_t> vit_image_size;

  bool operator==(const Options&) const = default;
};

}  // namespace vyr_e2e_test::vit
