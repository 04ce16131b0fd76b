// The records the planner's pieces exchange: a `Candidate` (one way to
// implement one or more consecutive high-level operations, as a mid-level
// fragment) and a `BoundaryValue` (how one high-level value is stored at an
// operation boundary), with the unconstrained layouts of a value and the
// fragment that brings boundary values into a program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "vyr_codegen/graph/graph.hpp"
#include "vyr_codegen/mid/program.hpp"
#include "vyr_codegen/planner/budget.hpp"
#include "vyr_codegen/tensor/layout.hpp"
#include "vyr_codegen/tensor/owners.hpp"

namespace vyr_codegen::planner::candidates {

using graph::ValueId;
using mid::MidGraph;
using mid::MidValueId;
using tensor::TensorShape;
using tensor::layout::Layout;
using tensor::layout::Precision;
using tensor::layout::TensorType;
using tensor::owners::OwnerMap;

// The storage of one high-level value at an operation boundary.
struct BoundaryValue {
  TensorType tensor;
  OwnerMap owners;

  bool operator==(const BoundaryValue&) const = default;
  void debug_fmt(vyr_support::DebugWriter& w) const;
  void hash_append(vyr_support::SipHasher13& h) const;
};

// Whether some element of `values` equals `value`.
bool contains(std::span<const BoundaryValue> values, const BoundaryValue& value);

// The storage of every value live at one boundary: the key of a search state.
using Boundary = std::map<ValueId, BoundaryValue>;

// Fixed-seed hash of a whole boundary: its length, then every pair in value
// order.
struct BoundaryHash {
  size_t operator()(const Boundary& boundary) const;
};

struct Candidate {
  // Inputs: the boundary values read; values: those inputs, then the values
  // defined; outputs: the values handed to the next boundary.
  MidGraph fragment;
  // The first high-level operation after the candidate, which is also the
  // boundary it reaches.
  uint64_t next_operation = 0;
  // The mid value of every high-level value the fragment reads or defines.
  std::map<ValueId, MidValueId> bindings;

  // A fragment holding just `values` as its inputs, each bound to its value;
  // inputs are named after their graph input, else "value.{number}".
  static Candidate inputs(const graph::HighGraph& graph, const Boundary& values, uint16_t tile_count,
                          uint64_t next_operation);

  // Same fragment and bindings; the next operation takes no part.
  bool operator==(const Candidate& other) const {
    return fragment == other.fragment && bindings == other.bindings;
  }
  void debug_fmt(vyr_support::DebugWriter& w) const;
};

// The parameters of `deferred` in value order, each with the logical size in
// bytes of the value the candidate binds it to (absent when it binds none):
// what the search budget test counts for a parameter whose storage is not
// chosen yet.
std::vector<budget::Deferred> deferred_parameters(const Candidate& candidate, const std::set<ValueId>& deferred);

// Candidate layouts per value, in the order of `Layout`.
using LayoutSets = std::map<ValueId, std::set<Layout>>;
// One tensor type per value that has candidates.
using TypeMap = std::map<ValueId, TensorType>;

// Elements per 8 bytes of a precision.
uint32_t element_granule(Precision precision);

// The layouts a value may take when nothing else constrains it: its elements
// dealt out row-major over at most `tile_count` tiles, in blocks of the
// element granule and, when the last axis is a whole number of granules, in
// whole rows. Empty when a distributed value's rows are not whole words.
std::set<Layout> default_layouts(const TensorShape& shape, Precision precision, uint16_t tile_count);

}  // namespace vyr_codegen::planner::candidates
