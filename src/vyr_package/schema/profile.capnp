# Profile steps as the package file stores them inside each tile profile
# plan, and the cycle profile report file. Struct sizes and field positions
# are part of both file formats: fields are declared in the order that gives
# the fixed layout under the standard allocation rules, so new fields may only
# be appended where they fall into reserved bytes.
@0x81f655a4d03c26eb;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vyr_package::schema");

enum ProfileStepCategory {
  exchange @0;
  compute @1;
  sync @2;
  idle @3;
}

enum ProfileExchangeKind {
  send @0;
  receive @1;
  partnerBusy @2;
}

# 0 data words, 2 pointers.
struct MetadataEntry {
  key @0 :Text;
  value @1 :Text;
}

# 2 data words, 0 pointers: kind byte 0, receivers byte 2, payloadStart byte 4,
# payloadEnd byte 8, flag bit 96.
struct ExchangeActivity {
  kind @0 :ProfileExchangeKind;
  receivers @1 :UInt16;
  payloadStart @2 :UInt32;
  payloadEnd @3 :UInt32;
  flag @4 :Bool;
}

# 3 data words, 4 pointers: index byte 0, workRef byte 4, repeatGroup byte 8,
# category byte 12, scheduledCycles byte 16.
struct ProfileStep {
  index @0 :UInt32;
  workRef @1 :UInt32;
  repeatGroup @2 :UInt32;
  category @3 :ProfileStepCategory;
  scheduledCycles @4 :UInt32;
  label @5 :Text;
  kind @6 :Text;
  metadata @7 :List(MetadataEntry);
  exchange @8 :List(ExchangeActivity);
}

# The root of the cycle profile report: 2 data words, 1 pointer.
struct Profile {
  formatVersion @0 :UInt32;
  clockHz @1 :UInt64;
  tiles @2 :List(TileProfile);
}

# 1 data word, 1 pointer.
struct TileProfile {
  tile @0 :UInt32;
  samples @1 :List(CycleSample);
}

# 1 data word, 1 pointer.
struct CycleSample {
  startCycle @0 :UInt32;
  endCycle @1 :UInt32;
  step @2 :ProfileStep;
}
