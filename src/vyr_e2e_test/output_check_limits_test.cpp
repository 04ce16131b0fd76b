// The output check at its edges: the sixteen listed mismatches when one
// shard holds more, and a missing element at the very end of the output;
// each on one thread and on many, against a list and a computed reference.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "vyr_e2e_test/output_check.hpp"
#include "vyr_e2e_test/output_check_testing.hpp"
#include "vyr_e2e_test/testing.hpp"

namespace {

using vyr_codegen::package::DiagnosticShard;
using vyr_codegen::tensor::layout::Layout;
using vyr_codegen::tensor::layout::Precision;
using vyr_e2e_test::ReferenceValues;
using vyr_e2e_test::Tolerance;
using vyr_e2e_test::verify_logical_output;
using vyr_e2e_test::testing::check_outcome;
using vyr_e2e_test::testing::computed_reference;
using vyr_e2e_test::testing::counting_values;
using vyr_e2e_test::testing::on_threads;
using vyr_e2e_test::testing::OutputBoard;

constexpr size_t many_threads = 8;

// Inclusive ranges of element indexes.
using Ranges = std::vector<std::pair<size_t, size_t>>;

std::vector<size_t> elements_of(const Ranges& ranges) {
  std::vector<size_t> elements;
  for (const auto& [first, last] : ranges) {
    for (size_t e = first; e <= last; ++e) elements.push_back(e);
  }
  return elements;
}

// The report of device values 0.5 above counting reference values at the
// `raised` elements, listing `listed`.
std::string raised_report(const Ranges& raised, const Ranges& listed, size_t visited) {
  std::string list;
  for (size_t e : elements_of(listed)) {
    list += fmt::format("{}({}, {}.0, {}.5, 0.5)", list.empty() ? "" : ", ", e, e + 1, e + 1);
  }
  return fmt::format("numerical comparison failed for {}/{} logical shard values (maximum absolute error 0.5): [{}]",
                     elements_of(raised).size(), visited, list);
}

TEST(OutputCheckLimits, ListsTheFirstSixteenMismatchesInWalkOrder) {
  // [4, 24] in F16 over 4 tiles: shard s holds elements 24 s to 24 s + 23.
  struct ListCase {
    const char* name;
    Ranges raised;
    bool reversed;  // the shards walked last to first
    Ranges listed;
  };
  const ListCase cases[] = {
      {"sixteen in one shard", {{24, 39}}, false, {{24, 39}}},
      {"seventeen in one shard", {{24, 40}}, false, {{24, 39}}},
      {"a whole shard of twenty-four", {{48, 71}}, false, {{48, 63}}},
      {"sixteen in one shard, then one at the next shard's start", {{32, 48}}, false, {{32, 47}}},
      {"fifteen in one shard, then two at the next shard's start", {{33, 49}}, false, {{33, 48}}},
      {"a shard's last element and the next shard's first", {{23, 24}}, false, {{23, 24}}},
      {"seventeen in a shard walked after three in another", {{48, 64}, {72, 74}}, true, {{72, 74}, {48, 60}}},
      {"seventeen in the shard walked first, one in the last", {{0, 0}, {72, 88}}, true, {{72, 87}}},
  };
  for (const ListCase& c : cases) {
    OutputBoard board({4, 24}, Precision::f16(), Layout::row_sharded(4));
    std::vector<float> device = counting_values(96);
    const std::vector<float> reference = counting_values(96);
    for (size_t e : elements_of(c.raised)) device[e] += 0.5f;
    const std::vector<uint8_t> bytes = board.bytes(device);
    if (c.reversed) std::reverse(board.out.tensor.shards.begin(), board.out.tensor.shards.end());
    const std::string expected = raised_report(c.raised, c.listed, 96);
    for (const ReferenceValues& values : {ReferenceValues(reference), computed_reference(reference)}) {
      for (size_t threads : {size_t{1}, many_threads}) {
        EXPECT_EQ(check_outcome(on_threads(threads, [&] {
                    return verify_logical_output(board.app, board.out.tensor, bytes, values, Tolerance{0, 0});
                  })),
                  expected)
            << c.name << " on " << threads << " threads";
      }
    }
  }
}

TEST(OutputCheckLimits, FindsTheLastElementMissingAlone) {
  // [n, 1] over n tiles: shard s holds element s alone. With every shard
  // the check passes; without the last, element n - 1 alone is missing,
  // at either side of the end of a 64-element word.
  for (const uint16_t n : std::initializer_list<uint16_t>{1, 2, 63, 64, 65, 129}) {
    OutputBoard board({n, 1}, Precision::f32(), Layout::row_sharded(n));
    const std::vector<float> reference = counting_values(n);
    const std::vector<uint8_t> bytes = board.bytes(reference);
    const std::vector<DiagnosticShard> every_shard = board.out.tensor.shards;
    auto check = [&](size_t threads, const ReferenceValues& values) {
      return check_outcome(on_threads(threads, [&] {
        return verify_logical_output(board.app, board.out.tensor, bytes, values, Tolerance{0, 0});
      }));
    };
    for (const ReferenceValues& values : {ReferenceValues(reference), computed_reference(reference)}) {
      for (size_t threads : {size_t{1}, many_threads}) {
        board.out.tensor.shards = every_shard;
        EXPECT_EQ(check(threads, values), "maximum 0") << n << " on " << threads << " threads";
        board.out.tensor.shards.pop_back();
        EXPECT_EQ(check(threads, values), fmt::format("output does not contain logical element {}", n - 1))
            << n << " on " << threads << " threads";
      }
    }
  }
}

}  // namespace
